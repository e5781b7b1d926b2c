#pragma once

#include <openssl/types.h>

#include <functional>
#include <string>

#include "common/core/result.hpp"

// What every client that speaks over its own sockets needs: texts for system and OpenSSL
// failures, a BIO that never raises SIGPIPE, and the trust of a CA file.
namespace trevask::net {

// "connection refused": the system's text, lower-cased like the other parts of an error text.
std::string ErrnoText(int err);

// The reasons OpenSSL queued on this thread, joined, and the queue emptied.
std::string OpenSSLErrors();

// A socket BIO over fd that writes with MSG_NOSIGNAL, so that a peer that went away yields
// EPIPE as an error instead of killing the process with SIGPIPE. The BIO does not own fd.
BIO* NewSocketBIO(int fd);

bool IsIPAddress(const std::string& host);

// Trusts the certificates of the PEM file at path instead of the system's.
Status UseCAFile(SSL_CTX* ctx, const std::string& path);

// Names the host that the peer's certificate must match (a DNS name or an IP address) and,
// for a name, sends it as the server name of the handshake.
void ExpectPeer(SSL* ssl, const std::string& host, bool verify);

// A client's TLS session over the connected socket fd, expecting host (see ExpectPeer); null
// when OpenSSL cannot make one (its reasons are left queued).
SSL* NewClientSSL(SSL_CTX* ctx, int fd, const std::string& host, bool verify);

// Runs the client's side of the handshake on ssl. When OpenSSL needs the socket to be ready,
// wait(result) is called with SSL_connect's result and must wait for it or give the error that
// ends the handshake. Failures of TLS itself name peer: "tls: failed to verify certificate of
// peer: <reason>" or "tls: handshake with peer failed: <reasons>".
Status Handshake(SSL* ssl, const std::string& peer, const std::function<Status(int)>& wait);

// An eventfd that another thread signals to end a poll early. A signal only asks the waiter to
// look at why it was woken; a stale one is harmless. Thread-safe.
class Wakeup {
 public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int Fd() const { return fd_; }
    void Signal() const;
    // Clears pending signals.
    void Clear() const;

 private:
    int fd_;
};

}  // namespace trevask::net
