/*
 * Checks how the client verifies a TLS peer, keeps connections open and resumes sessions. An
 * OpenSSL server runs on its own thread with a self-signed certificate, which the tests also hand
 * to the client as its CA file. It serves one connection at a time: serve() accepts and shakes
 * hands, then answer() holds the thread until that connection ends. A client must therefore be
 * gone before the next one can be served, and before the server is destroyed.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/http/client.hpp"
#include "tests/http/peers.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::http {
namespace {

// A TLS server on a loopback port with a certificate made for "localhost" only, answering
// every request with "ok"; it closes each connection after one answer when asked to, and
// counts the handshakes that resumed an earlier session.
class TLSServer {
 public:
    // Starts the thread last, because serve() uses ctx_ and listener_ from its first round on.
    explicit TLSServer(bool close_each) : close_each_(close_each) {
        // Self-signed, so the certificate is its own CA. With -nodes the key is written
        // unencrypted and loads without a passphrase.
        auto made = testing::RunCommand(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", (dir_.Path() / "key.pem").string(), "-out", CAFile(), "-days",
             "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
        EXPECT_TRUE(made && made->status == 0) << (made ? made->error_output : made.error().Text());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, CAFile().c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, (dir_.Path() / "key.pem").c_str(), SSL_FILETYPE_PEM);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0: bind picks a free one, and getsockname reads it
        // back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before freeing, as the thread uses the listener and the context. An idle thread sees
    // stop_ within about 50 ms; one inside answer() looks at it only after the client has closed
    // its connection.
    ~TLSServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    std::string CAFile() const { return (dir_.Path() / "cert.pem").string(); }
    std::string URL(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(port_) + "/";
    }
    int Resumed() const { return resumed_.load(); }

 private:
    void serve() {
        while (!stop_) {
            pollfd fd{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ when nobody connects.
            if (::poll(&fd, 1, 50) <= 0) {
                continue;
            }
            int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1) {
                // OpenSSL returns 1 for a resumed session and 0 for a full handshake, so the
                // result can be added as it is. It is counted before the answer goes out, so a
                // client that has its answer finds the count up to date.
                resumed_ += SSL_session_reused(ssl);
                answer(ssl);
            }
            // OpenSSL keeps errors in a queue per thread; what a refused handshake left there must
            // not reach the next connection.
            ERR_clear_error();
            // SSL_set_fd does not hand over the descriptor, so it is closed separately after the
            // SSL object is freed.
            SSL_free(ssl);
            ::close(conn);
        }
    }

    // Answers the requests of one connection until the client closes it (or after the first).
    void answer(SSL* ssl) {
        std::string in;
        char buf[4096];
        for (;;) {
            // Looks in the buffer before reading, so requests that arrived together are answered
            // in turn without another read.
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The end of the head counts as the end of the request, which holds for the GETs
                // sent here, as they have no body.
                in.erase(0, end + 4);
                std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
                out += close_each_ ? "Connection: close\r\n\r\nok" : "\r\nok";
                SSL_write(ssl, out.data(), static_cast<int>(out.size()));
                if (close_each_) {
                    // Sends the TLS close alert, so the client sees an orderly end and not a cut
                    // connection.
                    SSL_shutdown(ssl);
                    return;
                }
                continue;
            }
            int n = SSL_read(ssl, buf, sizeof buf);
            // Zero or less means the client closed or the read failed; both end the connection.
            if (n <= 0) {
                return;
            }
            in.append(buf, static_cast<size_t>(n));
        }
    }

    const bool close_each_;
    testing::TempDir dir_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> resumed_{0};
    std::thread thread_;
};

TEST(ClientTLS, ChecksThePeerAsConfigured) {
    TLSServer server(/*close_each=*/false);
    enum class Trust { kSystem, kServerCA, kMissingFile };
    const struct {
        const char* name;
        const char* host;
        bool verify;
        Trust trust;
        const char* error;  // empty: answered
    } cases[] = {
        {"trusted CA, name matches", "localhost", true, Trust::kServerCA, ""},
        {"system trust only", "localhost", true, Trust::kSystem, "failed to verify certificate"},
        {"address not in the certificate", "127.0.0.1", true, Trust::kServerCA,
         "failed to verify certificate"},
        {"verification off", "127.0.0.1", false, Trust::kSystem, ""},
        {"CA file missing", "localhost", true, Trust::kMissingFile, "failed to read CA file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        options.verify_tls = c.verify;
        // With kSystem, ca_file keeps its default, and the server's own certificate is then
        // unknown to the client.
        if (c.trust != Trust::kSystem) {
            options.ca_file = server.CAFile() + (c.trust == Trust::kMissingFile ? ".missing" : "");
        }
        // Made anew for each case: its end closes the kept connection and frees the server's only
        // thread for the next case.
        Client client(options);
        auto resp = client.Get(Context::Background(), server.URL(c.host));
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(resp) << resp.error().Text();
            EXPECT_EQ(resp->status, 200);
            EXPECT_EQ(resp->body, "ok");
        } else {
            ASSERT_FALSE(resp);
            // The missing CA file, too, is reported by the call and not when the client is built.
            EXPECT_NE(resp.error().Text().find(c.error), std::string::npos) << resp.error().Text();
        }
    }
}

TEST(ClientTLS, KeepsConnectionsAndResumesSessions) {
    {
        TLSServer server(/*close_each=*/false);
        // Declared after the server and so destroyed first; the server's join would otherwise wait
        // for the open connection.
        Client client({.ca_file = server.CAFile()});
        for (int i = 0; i < 5; i++) {
            auto resp = client.Get(Context::Background(), server.URL("localhost"));
            ASSERT_TRUE(resp) << resp.error().Text();
        }
        EXPECT_EQ(ClientPeer::ConnectionsOpened(client), 1u);
    }
    // A server that closes every connection: the next handshakes resume the first session.
    TLSServer server(/*close_each=*/true);
    Client client({.ca_file = server.CAFile()});
    for (int i = 0; i < 3; i++) {
        auto resp = client.Get(Context::Background(), server.URL("localhost"));
        ASSERT_TRUE(resp) << resp.error().Text();
        EXPECT_EQ(resp->body, "ok");
    }
    EXPECT_EQ(ClientPeer::ConnectionsOpened(client), 3u);
    // Three connections: the first makes a full handshake, the other two resume.
    EXPECT_EQ(server.Resumed(), 2);
}

}  // namespace
}  // namespace trevask::http
