// Attacks on the running binary over loopback, as an outsider would try them. After each one the
// service still answers GET /health on a new connection.
#include <future>
#include <regex>

#include "tests/execution/stack_fixture.hpp"
#include "tests/support/load_client.hpp"
#include "tests/support/otlp_collector.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

// Samples the resident size of a process while an attack runs; the largest growth seen.
class ResidentSampler {
 public:
    // The baseline is read before the thread starts, so growth is measured from the size at
    // construction. The thread polls every 10 ms; a spike that comes and goes between two samples
    // is not seen.
    explicit ResidentSampler(pid_t pid) : pid_(pid), baseline_(ResidentBytes(pid)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                size_t now = ResidentBytes(pid_);
                // Only this thread writes peak_, so a separate load and store lose no update; the
                // atomic is there for the reader in GrowthBytes().
                peak_ = std::max<size_t>(peak_, now);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    // The thread uses the members, and destroying a std::thread that is still joinable ends the
    // program, so it is joined here even when a test returns early.
    ~ResidentSampler() { Stop(); }

    // May be called more than once: after the first join the thread is no longer joinable. Call it
    // before GrowthBytes() so that the peak no longer moves.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The sizes are unsigned, so a process that shrank, or was never sampled, must give 0 here
    // instead of wrapping to a huge number.
    size_t GrowthBytes() const { return peak_ > baseline_ ? peak_ - baseline_ : 0; }

 private:
    const pid_t pid_;
    const size_t baseline_;
    std::atomic<size_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One raw exchange: sends the bytes and reads what comes back until the server closes or the
// limit passes.
std::string roundTrip(int port, std::string_view request, std::chrono::milliseconds limit = 5s) {
    RawSocket s(port);
    // The result of Send() is not looked at: the server may refuse and close before it has taken
    // all the bytes, and its answer is still wanted. On a connection the server keeps open, Read()
    // lasts for the whole limit, so requests add "Connection: close" or pass a shorter one.
    s.Send(request);
    return s.Read(limit);
}

// The header block of a raw answer, one line per element.
std::vector<std::string> headerLines(const std::string& reply) {
    // Element 0 is the status line. Without a blank line find() gives npos, and the whole reply is
    // split.
    std::vector<std::string> lines = Split(reply.substr(0, reply.find("\r\n\r\n")), "\r\n");
    return lines;
}

// Each wanted text must begin some header line, compared case-sensitively. The first three include
// their values; for Content-Security-Policy the name is enough, whatever the policy says.
bool hasSecurityHeaders(const std::string& reply) {
    for (std::string_view want :
         {"X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
          "Referrer-Policy: strict-origin-when-cross-origin", "Content-Security-Policy: "}) {
        bool found = false;
        for (const std::string& line : headerLines(reply)) {
            found = found || line.starts_with(want);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class AttackTest : public StackTest {};

// A trailing slash is answered with a 301 to the path without it, so the Location header repeats
// text chosen by the client. If %0d%0a were decoded on the way, it would end that header line and
// the rest would become headers of its own.
TEST_F(AttackTest, EncodedLineBreaksInARedirectStayInsideTheLocation) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    // Kept without the final slash, which the request adds, so the same string serves as the
    // expected Location.
    const std::string path =
        "/v1/instances/x%0d%0aSet-Cookie:%20session=evil%0d%0aX-Injected:%20yes";
    std::string reply = roundTrip(
        port_, "GET " + path + "/?a=%0d%0a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 301 ")) << reply;
    for (const std::string& line : headerLines(reply)) {
        EXPECT_FALSE(line.starts_with("Set-Cookie")) << reply;
        EXPECT_FALSE(line.starts_with("X-Injected")) << reply;
    }
    // Matching from line break to line break shows that the Location is exactly this path and
    // query, with the escapes neither decoded nor encoded twice.
    EXPECT_NE(reply.find("\r\nLocation: " + path + "?a=%0d%0a\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(hasSecurityHeaders(reply)) << reply;

    // Markup in a path cannot reach the redirect page's body unescaped.
    reply = roundTrip(port_, "GET /v1/instances/\"><script>/ HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 301 ")) << reply;
    // Raw characters, unlike the escapes above, do get encoded: the quote becomes %22, > becomes
    // %3E and < becomes %3C.
    EXPECT_EQ(reply.find("<script>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nLocation: /v1/instances/%22%3E%3Cscript%3E\r\n"), std::string::npos)
        << reply;
    EXPECT_TRUE(healthOnFreshConnection());
}

// Chunk extensions and trailers are not part of the body, so a limit on the body alone would not
// stop them. The test sends far more than the allowed growth and watches the memory of the
// service.
TEST_F(AttackTest, StreamedChunkExtensionsAndTrailersTakeNoMemory) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    const std::string head =
        "POST /v1/instances HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 64 KiB, so one stream of 48 MiB takes 768 sends; it has no line break, so the extension
    // never ends.
    const std::string piece(64 << 10, 'a');
    const std::string trailer_piece = "X-Trailer: " + std::string(1000, 'b') + "\r\n";
    // Streams 48 MiB of one chunk extension, or of trailer lines, until the server hangs up.
    auto stream = [&](bool trailers) {
        RawSocket s(port_);
        // "2;ext=" opens a chunk-size line that is never finished. For trailers, a whole two-byte
        // chunk and the closing zero chunk come first, so that everything after them is read as
        // trailer lines.
        if (!s.Send(head + (trailers ? "2\r\nab\r\n0\r\n" : "2;ext="))) {
            return std::string();
        }
        const std::string& chunk = trailers ? trailer_piece : piece;
        // Send() fails once the server has hung up, which ends the loop early; an answer sent
        // before that may still be readable.
        for (size_t sent = 0; sent < (48u << 20); sent += chunk.size()) {
            if (!s.Send(chunk)) {
                break;
            }
        }
        return s.Read(5s);
    };
    for (bool trailers : {false, true}) {
        SCOPED_TRACE(trailers ? "trailers" : "chunk extension");
        // A new sampler for each round, so memory kept from the first round counts in the second
        // one's baseline and not as its growth.
        ResidentSampler sampler(service->Pid());
        std::vector<std::future<std::string>> attackers;
        // Four streams at once offer 4 x 48 = 192 MiB.
        for (int i = 0; i < 4; i++) {
            attackers.push_back(std::async(std::launch::async, stream, trailers));
        }
        for (auto& attacker : attackers) {
            std::string reply = attacker.get();
            // An empty reply counts as a refusal too: closing a socket with unread input can reset
            // the connection, and the answer is then lost to the client.
            EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 400 ") ||
                        reply.starts_with("HTTP/1.1 431 "))
                << reply.substr(0, 200);
        }
        sampler.Stop();
        // Less than the 48 MiB of a single stream, so buffering even one of the four in full would
        // fail here.
        EXPECT_LT(sampler.GrowthBytes(), 32u << 20);
        EXPECT_TRUE(healthOnFreshConnection());
    }
}

// Each head is either unclear about where its body ends or malformed in its Host or target. The
// server has to answer 400 once and then drop the connection, because it cannot know where a next
// request would begin.
TEST_F(AttackTest, ABodyCannotCarryASecondRequest) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        std::string name;
        std::string head;
    } cases[] = {
        {"gzip", "POST /v1/instances HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"},
        {"identity", "POST /v1/instances HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"},
        {"chunked then identity",
         "POST /v1/instances HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"},
        {"two lines",
         "POST /v1/instances HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: identity\r\n"},
        {"HTTP/1.0", "POST /v1/instances HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"},
        {"no Host", "POST /v1/instances HTTP/1.1\r\nContent-Length: 0\r\n"},
        {"two Hosts", "POST /v1/instances HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0\r\n"},
        {"absolute form",
         "POST http://x/v1/instances HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The added line break ends the header block, so the second request stands where the body
        // would be.
        std::string reply = roundTrip(port_, c.head + "\r\n" + smuggled);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
        // Starts at 1 to pass over the reply's own status line at 0; any further match would be an
        // answer to the second request.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << reply;
        EXPECT_TRUE(hasSecurityHeaders(reply)) << reply;
    }
    // OPTIONS * is the one request target that is not a path.
    std::string reply =
        roundTrip(port_, "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_TRUE(healthOnFreshConnection());
}

// A parser that recurses once per level could run out of stack on such a body and take the process
// down. The service must answer it like any other invalid payload.
TEST_F(AttackTest, DeeplyNestedBodiesAreRefused) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    std::string body = "{\"server_name\":\"x\",\"config\":";
    for (int i = 0; i < 100000; i++) {
        // Each level costs five bytes here and one closing brace below. With the 30 bytes around
        // them, 100,000 levels make 600,030 bytes.
        body += "{\"a\":";
    }
    body += "1";
    body += std::string(100000, '}');
    body += "}";
    // Keeps the body clearly smaller than one refused for its size, so the 400 below speaks for
    // the nesting.
    ASSERT_LT(body.size(), 1u << 20);
    auto created = client_.Post(Context::Background(), url("/v1/instances"), body, bearer());
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_EQ(created->status, 400) << created->body;
    auto answer = nlohmann::json::parse(created->body, nullptr, false);
    EXPECT_EQ(answer["error"]["type"], "validation_error") << created->body;
    EXPECT_EQ(answer["error"]["message"], "Invalid request payload") << created->body;
    EXPECT_TRUE(healthOnFreshConnection());
}

TEST_F(AttackTest, UnknownKeyIDsDoNotHoldUpCachedKeys) {
    // Downloads may take a minute: a request that queued behind one would wait for the held
    // download below to be answered.
    auto service = startService(
        {.rate_limit = false, .key_refresh_interval = "300ms", .key_download_timeout = "60s"});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    // The first authenticated request loads the key set, so the key of valid tokens is cached
    // before the provider is held.
    auto warm = client_.Get(Context::Background(), url("/v1/instances"), bearer());
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->status, 200) << warm->body;
    // Past the pause after that download, an unknown key ID may ask for another.
    std::this_thread::sleep_for(400ms);

