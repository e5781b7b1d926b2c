/*
 * Follows a streamed answer along its whole way: the ResponseStream buffer alone, the server
 * sending it as chunks, and StreamClient piping a source's answer into another ResponseStream.
 * StreamServer gives the test the writing end of each request, Reader takes from the far end as a
 * server would, and Ends records how a transfer ended; Piped joins the three, while ScriptedSource
 * sends fixed bytes instead. Handlers and callbacks run on other threads, so they pass their
 * results to the test under a mutex and a condition variable. Those waits have a time limit, so a
 * lost event fails a test rather than hanging it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/http/response_stream.hpp"
#include "common/http/stream_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/raw_socket.hpp"

namespace trevask::http {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;
using testing::TestHTTPServer;

// A server whose GET /stream answers with a stream the test writes into.
class StreamServer {
 public:
    StreamServer() {
        auto router = std::make_shared<Router>();
        router->SetMode(Mode::kRelease);
        // Returns at once with the stream attached; the answer then goes on for as long as the
        // test writes to it.
        router->GET("/stream", [this](RequestContext& c) {
            auto stream = std::make_shared<ResponseStream>();
            {
                std::lock_guard lock(mu_);
                streams_.push_back(stream);
            }
            cv_.notify_all();
            c.SetHeader("Content-Type", "text/plain");
            c.Status(200);
            c.Resp().stream = stream;
        });
        server_ = std::make_unique<TestHTTPServer>(router);
    }

    // The stream of the n-th request, once it came.
    std::shared_ptr<ResponseStream> Await(size_t n = 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return streams_.size() > n; });
        // Null when the request did not come within ten seconds, which callers check before use.
        // Counting starts at 0, so Await(1) waits for the second request.
        return streams_.size() > n ? streams_[n] : nullptr;
    }
    TestHTTPServer& Server() { return *server_; }
    ClientRequest Request() const {
        return {.method = "GET", .url = server_->URL() + "/stream", .headers = {}, .body = {}};
    }

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<ResponseStream>> streams_;  // Guarded by mu_.
    // Declared last and so destroyed first: its handler uses the mutex, the condition variable and
    // the list above.
    std::unique_ptr<TestHTTPServer> server_;
};

using trevask::testing::Eventually;

TEST(ResponseStream, BoundsTheBufferAndTellsTheWriterWhenItDrained) {
    ResponseStream s(8);
    int drained = 0;
    s.OnDrain([&] { drained++; });
    // Ten bytes exceed the limit of 8, yet an empty buffer takes them; a piece larger than the
    // limit could otherwise never pass.
    EXPECT_EQ(s.Write("0123456789"), ResponseStream::Offer::kTaken);  // empty: always taken
    // A refused piece is not kept: the writer has to offer it again after the drain callback.
    EXPECT_EQ(s.Write("x"), ResponseStream::Offer::kFull);
    EXPECT_EQ(drained, 0);
    EXPECT_EQ(s.Take().data, "0123456789");
    // The callback runs inside Take, so it must not wait for a lock that the taker holds.
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(s.Write("x"), ResponseStream::Offer::kTaken);
    // What was written before the end still arrives: the last Take returns "x" and the finished
    // mark together.
    s.Finish();
    auto last = s.Take();
    EXPECT_EQ(last.data, "x");
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(s.Write("late"), ResponseStream::Offer::kGone);

    ResponseStream cancelled;
    int gone = 0;
    cancelled.OnGone([&] { gone++; });
    cancelled.Cancel();
    // A second Cancel changes nothing, and the callback has run once.
    cancelled.Cancel();
    EXPECT_EQ(gone, 1);
    EXPECT_TRUE(cancelled.Gone());
    EXPECT_EQ(cancelled.Write("x"), ResponseStream::Offer::kGone);
    cancelled.OnGone([&] { gone++; });  // already gone: runs at once
    EXPECT_EQ(gone, 2);
}

TEST(ServerStreaming, SendsWhatIsWrittenAsChunksUntilTheEnd) {
    StreamServer server;
    RawSocket s(server.Server().Port());
    ASSERT_TRUE(s.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto stream = server.Await();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Write("hello\n"), ResponseStream::Offer::kTaken);
    // Reads to the end of the first chunk, since the connection stays open for more.
    std::string head = s.Read(10s, "hello\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    // The length is unknown when the head is sent, so chunks mark the end of the body instead.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    // The 6 is the chunk's size in hex: five letters and the newline of "hello\n".
    EXPECT_TRUE(head.ends_with("\r\n\r\n6\r\nhello\n\r\n")) << head;

    ASSERT_EQ(stream->Write("world\n"), ResponseStream::Offer::kTaken);
    stream->Finish();
    std::string rest = s.Read(10s);
    // The second chunk is followed by the empty one that ends the body, and then the server closes
    // the connection.
    EXPECT_EQ(rest, "6\r\nworld\n\r\n0\r\n\r\n");
    EXPECT_TRUE(s.PeerClosed());
}

TEST(ServerStreaming, AClientThatGoesAwayEndsTheStream) {
    StreamServer server;
    // Held by pointer so that the test can close the socket midway with reset().
    auto s = std::make_unique<RawSocket>(server.Server().Port());
    ASSERT_TRUE(s->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto stream = server.Await();
    ASSERT_NE(stream, nullptr);
    std::promise<void> gone;
    stream->OnGone([&] { gone.set_value(); });
    ASSERT_EQ(stream->Write("a"), ResponseStream::Offer::kTaken);
    // Takes the chunk off the socket first, so the close leaves no unread data behind, which could
    // turn it into a reset.
    s->Read(10s, "1\r\na\r\n");
    s.reset();
    // Nothing is written meanwhile: the server notices the closed connection by itself.
    EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stream->Write("b"), ResponseStream::Offer::kGone);
}

TEST(ServerStreaming, ShutdownClosesStreamingConnections) {
    StreamServer server;
    RawSocket s(server.Server().Port());
    ASSERT_TRUE(s.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto stream = server.Await();
    ASSERT_NE(stream, nullptr);
    // The head arrives although nothing has been written to the stream yet.
    s.Read(10s, "\r\n\r\n");
    auto started = std::chrono::steady_clock::now();
    server.Server().Stop();
    // An open stream has no end of its own, so Stop must cut it instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(stream->Gone());
}

// A reader of a piped stream: collects what arrives, as the server would.
struct Reader {
    explicit Reader(size_t max) : out(std::make_shared<ResponseStream>(max)) {
        // The callback only raises a flag; the data is taken later, on the thread that calls
        // ReadUntil.
        out->Attach([this] {
            std::lock_guard lock(mu);
            ready = true;
            cv.notify_all();
        });
    }
    // The callback holds this reader's address, while the stream is shared and may live longer.
    ~Reader() { out->Attach(nullptr); }

    // Takes what waits until text holds `until` or the stream finished.
    std::string ReadUntil(std::string_view until) {
        // One limit for the whole call, however many pieces arrive.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        size_t from = 0;  // where the search resumes: what lies before held no match
        while (text.find(until, from) == std::string::npos && !finished) {
            // Steps back by the length of the searched text, in case a match straddles two pieces:
            // with 100 bytes read and 9 searched for, the next search starts at 91. The min keeps
            // the subtraction from going below zero.
            from = text.size() - std::min(text.size(), until.size());
            std::unique_lock lock(mu);
            if (!cv.wait_until(lock, deadline, [&] { return ready; })) {
                break;
            }
            // Cleared before Take: a signal that comes during or after it raises the flag again
            // and is not lost.
            ready = false;
            // Take can run the writer's drain callback, and whatever that sets off may signal this
            // reader, which needs mu.
            lock.unlock();
            auto taken = out->Take();
            text += taken.data;
            finished = taken.finished;
        }
        return text;
    }

    std::shared_ptr<ResponseStream> out;
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;  // Guarded by mu.
    // This and finished belong to the thread that calls ReadUntil, so they need no lock.
    std::string text;
    bool finished = false;
};

// Records how piped transfers ended.
struct Ends {
    std::function<void(PipeEnd)> Callback() {
        return [this](PipeEnd why) {
            std::lock_guard lock(mu);
            ends.push_back(why);
            cv.notify_all();
        };
    }
    std::optional<PipeEnd> Await() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return !ends.empty(); });
        // Returns the first end without removing it, or nothing after ten seconds, which then
        // compares unequal to whatever end was expected.
        return ends.empty() ? std::nullopt : std::optional(ends.front());
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<PipeEnd> ends;  // Guarded by mu.
};

// One transfer from a StreamServer's stream into a reader with a buffer of the given size.
struct Piped {
    explicit Piped(size_t reader_buffer) : reader(reader_buffer) {
        // A duration of zero sets no limit on the transfer.
        client.Pipe(source.Request(), reader.out, Duration::zero(), ends.Callback());
        src = source.Await();
    }

    StreamServer source;
    Ends ends;  // Outlives the client, which may still report an end as it goes.
    Reader reader;
    // Destroyed before the reader, the ends and the source above, so a transfer still running
    // stops while the objects it uses exist.
    StreamClient client;
    std::shared_ptr<ResponseStream> src;  // the source's side, null when no request came
};

TEST(StreamClient, PipesTheSourceInOrderThroughASmallBuffer) {
    Piped p(16);
    ASSERT_NE(p.src, nullptr);
    std::string want;
    for (int i = 0; i < 200; i++) {
        std::string line = "line " + std::to_string(i) + "\n";
        want += line;
        // A full buffer refuses the whole line, so the same line is offered again until it is
        // taken.
        while (p.src->Write(line) == ResponseStream::Offer::kFull) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Reading starts only now. The 200 lines come to 1690 bytes, so what did not fit the reader's
    // small buffer had to wait further back and still arrive in order.
    EXPECT_EQ(p.reader.ReadUntil("line 199\n"), want);
    // Everything has arrived, but the source has not finished, so the transfer still counts.
    EXPECT_EQ(p.client.Active(), 1u);
    p.src->Finish();
    // A text that no source sends: the call reads on until the stream finishes.
    p.reader.ReadUntil("never");
    EXPECT_TRUE(p.reader.finished);
    EXPECT_EQ(p.ends.Await(), PipeEnd::kSourceEnded);
    // The count may drop a little after the end is reported, so it is polled.
    EXPECT_TRUE(Eventually([&] { return p.client.Active() == 0; }));
}

TEST(StreamClient, AReaderThatGoesAwayClosesTheSource) {
    Piped p(1024);
    ASSERT_NE(p.src, nullptr);
    ASSERT_EQ(p.src->Write("x"), ResponseStream::Offer::kTaken);
    p.reader.ReadUntil("x");
    // Plays a receiver that hangs up in the middle of the transfer.
    p.reader.out->Cancel();
    EXPECT_EQ(p.ends.Await(), PipeEnd::kClientGone);
    // The news travels back over the closed connection to the source's server, which takes a
    // moment.
    EXPECT_TRUE(Eventually([&] { return p.src->Gone(); }));
}

TEST(StreamClient, EndsAtTheLongestDurationAndWhenStopped) {
    StreamServer source;
    Ends limited;
    Ends stopped;
    Ends late;
    Reader first(1024);
    Reader second(1024);
    Reader third(1024);
    {
        StreamClient client;
        // The source never finishes this stream, so only the 100 ms limit can end it.
        client.Pipe(source.Request(), first.out, 100ms, limited.Callback());
        EXPECT_EQ(limited.Await(), PipeEnd::kMaxDuration);
        first.ReadUntil("never");
        EXPECT_TRUE(first.finished);

        // A transfer that ends while the client goes starts another: it ends at once.
        client.Pipe(source.Request(), second.out, Duration::zero(),
                    [&, record = stopped.Callback()](PipeEnd why) {
                        // Recorded first, then a new transfer is started from within the callback,
                        // while the client is being destroyed.
                        record(why);
                        client.Pipe(source.Request(), third.out, Duration::zero(), late.Callback());
                    });
        // The second request has reached the source, so this transfer is really running when the
        // brace below destroys the client.
        ASSERT_NE(source.Await(1), nullptr);
    }
    EXPECT_EQ(stopped.Await(), PipeEnd::kStopped);
    second.ReadUntil("never");
    EXPECT_TRUE(second.finished);
    // The transfer started too late is not dropped silently: its end is reported and its stream
    // finished, so nobody waits for it.
    EXPECT_EQ(late.Await(), PipeEnd::kStopped);
    third.ReadUntil("never");
    EXPECT_TRUE(third.finished);
}

// Answers the first connection on a loopback port with a fixed reply, then closes it. With no
// reply nobody listens on the port: connections to it are refused.
class ScriptedSource {
 public:
    explicit ScriptedSource(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Without a reply the port stays bound but nobody listens, so a connection is refused and
        // no other program can take the port meanwhile.
        if (!reply_.empty()) {
            ::listen(fd_, 4);
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~ScriptedSource() {
        ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
        // There is no thread to join when the reply was empty.
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }

    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request's head as it came.
    std::string Request() {
        std::lock_guard lock(mu_);
        return request_;
    }

 private:
    void serve() {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) {
            return;
        }
        std::string request;
        char buf[4096];
        // The head may come in several pieces; a closed or failed connection ends the loop with
        // what has arrived.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            // Stored before the reply is sent, so a test that has seen the answer finds the
            // request here.
            request_ = request;
        }
        ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(conn);
    }

    const std::string reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::string request_;  // Guarded by mu_.
};

TEST(StreamClient, EndsAsTheSourceAnswers) {
    const struct {
        std::string_view name;
        std::string reply;
        PipeEnd want;
        std::string body;
    } cases[] = {
        {"whole answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", PipeEnd::kSourceEnded,
         "hello"},
        {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope",
         PipeEnd::kSourceEnded, ""},
        {"redirect, not followed",
         "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         PipeEnd::kSourceEnded, ""},
        {"connection lost amid the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         PipeEnd::kFailed, "hello"},
        {"connection refused", "", PipeEnd::kFailed, ""},
    };
    // An error status and a redirect count as ended by the source, and their bodies are not passed
    // on. A body that stops at 5 of 10 announced bytes is a failure, yet those 5 still reach the
    // reader.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.reply);
        StreamClient client;
        Reader reader(1024);
        Ends ends;
        ClientRequest request{.method = "GET",
                              .url = source.URL() + "/v1/logs?follow=true",
                              .headers = {},
                              .body = {}};
        request.headers.Set("X-Nomad-Token", "token");
        client.Pipe(request, reader.out, Duration::zero(), ends.Callback());
        EXPECT_EQ(ends.Await(), c.want);
        EXPECT_EQ(reader.ReadUntil("never"), c.body);
        // The reader's stream finishes whatever the outcome, so a reader is not left waiting.
        EXPECT_TRUE(reader.finished);
        if (!c.reply.empty()) {
            std::string head = source.Request();
            // The path and query go out as they stand in the URL.
            EXPECT_TRUE(head.starts_with("GET /v1/logs?follow=true HTTP/1.1\r\n")) << head;
            EXPECT_NE(head.find("\r\nX-Nomad-Token: token\r\n"), std::string::npos) << head;
        }
    }
}

TEST(StreamClient, AReaderThatTakesNothingHoldsTheSourceBack) {
    Piped p(16);
    ASSERT_NE(p.src, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool drained = false;  // Guarded by mu.
    // Refers to locals that are destroyed before p, so it is taken off again below, before the
    // test ends.
    p.src->OnDrain([&] {
        std::lock_guard lock(mu);
        drained = true;
        cv.notify_all();
    });

    // The source writes until its answer stays refused: only the sockets' buffers fill, as the
    // client reads nothing more while its reader holds a piece. A client that buffered would
    // take all of it.
    constexpr size_t kBound = 64 << 20;
    std::string want;
    for (int i = 0; want.size() < kBound; i++) {
        // The letter changes from piece to piece, so a lost or swapped piece shows in the final
        // comparison.
        std::string piece(64 * 1024, static_cast<char>('a' + i % 26));
        if (p.src->Write(piece) == ResponseStream::Offer::kTaken) {
            want += piece;
            continue;
        }
        // Undoes the loop's i++, so the refused piece is offered again with the same letter.
        i--;
        std::unique_lock lock(mu);
        // A drain that came between the refused write and this wait has already set the flag and
        // is not missed. A full second without one means the source is held back.
        if (!cv.wait_for(lock, 1s, [&] { return drained; })) {
            break;
        }
        drained = false;
    }
    // Reaching 64 MiB would mean that something on the way keeps buffering without a limit.
    EXPECT_LT(want.size(), kBound);
    EXPECT_EQ(p.client.Active(), 1u);

    // Once the reader takes again, everything arrives, in order.
    p.src->OnDrain(nullptr);
    // Pieces still waiting in the source's buffer go out before the end does.
    p.src->Finish();
    // Megabytes: compared without printing them.
    const std::string got = p.reader.ReadUntil("never");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the body arrived altered";
    EXPECT_TRUE(p.reader.finished);
    EXPECT_EQ(p.ends.Await(), PipeEnd::kSourceEnded);
}

}  // namespace
}  // namespace trevask::http
