/*
 * Drives Http2Channel over loopback sockets against gRPC trace collectors and against a scripted
 * server that plays raw HTTP/2 frames, stays silent or speaks TLS without ALPN. A test builds a
 * gRPC export call by hand, sends it through exchange() and checks either the decoded answer or
 * the kind and text of the transport error. The number of connections the channel opened tells
 * whether it reused its connection, replaced it or refrained from a retry. A scripted server runs
 * its handler on a thread of its own, and its destructor waits for that handler, so the client's
 * end has to close before the server can go quickly.
 */
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/connection.hpp"
#include "common/http/http2.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "tests/support/otlp_collector.hpp"

namespace trevask::http::transport {
namespace {

using TraceService = opentelemetry::proto::collector::trace::v1::TraceService;
using ExportRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using ExportResponse = opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse;
using Kind = TransportError::Kind;

// 64 MiB, far above the few bytes these collectors answer with, so the body limit matters only
// where a test passes its own.
constexpr size_t kNoLimit = 64 << 20;

// A unary gRPC call that exports one span with the given name.
ClientRequest exportCall(int port, const std::string& span_name, bool tls = false) {
    // The span sits three levels deep: resource, scope, span. spanName() walks the same path on
    // the receiving side.
    ExportRequest message;
    message.add_resource_spans()->add_scope_spans()->add_spans()->set_name(span_name);
    std::string payload = message.SerializeAsString();
    // gRPC puts five bytes before a message: a compression flag, left at 0 for "not compressed",
    // and the payload length.
    std::string body(5, '\0');
    // Writes the length with the high byte first. A payload of 300 bytes (0x12c) is shifted by 24,
    // 16, 8 and 0 and fills bytes 1 to 4 with 00 00 01 2c.
    for (int i = 0; i < 4; ++i) {
        body[1 + i] = static_cast<char>((payload.size() >> (8 * (3 - i))) & 0xff);
    }
    body += payload;

    ClientRequest request;
    request.method = "POST";
    // A gRPC server picks the method by this path, the full service name followed by the method
    // name, so it must match the proto package exactly.
    request.url = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) +
                  "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
    request.headers.Set("Content-Type", "application/grpc");
    // gRPC sends the call's status in trailers, and this header tells the server that the client
    // takes them.
    request.headers.Set("TE", "trailers");
    request.body = std::move(body);
    return request;
}

// The deadline is a fixed point in time, counted from this call. Work done between making the Wait
// and using it uses up part of the limit.
Wait within(std::chrono::milliseconds limit) {
    return Wait{.deadline = SteadyClock::now() + limit};
}

// Default arguments are evaluated at each call, so each exchange without a wait of its own gets a
// fresh 10 seconds.
Result<ClientResponse> exchange(Http2Channel& channel, const ClientRequest& request,
                                const Wait& wait = within(std::chrono::seconds(10)),
                                size_t max_response_bytes = kNoLimit) {
    auto target = ParseTarget(request.url);
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function has a
    // result to give.
    EXPECT_TRUE(target) << target.error().Text();
    return channel.Exchange(*target, request, wait, max_response_bytes);
}

// The request must hold at least one span, as those built by exportCall() do.
std::string spanName(const ExportRequest& request) {
    return request.resource_spans(0).scope_spans(0).spans(0).name();
}

// An error that is no TransportError fails the test here and then reads as kOther. A caller that
// expects kOther still fails, through the EXPECT.
Kind kindOf(const Error& err) {
    const auto* transport = As<TransportError>(err);
    EXPECT_NE(transport, nullptr) << err.Text();
    return transport != nullptr ? transport->kind : Kind::kOther;
}

// A trace service listening on a port of the test's choosing, so that a test can stop it and
// start another one at the same address, or over TLS.
class RestartableCollector final : public TraceService::Service {
 public:
    // Port 0 lets the system choose a free port. A fixed port lets a test start a collector where
    // an earlier one was listening.
    explicit RestartableCollector(int port, std::shared_ptr<grpc::ServerCredentials> credentials =
                                                grpc::InsecureServerCredentials()) {
        grpc::ServerBuilder builder;
        // The chosen port is written to port_ by BuildAndStart(), not by this call, so Port()
        // means something only after the server has started.
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    // An idle client does not read, so it never acknowledges the ping of a graceful shutdown:
    // without a deadline, the server would wait for that ping for 20 s.
    ~RestartableCollector() override {
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    }

    int Port() const { return port_; }
    int Exports() const { return exports_; }

    grpc::Status Export(grpc::ServerContext*, const ExportRequest*, ExportResponse*) override {
        // Counted before the answer leaves: a test that has received its answer finds the call in
        // Exports() without waiting.
        ++exports_;
        return grpc::Status::OK;
    }

 private:
    int port_ = 0;
    // Raised on gRPC's threads and read on the test's thread, hence atomic.
    std::atomic<int> exports_{0};
    // The last member is destroyed first, so the server is gone before the counter that its
    // handler raises.
    std::unique_ptr<grpc::Server> server_;
};

// A loopback listener. Without a handler it never accepts: connections complete in the backlog
// and nothing ever answers. With one, it accepts a connection and hands it to the handler.
class ScriptedServer {
 public:
    using Handler = std::function<void(int conn)>;