    // From here until Release() downloads are begun but not answered. Downloads() counts the ones
    // begun and Answered() the ones finished, which is how the test tells that one is still
    // pending.
    stack_->IDP().Hold();
    const int downloads_before = stack_->IDP().Downloads();
    const int answered_before = stack_->IDP().Answered();
    // The key is unknown to the provider, while issuer, audience and expiry are as they should be:
    // the key ID alone makes the service look for new keys.
    sim::TestKey stranger = sim::TestKey::RSA("stranger");
    int64_t now = SystemClock().Now().Unix();
    nlohmann::json claims = {{"iss", stack_->IDP().Issuer()},
                             {"aud", "trevask-execution"},
                             {"sub", "attacker"},
                             {"exp", now + 600}};
    // Waits longer than the 60 s the service allows a download, so the client does not give up
    // first.
    http::Client storm_client(http::ClientOptions{.timeout = 120s});
    // Declared after storm_client on purpose. Futures from std::async wait for their task when
    // destroyed, so on an early return the requests finish before the client they use goes away.
    std::vector<std::future<int>> storm;
    for (int i = 0; i < 60; i++) {
        // Sixty different IDs, so an answer remembered for one of them cannot serve another.
        std::string token = stranger.SignWithHeader(
            {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "unknown-" + std::to_string(i)}}, claims);
        // The token is captured by value because the loop's string is gone before the task may
        // run.
        storm.push_back(std::async(std::launch::async, [&, token] {
            http::Headers h;
            h.Set("Authorization", "Bearer " + token);
            auto resp = storm_client.Get(Context::Background(), url("/v1/instances"), h);
            // A request that got no response yields 0, which the 401 check below reports as a
            // failure.
            return resp ? resp->status : 0;
        }));
    }
    // Without this wait the cached token could be tried before a download is pending, and the test
    // would show nothing.
    ASSERT_TRUE(stack_->IDP().WaitForDownloads(downloads_before + 1));

    // A new token under the cached key: it is validated, not remembered.
    http::Headers cached;
    cached.Set("Authorization", "Bearer " + stack_->Token("trevask-execution", 7200));
    auto answer = storm_client.Get(Context::Background(), url("/v1/instances"), cached);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    // Before, it queued behind one download per unknown key ID. Now it is answered while the
    // download is still held; the storm waits for that one download with a few requests at
    // most, and fails at once past them.
    EXPECT_EQ(stack_->IDP().Answered(), answered_before);
    // Must come before the futures are read: a request that waits for the held download would
    // otherwise keep get() blocked.
    stack_->IDP().Release();
    for (auto& f : storm) {
        EXPECT_EQ(f.get(), 401);
    }
    // Sixty unknown IDs may cost the held download and at most one more, since a late request can
    // ask again once the 300 ms pause is over.
    EXPECT_LE(stack_->IDP().Downloads() - downloads_before, 2);
    EXPECT_TRUE(healthOnFreshConnection());
}

