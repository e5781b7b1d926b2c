#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/http/response_stream.hpp"
#include "common/http/stream_client.hpp"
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
    std::unique_ptr<TestHTTPServer> server_;
};

bool eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ResponseStream, BoundsTheBufferAndTellsTheWriterWhenItDrained) {
    ResponseStream s(8);
    int drained = 0;
    s.OnDrain([&] { drained++; });
    EXPECT_EQ(s.Write("0123456789"), ResponseStream::Offer::kTaken);  // empty: always taken
    EXPECT_EQ(s.Write("x"), ResponseStream::Offer::kFull);
    EXPECT_EQ(drained, 0);
    EXPECT_EQ(s.Take().data, "0123456789");
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(s.Write("x"), ResponseStream::Offer::kTaken);
    s.Finish();
    auto last = s.Take();
    EXPECT_EQ(last.data, "x");
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(s.Write("late"), ResponseStream::Offer::kGone);

    ResponseStream cancelled;
    int gone = 0;
    cancelled.OnGone([&] { gone++; });
    cancelled.Cancel();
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
    std::string head = s.Read(10s, "hello\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n6\r\nhello\n\r\n")) << head;

    ASSERT_EQ(stream->Write("world\n"), ResponseStream::Offer::kTaken);
    stream->Finish();
    std::string rest = s.Read(10s);
    EXPECT_EQ(rest, "6\r\nworld\n\r\n0\r\n\r\n");
    EXPECT_TRUE(s.PeerClosed());
}

TEST(ServerStreaming, AClientThatGoesAwayEndsTheStream) {
    StreamServer server;
    auto s = std::make_unique<RawSocket>(server.Server().Port());
    ASSERT_TRUE(s->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto stream = server.Await();
    ASSERT_NE(stream, nullptr);
    std::promise<void> gone;
    stream->OnGone([&] { gone.set_value(); });
    ASSERT_EQ(stream->Write("a"), ResponseStream::Offer::kTaken);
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
    s.Read(10s, "\r\n\r\n");
    auto started = std::chrono::steady_clock::now();
    server.Server().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(stream->Gone());
}

// A reader of a piped stream: collects what arrives, as the server would.
struct Reader {
    explicit Reader(size_t max) : out(std::make_shared<ResponseStream>(max)) {
        out->Attach([this] {
            std::lock_guard lock(mu);
            ready = true;
            cv.notify_all();
        });
    }
    ~Reader() { out->Attach(nullptr); }

    // Takes what waits until text holds `until` or the stream finished.
    std::string ReadUntil(std::string_view until) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (text.find(until) == std::string::npos && !finished) {
            std::unique_lock lock(mu);
            if (!cv.wait_until(lock, deadline, [&] { return ready; })) {
                break;
            }
            ready = false;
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
        return ends.empty() ? std::nullopt : std::optional(ends.front());
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<PipeEnd> ends;  // Guarded by mu.
};

TEST(StreamClient, PipesTheSourceInOrderThroughASmallBuffer) {
    StreamServer source;
    StreamClient client;
    Reader reader(16);
    Ends ends;
    client.Pipe(source.Request(), reader.out, Duration::zero(), ends.Callback());
    auto src = source.Await();
    ASSERT_NE(src, nullptr);
    std::string want;
    for (int i = 0; i < 200; i++) {
        std::string line = "line " + std::to_string(i) + "\n";
        want += line;
        while (src->Write(line) == ResponseStream::Offer::kFull) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(reader.ReadUntil("line 199\n"), want);
    EXPECT_EQ(client.Active(), 1u);
    src->Finish();
    reader.ReadUntil("never");
    EXPECT_TRUE(reader.finished);
    EXPECT_EQ(ends.Await(), PipeEnd::kSourceEnded);
    EXPECT_TRUE(eventually([&] { return client.Active() == 0; }));
}

TEST(StreamClient, AReaderThatGoesAwayClosesTheSource) {
    StreamServer source;
    StreamClient client;
    Reader reader(1024);
    Ends ends;
    client.Pipe(source.Request(), reader.out, Duration::zero(), ends.Callback());
    auto src = source.Await();
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(src->Write("x"), ResponseStream::Offer::kTaken);
    reader.ReadUntil("x");
    reader.out->Cancel();
    EXPECT_EQ(ends.Await(), PipeEnd::kClientGone);
    EXPECT_TRUE(eventually([&] { return src->Gone(); }));
}

TEST(StreamClient, EndsAtTheLongestDurationAndWhenStopped) {
    StreamServer source;
    Ends limited;
    Ends stopped;
    Reader first(1024);
    Reader second(1024);
    {
        StreamClient client;
        client.Pipe(source.Request(), first.out, 100ms, limited.Callback());
        EXPECT_EQ(limited.Await(), PipeEnd::kMaxDuration);
        first.ReadUntil("never");
        EXPECT_TRUE(first.finished);

        client.Pipe(source.Request(), second.out, Duration::zero(), stopped.Callback());
        ASSERT_NE(source.Await(1), nullptr);
    }
    EXPECT_EQ(stopped.Await(), PipeEnd::kStopped);
    second.ReadUntil("never");
    EXPECT_TRUE(second.finished);
}

}  // namespace
}  // namespace trevask::http
