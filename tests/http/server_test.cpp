/*
 * Tests the server from the outside, through the project's client where a well-formed request will
 * do and through a raw socket where the exact bytes matter. Most tests take a fresh router from
 * echoRouter(), add routes to it and start a server on a local port. Gates hold a handler in
 * place, so a test knows that a request is active before it acts. The shutdown tests drive Server
 * directly, in the order Listen, Serve on another thread, Shutdown, because they check what those
 * calls return.
 */
#include "common/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/http/client.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_socket.hpp"

namespace trevask::http {
namespace {

using testing::Gate;
using testing::RawSocket;
using testing::TestHTTPServer;

// Builds a new router on each call, so the routes one test adds do not show up in another.
std::shared_ptr<Router> echoRouter() {
    auto r = std::make_shared<Router>();
    r->SetMode(Mode::kRelease);
    r->GET("/health", [](RequestContext& c) { c.String(200, "OK"); });
    r->POST("/echo", [](RequestContext& c) {
        // Copies a request header into the answer, which lets a test check both directions with
        // one request.
        c.SetHeader("X-Seen-Header", c.Header("X-Test"));
        c.Data(201, "application/octet-stream", c.Req().body);
    });
    r->GET("/query", [](RequestContext& c) {
        // Joins the decoded path, the query as it was sent and the decoded value of "a", with "-"
        // when "a" is absent.
        c.String(200, c.Path() + "|" + c.RawQuery() + "|" + c.Req().Query("a").value_or("-"));
    });
    r->GET("/throw", [](RequestContext&) -> void { throw std::runtime_error("handler bug"); });
    return r;
}

TEST(Server, ServesRequestsOverKeptAliveConnections) {
    TestHTTPServer server(echoRouter());
    Client client;
    for (int i = 0; i < 3; i++) {
        auto health = client.Get(Context::Background(), server.URL() + "/health");
        ASSERT_TRUE(health) << health.error().Text();
        EXPECT_EQ(health->status, 200);
        EXPECT_EQ(health->body, "OK");
        EXPECT_EQ(health->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    Headers h;
    h.Set("X-Test", "yes");
    auto echo = client.Post(Context::Background(), server.URL() + "/echo", "payload", h);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 201);
    EXPECT_EQ(echo->body, "payload");
    EXPECT_EQ(echo->headers.Get("X-Seen-Header"), "yes");

    // %65 is "e", so the path matches /query after decoding. The raw query keeps its %20, while
    // the value of "a" comes out as "b c"; the bare "d" does no harm.
    auto query = client.Get(Context::Background(), server.URL() + "/qu%65ry?a=b%20c&d");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->body, "/query|a=b%20c&d|b c");

    auto missing = client.Get(Context::Background(), server.URL() + "/missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found");
}

TEST(Server, RefusesOversizedHeadersWith431AndStaysUp) {
    TestHTTPServer server(echoRouter());
    // A single field over 64 KiB is fine as long as the whole block fits in 1 MiB.
    {
        // The field is 102400 bytes long, over 64 KiB but far below 1 MiB. Connection: close makes
        // the server end the connection after its answer.
        RawSocket s(server.Port());
        ASSERT_TRUE(s.Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " +
                           std::string(100 << 10, 'a') + "\r\nConnection: close\r\n\r\n"));
        std::string reply = s.Read();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply.substr(0, 80);
    }
    // Two ways to pass 1 MiB: a single value of 2 MiB, and many fields whose names are 20000 bytes
    // long.
    for (std::string big_header : {"X-Big: " + std::string(2 << 20, 'a') + "\r\n",
                                   std::string(20000, 'x').insert(0, "") + ": v\r\n"}) {
        RawSocket s(server.Port());
        std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n";
        // The first form passes the bound with one field. The second adds 20005 bytes a round to
        // the 31 of the opening lines and needs 53 rounds to reach 1049600.
        while (request.size() < (1 << 20) + 1024) {
            request += big_header;
        }
        // The result is not checked, since the server may answer and close before it has taken the
        // whole request.
        s.Send(request + "\r\n");
        std::string reply = s.Read();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 80);
        EXPECT_TRUE(s.PeerClosed());
    }
    // A new connection shows that the refusals ended only their own connections.
    Client client;
    auto health = client.Get(Context::Background(), server.URL() + "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST(Server, RefusesOversizedBodiesWithTheConfiguredAnswer) {
    ServerSettings settings;
    settings.max_body_bytes = 1024;
    // Fills in only the body and its type; the 413 checked below comes from the server itself.
    settings.body_too_large = [](Response& resp) {
        resp.headers.Set("Content-Type", "application/json; charset=utf-8");
        resp.body = R"({"success":false})";
    };
    TestHTTPServer server(echoRouter(), settings);
    Client client;
    auto big = client.Post(Context::Background(), server.URL() + "/echo", std::string(4096, 'x'));
    ASSERT_TRUE(big) << big.error().Text();
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, R"({"success":false})");
    // A body of exactly 1024 bytes still passes: the limit is the largest size allowed, not the
    // first one refused.
    auto small = client.Post(Context::Background(), server.URL() + "/echo", std::string(1024, 'x'));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 201);
}