// Whether or not the service has just downloaded the key set, the client should see the same
// refusal, so the text does not depend on the path taken inside.
TEST_F(AttackTest, AnUnknownKeyIDGetsOneTextInsideThePauseAfterADownloadAsBeforeIt) {
    auto service = startService({.rate_limit = false});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    sim::TestKey stranger = sim::TestKey::RSA("stranger");
    const std::string token =
        stranger.SignWithHeader({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "no-such-kid"}},
                                {{"iss", stack_->IDP().Issuer()},
                                 {"aud", "trevask-execution"},
                                 {"sub", "attacker"},
                                 {"exp", SystemClock().Now().Unix() + 600}});
    http::Headers h;
    h.Set("Authorization", "Bearer " + token);
    // The first asks the identity provider for the key set; the second comes within the pause
    // after that download, when no download is made.
    const int downloads_before = stack_->IDP().Downloads();
    auto first = client_.Get(Context::Background(), url("/v1/instances"), h);
    auto second = client_.Get(Context::Background(), url("/v1/instances"), h);
    ASSERT_TRUE(first && second);
    // One for both requests: the second falls inside the default 10 s of key_refresh_interval.
    EXPECT_EQ(stack_->IDP().Downloads() - downloads_before, 1);
    EXPECT_EQ(first->status, 401);
    EXPECT_EQ(second->status, 401);
    // The validator's chain, ending in the key set's own text.
    EXPECT_TRUE(nlohmann::json::parse(first->body)["error"].get<std::string>().ends_with(
        "failed to get public key: key with ID no-such-kid not found in JWKS"))
        << first->body;
    // The whole body is compared, so it may hold nothing that differs between requests either.
    EXPECT_EQ(second->body, first->body);
}

