/*
 * Connects OpenSSL to plain socket descriptors and runs client handshakes over them, with an
 * eventfd-based wake-up beside it. NewClientSSL builds the SSL object on a custom BIO whose
 * callbacks call send and recv directly, and sets the expected peer; Handshake then drives it and
 * leaves the waiting to the caller's function. UseCAFile supplies the context's trusted
 * certificates. The BIO never closes the socket, which stays the caller's to close.
 */
#include "common/net/socket_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace trevask::net {
namespace {

int bioWrite(BIO* bio, const char* data, int len) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // The retry flag makes SSL_get_error report WANT_WRITE; without it a full socket
            // buffer would look like a broken connection.
            BIO_set_retry_write(bio);
        }
        return -1;
    }
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int len) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
    return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
    // OpenSSL flushes the BIO during a handshake and takes 0 as failure; nothing is buffered here,
    // so a flush has succeeded at once.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Errorf("open {}: {}", path, ErrnoText(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

std::string ErrnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string OpenSSLErrors() {
    std::string text;
    // Empties this thread's queue, oldest error first, so a later failure does not report these
    // again.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

BIO* NewSocketBIO(int fd) {
    BIO* bio = BIO_new(socketMethod());
    if (bio != nullptr) {
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    }
    return bio;
}

bool IsIPAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The new store replaces the context's own only after a certificate was added, so a failure leaves
// ctx as it was. An empty file ends in the parse error. On success the context owns the store.
Status UseCAFile(SSL_CTX* ctx, const std::string& path) {
    auto pem = readFile(path);
    if (!pem) {
        return Errorf("failed to read CA file: {}", pem.error());
    }
    X509_STORE* store = X509_STORE_new();
    BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
        X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
    if (added == 0) {
        X509_STORE_free(store);
        return Error::New("failed to parse CA certificate");
    }
    SSL_CTX_set_cert_store(ctx, store);
    return Ok();
}

void ExpectPeer(SSL* ssl, const std::string& host, bool verify) {
    bool ip = IsIPAddress(host);
    // Server name indication does not permit IP literals.
    if (!ip) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    // An address is checked against the certificate's IP entries, a name as a host name. This sets
    // only what to compare; the verify mode is not set here.
    if (verify) {
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set1_host(ssl, host.c_str());
        }
    }
}

SSL* NewClientSSL(SSL_CTX* ctx, int fd, const std::string& host, bool verify) {
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        return nullptr;
    }
    BIO* bio = NewSocketBIO(fd);
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    // The SSL object now owns the BIO, passed for both directions, so SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    ExpectPeer(ssl, host, verify);
    return ssl;
}

Status Handshake(SSL* ssl, const std::string& peer, const std::function<Status(int)>& wait) {
    for (;;) {
        // SSL_get_error also consults the thread's error queue, so old entries would spoil its
        // answer.
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1) {
            return Ok();
        }
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            if (long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
                ERR_clear_error();
                return Errorf("tls: failed to verify certificate of {}: {}", peer,
                              X509_verify_cert_error_string(verify));
            }
            if (err == SSL_ERROR_SSL) {
                return Errorf("tls: handshake with {} failed: {}", peer, OpenSSLErrors());
            }
        }
        // Connection errors other than those handled above also arrive here, so wait must return a
        // failure for them or the loop goes on.
        if (auto waited = wait(r); !waited) {
            return waited;
        }
    }
}

// Non-blocking, so Signal and Clear never wait; close-on-exec keeps the descriptor out of programs
// started later.
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Wakeup::Signal() const {
    uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) < 0) {
        // The counter is saturated: a wake-up is already pending.
    }
}

// A read returns the whole count and resets it to zero: three Signals are cleared by one Clear.
void Wakeup::Clear() const {
    uint64_t value = 0;
    if (::read(fd_, &value, sizeof value) < 0) {
        // Nothing pending.
    }
}

}  // namespace trevask::net