    // Binds and listens before it returns, so a client may connect at once, even if the thread has
    // not reached accept() yet.
    explicit ScriptedServer(Handler handler = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so bind() takes a free one; getsockname() then reads back which one it
        // was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        // The backlog has to hold the connections that a server without a handler leaves
        // unaccepted.
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (handler) {
            // The thread takes one connection and ends when the handler returns; a second client
            // would connect but get no answer. It uses this object's fd_, so the object has to
            // stay in place until the join.
            thread_ = std::thread([this, handler = std::move(handler)] {
                // The client may go first: writes then fail with EPIPE instead of a signal.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                // This masks the signal for the server's thread alone. The TLS handler depends on
                // it, since it writes through OpenSSL and passes no MSG_NOSIGNAL of its own.
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                int conn = ::accept(fd_, nullptr, nullptr);
                // accept() fails when the destructor shuts the listener down before a client came;
                // the handler is then skipped.
                if (conn >= 0) {
                    // A read that gets nothing for 10 seconds fails, which ends a handler's read
                    // loop and so keeps the join in the destructor from waiting forever on a
                    // client that stays connected.
                    timeval limit{.tv_sec = 10, .tv_usec = 0};
                    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
                    handler(conn);
                    ::close(conn);
                }
            });
        }
    }
    // fd_ is closed only after the join: closed earlier, its number could go to another socket
    // while the thread still passes it to accept(). The shutdown touches the listener alone, so a
    // handler that is already running ends by itself, when its client closes or a read times out.
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
        // Without a handler no thread was started, and joining it would throw.
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }

    int Port() const { return port_; }

 private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Lays out an HTTP/2 frame: 24 bits of payload length, type, flags and 32 bits of stream id, high
// bytes first, then the payload. The length leaves out these 9 bytes. Type 0x3 on stream 1 with a
// payload of 4 bytes starts with 00 00 04 03 00 00 00 00 01.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload = {}) {
    std::string out;
    for (int shift : {16, 8, 0}) {
        out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) {
        out += static_cast<char>((stream >> shift) & 0xff);
    }
    return out + payload;
}

// An answer of stream 1 with `count` copies of one field of `size` bytes: after the first, each
// copy is a one-byte reference to the decoder's table, so a small frame unpacks into a lot.
std::string repeatedField(int count, size_t size) {
    std::string status_name = ":status", status = "200", name = "x-filler", value(size, 'v');
    // The pair only points into the two strings, so it takes them by reference, and they have to
    // live until the block is encoded. nghttp2 wants pointers to non-const bytes, hence the casts.
    auto field = [](std::string& n, std::string& v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()),
                          reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    // All count + 1 entries start as the filler, then entry 0 becomes :status, because
    // pseudo-header fields must come before the regular ones.
    std::vector<nghttp2_nv> nva(static_cast<size_t>(count) + 1, field(name, value));
    nva[0] = field(status_name, status);
    nghttp2_hd_deflater* deflater = nullptr;
    // The table holds 4096 bytes, and an entry counts as name + value + 32. A value of 3000 bytes
    // makes 8 + 3000 + 32 = 3040, which fits, so later copies can refer to it. A value too large
    // for the table would be written out each time.
    nghttp2_hd_deflate_new(&deflater, 4096);
    // The bound is the largest size the block can take; the resize below cuts it to what was
    // written.
    std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
    ssize_t length = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(block.data()),
                                           block.size(), nva.data(), nva.size());
    nghttp2_hd_deflate_del(deflater);
    // A negative length is an error code. It turns into an empty block here, where a plain cast
    // would ask for an enormous string.
    block.resize(static_cast<size_t>(std::max<ssize_t>(length, 0)));
    // HTTP/2 frames carry up to 16384 bytes unless the receiver allows more. A larger block would
    // have to go on in CONTINUATION frames, which this helper does not build.
    EXPECT_LT(block.size(), 16384u);         // one frame
    return frame(0x1, 0x1 | 0x4, 1, block);  // HEADERS, END_STREAM | END_HEADERS
}