TEST_F(AttackTest, HostilePathsAndMethodsKeepTheMetricsPageSmallAndValid) {
    auto service = startService({.rate_limit = false});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    for (int i = 0; i < 4; i++) {
        // Four methods of 200 KiB, from all A to all D. As labels they would add 800 KiB, over
        // three times the limit checked below.
        roundTrip(port_, std::string(200 << 10, 'A' + i) + " /x HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
    }
    {
        // Distinct unknown paths, pipelined on one connection.
        RawSocket s(port_);
        std::string batch;
        for (int i = 0; i < 3000; i++) {
            batch += "GET /nope-" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        }
        // Sent from a second thread while this one reads. If nobody read the answers, both
        // directions could fill their socket buffers and each side would wait for the other.
        std::thread sender([&] { s.Send(batch); });
        std::string replies;
        size_t answers = 0;
        for (auto until = SteadyClock::now() + 30s; answers < 3000 && SteadyClock::now() < until;) {
            replies += s.Read(100ms);
            for (size_t at = 0; (at = replies.find("HTTP/1.1 404", at)) != std::string::npos;) {
                answers++;
                at += 12;
            }
            replies = replies.substr(replies.size() > 16 ? replies.size() - 16 : 0);
        }
        sender.join();
        EXPECT_EQ(answers, 3000u);
    }
    // These escapes decode to bytes that are not valid UTF-8, which would spoil the page if they
    // were copied into a label.
    roundTrip(port_, "GET /%ff%fe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");

    auto page = client_.Get(Context::Background(), url("/metrics"));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_LT(page->body.size(), 256u << 10);
    EXPECT_NE(page->body.find("method=\"OTHER\""), std::string::npos);
    EXPECT_NE(page->body.find("path=\"/*unmatched\""), std::string::npos);
    EXPECT_NE(page->body.find("trevask_execution_http_connections_active"), std::string::npos);

    std::string file = dir_.Write("metrics.txt", page->body);
    // The redirect belongs to the shell, which is why promtool is not started directly. On a
    // machine without promtool the shell exits 127, and the exit check below fails.
    auto promtool = Process::Start("/bin/sh", {.args = {"-c", "promtool check metrics < " + file}});
    auto status = promtool->Wait(30s);
    ASSERT_TRUE(status);
    // promtool exits 1 for lint findings (such as missing units) and 3 for a page it cannot parse.
    EXPECT_EQ(promtool->Stderr().find("error while linting"), std::string::npos)
        << promtool->Stderr();
    EXPECT_TRUE(status->Exited(0) || status->Exited(1)) << promtool->Stdout() << promtool->Stderr();
    EXPECT_TRUE(healthOnFreshConnection());
}

// Protobuf string fields must be valid UTF-8, and spans are exported many at a time, so one bad
// byte copied into a span could lose the others sent with it.
TEST_F(AttackTest, HostileBytesInRequestsDoNotCostTheSpanBatch) {
    OTLPCollector collector;
    auto service = startService({.tracing = true, .otlp_endpoint = collector.Endpoint()});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    // Puts bad bytes in the path and the user agent, and a key of 600 letters in the trace state.
    roundTrip(port_,
              "GET /%ff%c3 HTTP/1.1\r\nHost: x\r\nUser-Agent: agent\xff\xfe\r\n"
              "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"
              "tracestate: " +
                  std::string(600, 'a') + "=1\r\nConnection: close\r\n\r\n");
    // The counterpart with a well-formed trace state, which must arrive unchanged. The two trace
    // IDs differ only in their last digit, 6 and 7.
    roundTrip(port_,
              "GET /health-not HTTP/1.1\r\nHost: x\r\n"
              "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4737-00f067aa0ba902b7-01\r\n"
              "tracestate: vendor=ok,other@sys=v2\r\nConnection: close\r\n\r\n");
    // Once the process has exited it sends no more spans, so the exports collected after this are
    // complete.
    service->Signal(SIGTERM);
    ASSERT_TRUE(service->Wait(kStackLimit));
    auto exports = collector.Await(1, 10s);
    ASSERT_FALSE(exports.empty()) << service->Stdout();
    // By trace id: the span's trace state and user agent.
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (const auto& request : exports) {
        for (const auto& rs : request.resource_spans()) {
            for (const auto& scope : rs.scope_spans()) {
                for (const auto& span : scope.spans()) {
                    // The ID arrives as raw bytes; two lowercase digits for each give the form
                    // used in traceparent.
                    std::string hex;
                    for (unsigned char b : span.trace_id()) {
                        hex += fmt::format("{:02x}", b);
                    }
                    // Spans of one trace share an entry: the last trace state read stays, and the
                    // user agent comes from a span that has that attribute.
                    seen[hex].first = span.trace_state();
                    for (const auto& attr : span.attributes()) {
                        if (attr.key() == "http.user_agent") {
                            seen[hex].second = attr.value().string_value();
                        }
                    }
                }
            }
        }
    }
    // Indexing creates missing entries, so this alone would also pass if the span never came; the
    // user agent on the next line proves that it did.
    EXPECT_EQ(seen["4bf92f3577b34da6a3ce929d0e0e4736"].first, "");
    // Each of the two bad bytes is replaced by U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ(seen["4bf92f3577b34da6a3ce929d0e0e4736"].second, "agent\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(seen["4bf92f3577b34da6a3ce929d0e0e4737"].first, "vendor=ok,other@sys=v2");
}

// One server redirects every request to a second one that records what reaches it. A client that
// followed the 307 would repeat its request there, and its token could go along.
TEST_F(AttackTest, ClusterTokensNeverFollowARedirect) {
    // Records every request it gets, as a host that should never see a token.
    std::mutex mu;
    // Declared, like the mutex, before the servers whose handlers refer to it, so both outlive
    // them.
    std::vector<http::Headers> recorded;
    auto recorder_router = std::make_shared<http::Router>();
    recorder_router->SetMode(http::Mode::kRelease);
    recorder_router->Use([&](http::RequestContext& c) {
        std::lock_guard lock(mu);
        recorded.push_back(c.Req().headers);
        // A quoted address is how Nomad and Consul name their leader, so a client that followed
        // the redirect would take this for a healthy cluster.
        c.String(200, "\"10.0.0.1:4647\"");
        c.Abort();
    });
    TestHTTPServer recorder(recorder_router);
    auto redirector_router = std::make_shared<http::Router>();
    redirector_router->SetMode(http::Mode::kRelease);
    redirector_router->Use([&](http::RequestContext& c) {
        // Keeps path and query, so the recorder would be asked exactly what the cluster was asked.
        c.SetHeader("Location", recorder.URL() + c.Req().target);
        c.AbortWithStatus(307);
    });
    TestHTTPServer redirector(redirector_router);

    const struct {
        std::string name;
        devstack::ServiceSettings settings;
        std::string message;
    } cases[] = {
        {"nomad",
         {.nomad_address = redirector.URL(),
          .readiness_budget = "1s",
          .nomad_token = "nomad-secret"},
         "nomad cluster not available"},
        {"consul",
         {.consul_address = redirector.URL(),
          .readiness_budget = "1s",
          .consul_token = "consul-secret"},
         "consul cluster not available"},
        {"vault",
         {.readiness_budget = "1s", .vault_address = redirector.URL()},
         "failed to initialize services"},
        {"registry",
         {.registry_url = redirector.URL(), .readiness_budget = "1s"},
         "failed to initialize services"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = failedStart(c.settings);
        auto record = consoleRecord(out, c.message);
        ASSERT_FALSE(record.is_null()) << out;
        std::string error = record["error"].get<std::string>();
        // The logged error has to name the status and the redirect's target, so an operator can
        // see why the start failed.
        EXPECT_NE(error.find("307"), std::string::npos) << error;
        EXPECT_NE(error.find(recorder.URL()), std::string::npos) << error;
    }
    // The servers are still running here, so the list is read under the lock.
    std::lock_guard lock(mu);
    EXPECT_TRUE(recorded.empty()) << recorded.size() << " requests reached the other host";
}

TEST_F(AttackTest, ConnectionsPastTheLimitAreClosedAtOnce) {
    auto service = startService({.max_connections = 8});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    // A connection closed a moment ago may still hold its slot until the service sees it go, so
    // every connection the test opens is either answered or counted here as closed at once.
    int refused = 0;
    auto ask = [&](RawSocket& s, const std::string& request, std::string_view until = {}) {
        s.Send(request);
        std::string reply = s.Read(10s, until);
        // An empty reply can also mean that the 10 s passed; only a connection closed by the peer
        // counts as refused.
        if (reply.empty() && s.PeerClosed()) {
            refused++;
        }
        return reply;
    };
    const std::string ask_ready = "GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto readyOnFreshConnection = [&] {
        RawSocket s(port_);
        return ask(s, ask_ready).starts_with("HTTP/1.1 200 ");
    };
    ASSERT_TRUE(eventually(readyOnFreshConnection, 250ms)) << service->Stdout();

    // Eight connections, each answered once and kept open: every slot is taken.
    std::vector<std::unique_ptr<RawSocket>> held;
    // A refused attempt is counted by ask() and its socket dropped, and the loop tries again; 100
    // attempts bound it.
    for (int attempt = 0; held.size() < 8 && attempt < 100; attempt++) {
        auto s = std::make_unique<RawSocket>(port_);
        // The connection stays open after the answer, so Read() is told to stop at the body "OK"
        // instead of waiting for a close.
        if (ask(*s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\nOK").ends_with("OK")) {
            held.push_back(std::move(s));
        }
    }
    ASSERT_EQ(held.size(), 8u) << refused << " connections closed at once";
    const int refused_before = refused;
    RawSocket ninth(port_);
    EXPECT_EQ(ask(ninth, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(ninth.PeerClosed());
    EXPECT_EQ(refused, refused_before + 1);

    // Outbound calls still get descriptors while every slot is taken.
    held.pop_back();
    // Seven connections are still held, so this one takes the eighth slot and /ready makes its
    // checks with the service full.
    EXPECT_TRUE(eventually(readyOnFreshConnection, 250ms)) << service->Stdout();
    held.clear();
    std::string page;
    // Attempts closed at once while the slots empty also raise the count, so the number is
    // compared only after one has been answered.
    ASSERT_TRUE(eventually(
        [&] {
            RawSocket s(port_);
            page = ask(s, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            return page.starts_with("HTTP/1.1 200 ");
        },
        250ms));
    // The line break ends the number: with 3 refused, a counter of 31 would otherwise match as
    // well.
    EXPECT_NE(page.find("trevask_execution_http_connections_refused_total " +
                        std::to_string(refused) + "\n"),
              std::string::npos)
        << refused << " closed at once here\n"
        << page;
    // Left to the end because it does not go through ask(), and a refusal here would be missing
    // from the count.
    EXPECT_TRUE(healthOnFreshConnection());
}

// The limit is put on the process from outside. When accept fails for lack of descriptors the
// pending connection stays queued, so an acceptor that retried without a pause would spin and
// flood the log.
TEST_F(AttackTest, RunningOutOfDescriptorsSlowsTheAcceptorDown) {
    // Few descriptors: the reserve for outbound calls leaves only a handful of connections.
    auto service = startService({}, {"/usr/bin/prlimit", "--nofile=160:160", "--"});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout() << service->Stderr();
    std::vector<std::unique_ptr<RawSocket>> held;
    // 300 connections against 160 descriptors: the service cannot hold them all at once.
    for (int i = 0; i < 300; i++) {
        held.push_back(std::make_unique<RawSocket>(port_));
    }
    // Holds the shortage long enough for repeated failures to show.
    std::this_thread::sleep_for(1500ms);
    held.clear();
    // Gives the service time to notice the closed connections and get their descriptors back
    // before it is asked for its health.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(healthOnFreshConnection());
    // Two seconds of waiting may leave three records at most.
    EXPECT_LE(countRecords(service->Stdout(), "Accept failed"), 3u) << service->Stdout();
}

TEST_F(AttackTest, SmallHardeningsAtTheEdge) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();

    // An oversized or non-printable request id is replaced by a fresh one.
    for (std::string id : {std::string(500 << 10, 'r'), std::string("id with spaces")}) {
        http::Headers h;
        h.Set("X-Request-ID", id);
        // Sent without a token, and the status is not looked at: the ID must be on the answer
        // whatever the request comes to.
        auto resp = client_.Get(Context::Background(), url("/v1/instances"), h);
        ASSERT_TRUE(resp);
        // The length of a UUID in text form. The IDs sent have 512,000 and 14 characters, so
        // neither can pass for it.
        EXPECT_EQ(resp->headers.Get("X-Request-ID").size(), 36u);
    }

    // Dot segments never become Nomad URLs.
    stack_->Nomad().ClearRequests();
    // Covers a plain "..", an encoded "." and a ".." after a valid ID. Joined into a Nomad URL and
    // resolved there, such a segment would address something other than the one job.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/instances/.."},
             {"GET", "/v1/instances/%2e"},
             {"DELETE", "/v1/instances/s-1/.."},
         }) {
        SCOPED_TRACE(method + " " + path);
        auto resp = client_.Do(Context::Background(),
                               {.method = method, .url = url(path), .headers = bearer()});
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 404) << resp->body;
    }
    // Looks at the targets and not at the number of requests, since the service may call Nomad for
    // reasons of its own meanwhile.
    for (const auto& request : stack_->Nomad().Requests()) {
        EXPECT_NE(request.target, "/v1/") << request.method;
        EXPECT_FALSE(request.target.starts_with("/v1/job/"))
            << request.method << " " << request.target;
    }

    // The server's own answers carry the security headers.
    std::string too_large = roundTrip(
        port_, "POST /v1/instances HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
    // Only the declared length is sent, never a body: the refusal must come from the header alone,
    // without waiting for 2,000,000 bytes.
    EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413 ")) << too_large;
    EXPECT_TRUE(hasSecurityHeaders(too_large)) << too_large;
    std::string big_header =
        roundTrip(port_, "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') +
                             "\r\n\r\n");
    // The header is 2 MiB long, so the answer has to reach the client although the request may not
    // have been read to its end.
    EXPECT_TRUE(big_header.starts_with("HTTP/1.1 431 ")) << big_header.substr(0, 100);
    EXPECT_TRUE(hasSecurityHeaders(big_header)) << big_header.substr(0, 400);
    EXPECT_TRUE(healthOnFreshConnection());
}

TEST_F(AttackTest, ReadinessInProductionHidesTheDependencyErrors) {
    auto service = startService({.environment = "production"});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    // Waits until everything is ready first, so that the 503 below can be put down to Redis.
    ASSERT_TRUE(awaitReady()) << service->Stdout();
    ASSERT_TRUE(stack_->Redis().Stop());
    auto ready = client_.Get(Context::Background(), url("/ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503) << ready->body;
    auto body = nlohmann::json::parse(ready->body);
    EXPECT_EQ(body["error"]["message"], "Dependencies not ready: redis");
    // Compares the whole object, so an extra member would fail too. Redis is reported only as
    // "unavailable", and the other checks stay "ok" without it.
    EXPECT_EQ(body["error"]["details"]["checks"], (nlohmann::json{{"consul", "ok"},
                                                                  {"coordination", "ok"},
                                                                  {"nomad", "ok"},
                                                                  {"redis", "unavailable"},
                                                                  {"subscriptions", "ok"}}));
    // The address is searched for in the whole body, since an error text could carry it in any
    // member.
    EXPECT_EQ(ready->body.find(stack_->Redis().Address()), std::string::npos);
}

}  // namespace
}  // namespace trevask::testing