TEST(Server, AnswersExpectContinueAndMalformedRequests) {
    TestHTTPServer server(echoRouter());
    {
        RawSocket s(server.Port());
        s.Send(
            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        // The interim answer must come while the body is still held back. Reading up to the blank
        // line returns without waiting for the connection to close.
        EXPECT_EQ(s.Read(std::chrono::milliseconds(5000), "\r\n\r\n"),
                  "HTTP/1.1 100 Continue\r\n\r\n");
        // Five bytes, as Content-Length announced, complete the request.
        s.Send("hello");
        std::string reply = s.Read(std::chrono::milliseconds(5000), "hello");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 201 Created")) << reply;
    }
    {
        RawSocket s(server.Port());
        s.Send("NOT A REQUEST\r\n\r\n");
        EXPECT_TRUE(s.Read().starts_with("HTTP/1.1 400 "));
    }
    {
        RawSocket s(server.Port());
        // "%zz" is not a valid escape, so the request is malformed (400), not merely without a
        // route (404).
        s.Send("GET /bad%zzescape HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(s.Read().starts_with("HTTP/1.1 400 "));
    }
}

TEST(Server, AnswersWithAnUnsendableHeaderBecomeAPlain500) {
    auto router = echoRouter();
    router->GET("/header", [](RequestContext& c) {
        c.SetHeader("X-Request-ID", "req-1");
        // The decoded query value goes into a header unchanged, so the request decides which bytes
        // the server is asked to send.
        c.SetHeader("X-Echo", c.Req().Query("v").value_or(""));
        c.String(200, "fine");
    });
    ServerSettings settings;
    // Expected on the replacement 500 as well, although the handler's own headers are dropped from
    // it.
    settings.answer_headers.Set("X-Frame-Options", "DENY");
    auto capture = std::make_shared<testing::LogCapture>();
    TestHTTPServer server(router, settings, testing::CaptureLogger(capture));
    const struct {
        std::string query;
        int status;
    } cases[] = {
        {"v=plain%09tab%80", 200},
        {"v=a%0d%0aSet-Cookie:%20x=y", 500},
        {"v=nul%00", 500},
        {"v=del%7f", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        RawSocket s(server.Port());
        s.Send("GET /header?" + c.query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string reply = s.Read();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
        EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << reply;
        if (c.status == 500) {
            EXPECT_NE(reply.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << reply;
            EXPECT_TRUE(reply.ends_with("500 Internal Server Error")) << reply;
        }
    }
    auto refused =
        capture->WithMessage("Response refused: a header holds a character that cannot be sent");
    // One entry for each of the three cases that expect a 500.
    ASSERT_EQ(refused.size(), 3u) << capture->Text();
    EXPECT_EQ(refused[0]["header"], "X-Echo");
    // The log holds the status the handler chose, 200, not the 500 that was sent in its place.
    EXPECT_EQ(refused[0]["status"], 200);
    EXPECT_EQ(refused[0]["path"], "/header");
    // Taken from the X-Request-ID that the handler had set on the refused answer.
    EXPECT_EQ(refused[0]["request_id"], "req-1");
}

TEST(Server, AnEscapedExceptionBecomesA500) {
    TestHTTPServer server(echoRouter());
    Client client;
    auto crashed = client.Get(Context::Background(), server.URL() + "/throw");
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->status, 500);
    // The exception costs its own request a 500, and the server goes on serving.
    auto after = client.Get(Context::Background(), server.URL() + "/health");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(Server, BlockingRoutesDoNotStallInlineRoutes) {
    auto router = echoRouter();
    // Declared before the server, so it outlives the handler that refers to it.
    Gate gate;
    router->GET(
        "/slow",
        [&](RequestContext& c) {
            gate.Wait();
            c.String(200, "slow done");
        },
        Dispatch::kWorker);
    ServerSettings settings;
    settings.io_threads = 1;  // one I/O thread: an inline wait would stall everything
    TestHTTPServer server(router, settings);

    Client client;
    // The client call blocks until the gate opens, so it needs a thread of its own.
    auto slow = std::async(std::launch::async, [&] {
        return client.Get(Context::Background(), server.URL() + "/slow");
    });
    // Without this wait, /health could be answered before /slow had begun, and the test would
    // prove nothing.
    gate.AwaitEntered();
    auto health = client.Get(Context::Background(), server.URL() + "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "OK");
    // Opened only after /health was answered, which shows that the two requests overlapped.
    gate.Open();
    auto slow_result = slow.get();
    ASSERT_TRUE(slow_result);
    EXPECT_EQ(slow_result->body, "slow done");
}

// Plain answers leave with one send from the thread that ran the chain (a worker or the I/O
// thread); what the socket does not take at once, and requests already buffered behind the
// answer, go on through the I/O thread, in turn.
TEST(Server, PlainAnswersArriveWholeAndInOrder) {
    for (Dispatch dispatch : {Dispatch::kInline, Dispatch::kWorker}) {
        SCOPED_TRACE(dispatch == Dispatch::kInline ? "inline" : "worker");
        auto router = echoRouter();
        router->GET(
            "/n", [](RequestContext& c) { c.String(200, "n=" + c.Req().Query("i").value_or("")); },
            dispatch);
        // The handler captures it by reference; it is declared before the server and so outlives
        // it.
        const std::string big(8 << 20, 'b');  // more than a loopback socket takes at once
        router->GET(
            "/big", [&](RequestContext& c) { c.Data(200, "application/octet-stream", big); },
            dispatch);
        TestHTTPServer server(router);
        RawSocket s(server.Port());
        auto request = [](const std::string& target) {
            return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        };

        // A pipelined burst: every answer, in turn, without the burst's length in stack depth.
        constexpr int kBurst = 2000;
        std::string burst;
        for (int i = 1; i <= kBurst; i++) {
            burst += request("/n?i=" + std::to_string(i));
        }
        // The whole burst goes out before anything is read, so later requests wait in the server
        // behind earlier ones.
        ASSERT_TRUE(s.Send(burst));
        const std::string last = "n=" + std::to_string(kBurst);
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Reads in short steps until the last answer is complete, the server closes, or ten
        // seconds pass, so a lost answer fails the test instead of hanging it.
        while (!got.ends_with(last) && !s.PeerClosed() &&
               std::chrono::steady_clock::now() < until) {
            got += s.Read(std::chrono::milliseconds(50));
        }
        // Each search starts behind the previous match, so an answer out of turn is not found.
        // "n=1" would also match the start of "n=10", but then the search for answer 2 would begin
        // behind answer 10 and fail.
        size_t at = 0;
        for (int i = 1; i <= kBurst; i++) {
            const std::string body = "\r\n\r\nn=" + std::to_string(i);
            size_t found = got.find(body, at);
            ASSERT_NE(found, std::string::npos) << "answer " << i << " missing or out of turn";
            at = found + body.size();
        }

        ASSERT_TRUE(s.Send(request("/big")));
        got.clear();
        size_t body = std::string::npos;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The 4 is the length of the blank line "\r\n\r\n" that ends the head. The npos test comes
        // first, since the subtraction means nothing until that line has been found.
        while ((body == std::string::npos || got.size() - body - 4 < big.size()) &&
               !s.PeerClosed() && std::chrono::steady_clock::now() < deadline) {
            got += s.Read(std::chrono::milliseconds(50));
            body = got.find("\r\n\r\n");
        }
        ASSERT_NE(body, std::string::npos);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(got.size() - body - 4, big.size());
        // Together with the size above, this proves the body byte for byte, with nothing mixed in
        // or appended.
        EXPECT_EQ(got.find_first_not_of('b', body + 4), std::string::npos);

        // The connection goes on.
        ASSERT_TRUE(s.Send(request("/n?i=4")));
        // Shows that the 8 MiB answer left the connection in step: the next request on it gets its
        // own answer.
        EXPECT_NE(s.Read(std::chrono::milliseconds(5000), "n=4").find("n=4"), std::string::npos);
    }
}

TEST(Server, ShutdownWaitsForActiveRequestsUntilTheDeadline) {
    auto router = echoRouter();
    Gate gate;
    router->GET(
        "/slow",
        [&](RequestContext& c) {
            gate.Wait();
            c.String(200, "late");
        },
        Dispatch::kWorker);
    ServerSettings settings;
    settings.host = "127.0.0.1";
    Server server(settings, router, logger::NewNop());
    // Comes before Port() and the first connections, which need a bound socket.
    ASSERT_TRUE(server.Listen());
    // Serve blocks until the server is shut down, so it runs on another thread, and its result is
    // collected later.
    auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

    std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    Client client;
    RawSocket idle(server.Port());  // an idle connection is closed at once
    auto slow = std::async(std::launch::async,
                           [&] { return client.Get(Context::Background(), url + "/slow"); });
    // From here on the request counts as active, and with the gate closed it cannot finish before
    // the deadline below.
    gate.AwaitEntered();

    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    Status stopped = server.Shutdown(ctx);
    cancel();
    ASSERT_FALSE(stopped);
    // Shutdown hands back the context's own error when active requests outlast it.
    EXPECT_EQ(stopped.error().Text(), "context deadline exceeded");
    // Serve returns this error even though the shutdown ran out of time; get() waits for it to
    // return.
    EXPECT_TRUE(Is(serving.get().error(), ErrServerClosed));
    // Reading lets the socket notice that the server has closed it.
    idle.Read(std::chrono::milliseconds(2000));
    EXPECT_TRUE(idle.PeerClosed());
    // Lets the blocked handler return; its answer has nowhere to go by now.
    gate.Open();
    EXPECT_FALSE(slow.get());  // its connection was closed under it
}

TEST(Server, ShutdownWithoutActiveRequestsSucceeds) {
    Server server({.host = "127.0.0.1"}, echoRouter(), logger::NewNop());
    ASSERT_TRUE(server.Listen());
    auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
    Client client;
    // The client lives on past the shutdown, so a connection it keeps open must not count as an
    // active request.
    ASSERT_TRUE(client.Get(Context::Background(),
                           "http://127.0.0.1:" + std::to_string(server.Port()) + "/health"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    // Returns success once nothing is active; the five seconds are only an upper bound.
    EXPECT_TRUE(server.Shutdown(ctx));
    cancel();
    EXPECT_TRUE(Is(serving.get().error(), ErrServerClosed));
}

TEST(Server, ListenFailsWhenThePortIsTaken) {
    TestHTTPServer first(echoRouter());
    Server second({.host = "127.0.0.1", .port = first.Port()}, echoRouter(), logger::NewNop());
    // The address is known from the settings, before Listen has been called.
    EXPECT_EQ(second.Address(), "127.0.0.1:" + std::to_string(first.Port()));
    Status listened = second.Listen();
    ASSERT_FALSE(listened);
    // The text names the failed call and the system's reason for it.
    EXPECT_NE(listened.error().Text().find("bind: Address already in use"), std::string::npos)
        << listened.error().Text();
}

}  // namespace
}  // namespace trevask::http