// Sends the frames once the client's first bytes arrived, then reads until the client goes.
ScriptedServer::Handler answerWith(std::string frames) {
    return [frames = std::move(frames)](int conn) {
        char buffer[4096];
        bool sent = false;
        // Goes on reading after the answer so that the client closes first. Closing with unread
        // input can reset the connection and cost the client an answer it has not read yet.
        while (::read(conn, buffer, sizeof(buffer)) > 0) {
            if (!sent) {
                // A send that fails leaves sent at false, so the next bytes from the client
                // trigger another try.
                sent = ::send(conn, frames.data(), frames.size(), MSG_NOSIGNAL) > 0;
            }
        }
    };
}

// A throwaway key and self-signed certificate; the tests do not verify the server.
struct TestCertificate {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};

    TestCertificate() {
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Both times are offsets in seconds from now: valid at once and for one hour.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        // The name belongs to the certificate: what is added to it lands in the certificate, and
        // it must not be freed here.
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        // Signing comes last, since the signature covers the fields set above and a later change
        // would make it invalid.
        X509_sign(cert.get(), key.get(), EVP_sha256());
    }

    // gRPC takes the key and certificate as PEM text, while the handler with plain OpenSSL uses
    // the objects themselves.
    grpc::SslServerCredentialsOptions::PemKeyCertPair PEM() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> key_pem(BIO_new(BIO_s_mem()), &BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> cert_pem(BIO_new(BIO_s_mem()), &BIO_free);
        // With no cipher given, the key is written unencrypted, so loading it needs no passphrase.
        PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_X509(cert_pem.get(), cert.get());
        auto text = [](BIO* bio) {
            char* data = nullptr;
            // This yields a pointer into the BIO's own buffer, with no terminating zero. The text
            // is therefore copied by its size, before the BIO is freed.
            long size = BIO_get_mem_data(bio, &data);
            return std::string(data, static_cast<size_t>(size));
        };
        // The order matters, as both fields are strings: the private key first, then the
        // certificate chain.
        return {text(key_pem.get()), text(cert_pem.get())};
    }
};

std::shared_ptr<TLSContext> h2Unverified() {
    // Offers h2 as the only ALPN protocol. If the context cannot be made, the test is marked as
    // failed and the caller gets null.
    auto tls = TLSContext::New(false, "", {"h2"});
    EXPECT_TRUE(tls) << tls.error().Text();
    return tls ? *tls : nullptr;
}

TEST(Http2Channel, ExportsOverOneConnectionAndReadsTheStatus) {
    testing::OTLPCollector collector;
    Http2Channel channel(nullptr);

    for (const std::string name : {"first", "second"}) {
        SCOPED_TRACE(name);
        auto response = exchange(channel, exportCall(collector.Port(), name));
        ASSERT_TRUE(response) << response.error().Text();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->headers.Get("content-type"), "application/grpc");
        // After an answer with a message, grpc-status comes in the trailers behind the body; the
        // channel lets it be read like any other header.
        EXPECT_EQ(response->headers.Get("grpc-status"), "0");
        // An empty ExportTraceServiceResponse in its gRPC frame.
        EXPECT_EQ(response->body, std::string(5, '\0'));
    }
    auto received = collector.Await(2, std::chrono::seconds(5));
    ASSERT_EQ(received.size(), 2u);
    // The order is certain because the second call starts only once the first has its answer.
    EXPECT_EQ(spanName(received[0]), "first");
    EXPECT_EQ(spanName(received[1]), "second");
    EXPECT_EQ(channel.ConnectionsOpened(), 1u);
}

