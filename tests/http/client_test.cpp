/*
 * Runs the HTTP client against a real server on a local port and checks what comes back: an
 * answer, or an error with its kind and text. The fixture builds a router whose routes echo the
 * request, redirect, send 4 KiB, or block on a gate, and the tests call it through a Client of
 * their own. The gate is shared by the fixture and the blocking handler, and it must be open
 * before the server goes down. The refused-connection test works without the fixture, since it
 * needs a port on which nobody listens.
 */
#include "common/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/http/peers.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/http_server.hpp"

namespace trevask::http {
namespace {

using testing::Gate;
using testing::TestHTTPServer;

class ClientTest : public ::testing::Test {
 protected:
    ClientTest() : server_(makeRouter(gate_)) {}
    // A destructor's body runs before the members are destroyed, so a handler still blocked in
    // /slow is released before server_ stops.
    ~ClientTest() override { gate_->Open(); }

    // Static because it runs in the initializer list, before server_ exists. The /slow handler
    // copies the pointer, so the gate lives as long as the router does.
    static std::shared_ptr<Router> makeRouter(std::shared_ptr<Gate> gate) {
        auto r = std::make_shared<Router>();
        r->SetMode(Mode::kRelease);
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            r->Handle(method, "/echo", {[](RequestContext& c) {
                          nlohmann::json body = {{"method", c.Method()},
                                                 {"body", c.Req().body},
                                                 {"token", c.Header("X-Nomad-Token")}};
                          c.JSON(200, body);
                      }});
        }
        // The target is a route that answers GET with 200, so a client that followed the redirect
        // would show 200 instead of 302.
        r->GET("/redirect", [](RequestContext& c) {
            c.SetHeader("Location", "/echo");
            c.Status(302);
            c.WriteHeaderNow();
        });
        // 4096 bytes, four times the 1024-byte limit that the test of oversized bodies sets.
        r->GET("/big", [](RequestContext& c) { c.String(200, std::string(4096, 'b')); });
        // Answers only when the test ends: a request to it ends by the client's own timeout,
        // deadline or cancellation.
        r->GET(
            "/slow",
            [gate](RequestContext& c) {
                gate->Wait();
                c.String(200, "slow");
            },
            Dispatch::kWorker);
        return r;
    }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();  // before the server that uses it
    TestHTTPServer server_;
};

TEST_F(ClientTest, SendsMethodsHeadersAndBodies) {
    Client client;
    Headers h;
    h.Set("X-Nomad-Token", "secret");
    const struct {
        std::string method;
        std::string body;
    } cases[] = {{"GET", ""}, {"POST", "{\"a\":1}"}, {"PUT", "put-body"}, {"DELETE", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto resp = client.Do(
            Context::Background(),
            {.method = c.method, .url = server_.URL() + "/echo", .headers = h, .body = c.body});
        // Stops the test on failure, because the lines below dereference resp.
        ASSERT_TRUE(resp) << resp.error().Text();
        EXPECT_EQ(resp->status, 200);
        auto body = nlohmann::json::parse(resp->body);
        EXPECT_EQ(body["method"], c.method);
        EXPECT_EQ(body["body"], c.body);
        EXPECT_EQ(body["token"], "secret");
        // Asked for in lower case: header names match whatever their case.
        EXPECT_EQ(resp->headers.Get("content-type"), "application/json; charset=utf-8");
    }
}

TEST_F(ClientTest, NeverFollowsRedirectsAndLimitsBodies) {
    Client client;
    auto raw = client.Get(Context::Background(), server_.URL() + "/redirect");
    ASSERT_TRUE(raw) << raw.error().Text();
    // A redirect comes back as a plain answer with its status and Location, not as an error.
    EXPECT_EQ(raw->status, 302);
    EXPECT_EQ(raw->headers.Get("Location"), "/echo");

    // The body exceeds this limit by 3072 bytes; the call has to fail as a whole rather than
    // return the first 1024.
    Client small({.max_response_bytes = 1024});
    auto big = small.Get(Context::Background(), server_.URL() + "/big");
    ASSERT_FALSE(big);
    EXPECT_EQ(As<TransportError>(big.error())->kind, TransportError::Kind::kTooLarge);
}

// Callers on many threads share the client's open connections: after the first round, a call
// finds an idle connection instead of opening one.
TEST_F(ClientTest, ConcurrentCallsReuseConnections) {
    Client client;
    constexpr int kThreads = 16;
    constexpr int kCallsEach = 50;
    // The threads only count failures; the check comes once, after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; i++) {
        callers.emplace_back([&] {
            for (int n = 0; n < kCallsEach; n++) {
                auto resp = client.Get(Context::Background(), server_.URL() + "/echo");
                if (!resp || resp->status != 200) {
                    failures++;
                }
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // At most one connection per concurrent caller, and some slack for a connection the
    // server closed between two calls.
    EXPECT_LE(ClientPeer::ConnectionsOpened(client), static_cast<uint64_t>(kThreads + 4));
    // The upper bound alone would also hold for a counter stuck at 0.
    EXPECT_GE(ClientPeer::ConnectionsOpened(client), 1u);
}

TEST_F(ClientTest, TimeoutsAndCancellationEndTheRequest) {
    // Three ways to end a call that gets no answer: the client's own timeout, a deadline in the
    // context, and a cancellation from another thread.
    Client quick({.timeout = std::chrono::milliseconds(50)});
    auto timed_out = quick.Get(Context::Background(), server_.URL() + "/slow");
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded));
    // The same error answers both questions: its cause is the exceeded deadline, its transport
    // kind a timeout.
    EXPECT_EQ(As<TransportError>(timed_out.error())->kind, TransportError::Kind::kTimeout);
    EXPECT_TRUE(timed_out.error().Text().starts_with("Get \"" + server_.URL() + "/slow\": "));

    Client client;
    auto [deadline_ctx, cancel_deadline] =
        WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    auto by_deadline = client.Get(deadline_ctx, server_.URL() + "/slow");
    // Called once the result is in, so it cannot be what ended the request.
    cancel_deadline();
    ASSERT_FALSE(by_deadline);
    EXPECT_TRUE(Is(by_deadline.error(), ErrDeadlineExceeded));

    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init capture gives the thread its own copy of the cancel function.
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel();
    });
    auto canceled = client.Get(ctx, server_.URL() + "/slow");
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
    EXPECT_EQ(canceled.error().Text(), "Get \"" + server_.URL() + "/slow\": context canceled");
}

TEST(Client, ReportsRefusedConnections) {
    int port;
    {
        // A port that was free a moment ago and has nobody listening now.
        TestHTTPServer gone(std::make_shared<Router>());
        // Read while the server still runs; the closing brace below destroys it and frees the
        // port.
        port = gone.Port();
    }
    Client client;
    auto refused =
        client.Get(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/health");
    ASSERT_FALSE(refused);
    EXPECT_EQ(As<TransportError>(refused.error())->kind, TransportError::Kind::kConnect);
    EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos)
        << refused.error().Text();

    // A scheme other than HTTP has to fail; the kind of error is left open here.
    auto bad_scheme = client.Get(Context::Background(), "file:///etc/passwd");
    EXPECT_FALSE(bad_scheme);
}

}  // namespace
}  // namespace trevask::http