TEST(Http2Channel, ReportsATrailersOnlyError) {
    testing::OTLPCollector collector;
    collector.Refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many spans"));
    Http2Channel channel(nullptr);

    auto response = exchange(channel, exportCall(collector.Port(), "refused"));
    ASSERT_TRUE(response) << response.error().Text();
    // gRPC reports its own failures under HTTP status 200. The outcome is in grpc-status, where 8
    // stands for RESOURCE_EXHAUSTED.
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.Get("grpc-status"), "8");
    EXPECT_EQ(response->headers.Get("grpc-message"), "too many spans");
    EXPECT_TRUE(response->body.empty());
}

TEST(Http2Channel, SendsALargeBodyWhole) {
    testing::OTLPCollector collector;
    Http2Channel channel(nullptr);
    // 1536 KiB are 1572864 bytes, far above the 65535 bytes HTTP/2 lets a sender start with. The
    // body has to be split over many DATA frames and wait for the server to open the window
    // further.
    std::string name(1536 << 10, 'x');
    // Marks the start of each 4096-byte block with a letter, a at 0, b at 4096 and a again after
    // 26 blocks, so that lost or swapped pieces show up in the comparison.
    for (size_t i = 0; i < name.size(); i += 4096) {
        name[i] = static_cast<char>('a' + (i / 4096) % 26);
    }

    auto response = exchange(channel, exportCall(collector.Port(), name));
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->headers.Get("grpc-status"), "0");
    auto received = collector.Await(1, std::chrono::seconds(5));
    ASSERT_EQ(received.size(), 1u);
    // EXPECT_TRUE keeps a mismatch from printing both strings of 1.5 MiB.
    EXPECT_TRUE(spanName(received[0]) == name);
}

TEST(Http2Channel, SurvivesARestartOfTheServer) {
    auto first = std::make_unique<RestartableCollector>(0);
    const int port = first->Port();
    Http2Channel channel(nullptr);

    auto before = exchange(channel, exportCall(port, "before"));
    ASSERT_TRUE(before) << before.error().Text();
    // The first server has to let go of the port before the second one binds to it.
    first.reset();
    RestartableCollector second(port);
    ASSERT_EQ(second.Port(), port);

    // The kept connection is gone; the request goes again over a new one.
    auto after = exchange(channel, exportCall(port, "after"));
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->headers.Get("grpc-status"), "0");
    // The second server saw the request once, so sending it again did not deliver it twice.
    EXPECT_EQ(second.Exports(), 1);
    EXPECT_EQ(channel.ConnectionsOpened(), 2u);
}

TEST(Http2Channel, AnAnswerAboveTheLimitLeavesTheConnectionUsable) {
    testing::OTLPCollector collector;
    Http2Channel channel(nullptr);

    // The answer's body is 5 bytes, the gRPC prefix of an empty message, so a limit of 4 is passed
    // by a single byte.
    auto limited =
        exchange(channel, exportCall(collector.Port(), "a"), within(std::chrono::seconds(10)), 4);
    ASSERT_FALSE(limited);
    EXPECT_EQ(kindOf(limited.error()), Kind::kTooLarge);
    EXPECT_EQ(limited.error().Text(), "response body larger than 4 bytes");

    auto next = exchange(channel, exportCall(collector.Port(), "b"));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->headers.Get("grpc-status"), "0");
    EXPECT_EQ(channel.ConnectionsOpened(), 1u);
}

TEST(Http2Channel, DeadlineAndCancelEndAWaitForAnAnswer) {
    ScriptedServer silent;
    Http2Channel channel(nullptr);
    const auto call = exportCall(silent.Port(), "unanswered");

    auto timed_out = exchange(channel, call, within(std::chrono::milliseconds(50)));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(kindOf(timed_out.error()), Kind::kTimeout);
    // The timeout can also be recognized as ErrDeadlineExceeded, so a caller need not know about
    // transport kinds.
    EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded)) << timed_out.error().Text();

    Wakeup wakeup;
    // The 10 seconds are only a backstop: a cancel that went unnoticed would end as kTimeout and
    // fail the check of the kind.
    Wait wait = within(std::chrono::seconds(10));
    wait.wakeup = &wakeup;
    wait.canceled = [] { return true; };
    // A signal stays pending until a wait sees it.
    wakeup.Signal();
    auto canceled = exchange(channel, call, wait);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(kindOf(canceled.error()), Kind::kCanceled);
}

TEST(Http2Channel, ReportsAnswersThatEndTheRequest) {
    // An HTTP/2 server has to open with a SETTINGS frame, so each script starts with an empty one
    // on stream 0.
    const std::string settings = frame(0x4, 0, 0);
    // Payloads with zero bytes are built with an explicit length, as a plain literal would end at
    // the first zero. The reset carries code 2. The GOAWAY names stream 0 as the last one
    // processed, so stream 1 counts as refused. The flood unpacks to 100 * 3000 = 300000 bytes of
    // values, above the limit of 262144.
    const struct {
        std::string name;
        std::string frames;
        Kind kind;
        std::string text;
    } cases[] = {
        {"reset", settings + frame(0x3, 0, 1, std::string("\0\0\0\x02", 4)), Kind::kOther,
         "stream error: stream ID 1; INTERNAL_ERROR; received from peer"},
        // GOAWAY before the first stream: a new connection would not be reused, so no retry.
        {"goaway", settings + frame(0x7, 0, 0, std::string(8, '\0')), Kind::kOther,
         "stream error: stream ID 1; REFUSED_STREAM; received from peer"},
        {"header flood", settings + repeatedField(100, 3000), Kind::kTooLarge,
         "response header fields larger than 262144 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the channel and so destroyed after it: the server's destructor waits for
        // a handler that reads until the client's end closes.
        ScriptedServer server(answerWith(c.frames));
        Http2Channel channel(nullptr);

        auto response = exchange(channel, exportCall(server.Port(), c.name));
        ASSERT_FALSE(response);
        EXPECT_EQ(kindOf(response.error()), c.kind);
        EXPECT_EQ(response.error().Text(), c.text);
        // Still one connection: none of these failures made the channel connect again.
        EXPECT_EQ(channel.ConnectionsOpened(), 1u);
    }
}

TEST(Http2Channel, NegotiatesHTTP2OverTLS) {
    TestCertificate certificate;
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back(certificate.PEM());
    RestartableCollector collector(0, grpc::SslServerCredentials(options));
    Http2Channel channel(h2Unverified());

    auto response = exchange(channel, exportCall(collector.Port(), "tls", true));
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->headers.Get("grpc-status"), "0");
    EXPECT_EQ(collector.Exports(), 1);
}

TEST(Http2Channel, RefusesATLSServerThatDoesNotAgreeOnHTTP2) {
    TestCertificate certificate;
    // A TLS server without ALPN: it agrees on no protocol.
    ScriptedServer server([&certificate](int conn) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to the certificate and key, so freeing it leaves
        // those of the test intact. The certificate is declared before the server and outlives the
        // thread that uses it here.
        SSL_CTX_use_certificate(ctx, certificate.cert.get());
        SSL_CTX_use_PrivateKey(ctx, certificate.key.get());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, conn);
        // The handshake succeeds on this side even though no protocol was agreed on, so the
        // refusal has to come from the client.
        if (SSL_accept(ssl) == 1) {
            char buffer[256];
            while (SSL_read(ssl, buffer, sizeof(buffer)) > 0) {
            }
        }
        // SSL_set_fd() does not hand over the descriptor: conn stays open here and is closed by
        // ScriptedServer once the handler returns.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    Http2Channel channel(h2Unverified());

    auto response = exchange(channel, exportCall(server.Port(), "h1", true));
    ASSERT_FALSE(response);
    EXPECT_EQ(kindOf(response.error()), Kind::kOther);
    EXPECT_EQ(response.error().Text(), "http2: unexpected ALPN protocol \"\"; want \"h2\"");
}

}  // namespace
}  // namespace trevask::http::transport
