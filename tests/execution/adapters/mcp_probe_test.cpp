/*
 * Exercises MCP probing from a single exchange up to the scheduled loop. ProbeMCP talks over
 * loopback HTTP to a simulated instance, and decodeMCPAnswer is fed raw bodies. MCPHealth keeps
 * the results by job ID and decides from them whether an instance counts as unhealthy. The prober
 * ties these together: it takes its targets from a callback, probes what is due and stores the
 * results in the shared MCPHealth. Its schedule runs on a manual clock, so intervals of 40 s pass
 * without waiting.
 */
#include "execution/adapters/mcp_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/core/tasks.hpp"
#include "tests/execution/adapters/peers.hpp"
#include "tests/sim/instance_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::adapters {
namespace {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

using namespace std::chrono_literals;
using sim::MCPAnswer;

TEST(ProbeMCP, SpeaksTheTransportInBothAnswerFormsAndReportsFailures) {
    // What a complete probe leaves in the simulator's record: JSON-RPC methods in the order sent,
    // then the HTTP DELETE that ends the session.
    const std::vector<std::string> full = {"initialize", "notifications/initialized", "tools/list",
                                           "DELETE"};
    // An exchange that answers is never cut short; a silent server is given up after a moment.
    constexpr Duration kAnswers = 1min;
    constexpr Duration kSilent = 100ms;
    // A failed initialize must end the exchange, so the failing cases record that one call at
    // most; where there is no endpoint, nothing is recorded.
    const struct {
        std::string name;
        MCPAnswer answer;
        std::string error;  // a part of the error; empty for success
        bool initialized;
        std::vector<std::string> calls;
        Duration exchange_timeout = kAnswers;
    } cases[] = {
        {"json", MCPAnswer::kJSON, "", true, full},
        {"event stream", MCPAnswer::kEventStream, "", true, full},
        {"initialize error",
         MCPAnswer::kInitializeError,
         "initialize answered error -32602: Unsupported protocol version",
         false,
         {"initialize"}},
        {"silent", MCPAnswer::kSilent, "context deadline exceeded", false, {"initialize"}, kSilent},
        {"no endpoint", MCPAnswer::kNone, "initialize answered status 404", false, {}},
    };
    http::Client client;
    ManualClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that the calls compared at the end belong to this case
        // alone.
        auto server = sim::InstanceServer::Reserve("127.0.0.1");
        ASSERT_TRUE(server);
        ASSERT_TRUE((*server)->Serve({.mcp = c.answer}));
        const std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/mcp";
        model::MCPProbeResult result =
            ProbeMCP(Context::Background(), client, url, c.exchange_timeout, clock);
        EXPECT_EQ(result.Initialized, c.initialized);
        // Nothing advances the clock here, so the time stamp is exactly its current time. The 100
        // ms of the silent case therefore run out in real time, not on this clock.
        EXPECT_EQ(result.CheckedAt, clock.Now().UTC());
        if (c.error.empty()) {
            EXPECT_EQ(result.Error, "");
            EXPECT_EQ(result.ProtocolVersion, "2025-06-18");
            EXPECT_EQ(result.ServerName, "sim-mcp");
            EXPECT_EQ(result.ServerVersion, "1.2.3");
            EXPECT_EQ(result.Capabilities, (std::vector<std::string>{"logging", "tools"}));
            EXPECT_EQ(result.ToolsCount, 2);
        } else {
            EXPECT_NE(result.Error.find(c.error), std::string::npos) << result.Error;
            EXPECT_FALSE(result.ToolsCount);
        }
        (*server)->Stop();
        EXPECT_EQ((*server)->MCPCalls(), c.calls);
    }
}

TEST(DecodeMCPAnswer, PicksTheResponseOutOfAnEventStream) {
    // Two events: a notification without an id, which has to be passed over, and the response,
    // whose JSON is split over two data lines that must be joined before parsing. Lines end in
    // CRLF.
    const std::string stream =
        "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\r\n\r\n"
        "data: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":7,\"result\":{}}\r\n\r\n";
    auto msg = model::decodeMCPAnswer("text/event-stream; charset=utf-8", stream, 7);
    ASSERT_TRUE(msg) << msg.error().Text();
    EXPECT_EQ((*msg)["id"], 7);
    // A stream without the wanted id is an error, and so are an unexpected content type and JSON
    // that is not an object.
    EXPECT_FALSE(model::decodeMCPAnswer("text/event-stream", stream, 8));
    EXPECT_FALSE(model::decodeMCPAnswer("text/html", "<html>", 7));
    EXPECT_FALSE(model::decodeMCPAnswer("application/json", "[1]", 7));
}

TEST(MCPHealth, CountsFailuresInARowOnlyWhenMCPIsRequired) {
    model::MCPProbeResult failed{.Error = "initialize failed"};
    service::MCPHealth optional({});
    service::MCPHealth required({.RequireMCP = true});
    // Reads the stored record back, so the job needs at least one Put before this is called;
    // value() throws otherwise.
    auto unhealthy = [](const service::MCPHealth& h) { return h.Unhealthy(h.Get("job").value()); };
    for (service::MCPHealth* h : {&optional, &required}) {
        h->Put("job", failed);
        h->Put("job", failed);
    }
    // Two failures in a row are tolerated; the third tips the verdict, and only where MCP is
    // required.
    EXPECT_FALSE(unhealthy(required));
    required.Put("job", failed);
    optional.Put("job", failed);
    EXPECT_TRUE(unhealthy(required));
    EXPECT_FALSE(unhealthy(optional));
    // A result without an error counts as a success and sets the row back to zero, so earlier
    // failures no longer weigh.
    required.Put("job", {});
    EXPECT_FALSE(unhealthy(required));
    EXPECT_EQ(required.Get("job")->consecutive_failures, 0);
    // Retain drops the records of jobs that are not in its argument; an empty one clears them all.
    required.Retain({});
    EXPECT_FALSE(required.Get("job"));
}

// The prober on a manual clock against one instance stand-in that every target names: the first
// list is spread over one interval, an instance found later is probed at once, one that is gone
// is forgotten, once.
TEST(MCPProber, SpreadsTheFirstListAndFollowsOnlyListsThatChanged) {
    auto server = sim::InstanceServer::Reserve("127.0.0.1");
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->Serve({.mcp = MCPAnswer::kJSON}));
    const std::string endpoint = "http://127.0.0.1:" + std::to_string((*server)->Port());
    // Each call builds a new list object, which is how the prober gets to see a change. The
    // targets share one endpoint and differ only in their job ID.
    auto listOf = [&](std::vector<std::string> jobs) {
        auto list = std::make_shared<std::vector<ProbeTarget>>();
        for (std::string& job : jobs) {
            list->push_back({.JobID = std::move(job), .EndpointURL = endpoint});
        }
        return list;
    };
    ManualClock clock;
    auto health = std::make_shared<service::MCPHealth>(
        Health{.MCPProbeInterval = 40s, .MCPPath = "/mcp", .MCPTimeout = 5s});
    // Captured by reference below: assigning it changes what the next round sees. It starts as a
    // null pointer, which the first round must take as no instances.
    std::shared_ptr<const std::vector<ProbeTarget>> list;
    std::vector<std::string> gone;
    auto log = std::make_shared<trevask::testing::LogCapture>();
    MCPProber prober(
        trevask::testing::CaptureLogger(log), health, [&] { return list; },
        {.on_state =
             [&](const std::string& job, std::optional<bool> failing) {
                 // A state without a value reports that the instance is gone; the other states are
                 // ignored here.
                 if (!failing) {
                     gone.push_back(job);
                 }
             }},
        clock, 2);
    const Context ctx = Context::Background();
    const SteadyTime start = clock.Monotonic();

    EXPECT_EQ(MCPProberPeer::ProbeDue(prober, ctx), 0);  // no instance yet
    list = listOf({"a", "b", "c", "d"});
    EXPECT_EQ(MCPProberPeer::ProbeDue(prober, ctx),
              1);  // a now; b, c and d a quarter of the interval apart
    // Four instances over 40 s give steps of 10 s: a at 0, b at 10, c at 20 and d at 30. Having
    // just been probed, a is already set to its second turn at 40.
    EXPECT_EQ(MCPProberPeer::NextProbe(prober, "a"), start + 40s);
    EXPECT_EQ(MCPProberPeer::NextProbe(prober, "b"), start + 10s);
    EXPECT_EQ(MCPProberPeer::NextProbe(prober, "d"), start + 30s);
    clock.Advance(10s);
    EXPECT_EQ(MCPProberPeer::ProbeDue(prober, ctx), 1);
    clock.Advance(20s);
    // At 30 s both c, due since 20, and d are probed; asking again at the same moment finds
    // nothing due.
    EXPECT_EQ(MCPProberPeer::ProbeDue(prober, ctx), 2);
    EXPECT_EQ(MCPProberPeer::ProbeDue(prober, ctx), 0);
    for (const char* job : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(health->Get(job)) << job;
        EXPECT_EQ(health->Get(job)->last.Error, "") << job;
    }

    // e is found later and probed at once; d is gone, and so is its record.
    list = listOf({"a", "b", "c", "e"});
    EXPECT_EQ(MCPProberPeer::ProbeDue(prober, ctx), 1);
    EXPECT_TRUE(health->Get("e"));
    EXPECT_FALSE(health->Get("d"));
    EXPECT_FALSE(MCPProberPeer::NextProbe(prober, "d"));
    EXPECT_EQ(gone, std::vector<std::string>{"d"});
    // The changed list leaves the schedule of the instances that stay as it was: a is still due at
    // 40 s.
    EXPECT_EQ(MCPProberPeer::NextProbe(prober, "a"), start + 40s);
    clock.Advance(10s);
    EXPECT_EQ(MCPProberPeer::ProbeDue(prober, ctx), 1);  // a, one interval after its first probe
    // Another round over the same list does not report d a second time.
    EXPECT_EQ(gone.size(), 1u);
}

// Run probes once at once and then each time the clock passes an instance's interval, however
// long the test takes between two moves.
TEST(MCPProber, RunsItsRoundsOnTheClock) {
    auto server = sim::InstanceServer::Reserve("127.0.0.1");
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->Serve({.mcp = MCPAnswer::kJSON}));
    auto list = std::make_shared<const std::vector<ProbeTarget>>(std::vector<ProbeTarget>{
        {.JobID = "a", .EndpointURL = "http://127.0.0.1:" + std::to_string((*server)->Port())}});
    ManualClock clock;
    auto health = std::make_shared<service::MCPHealth>(
        Health{.MCPProbeInterval = 40s, .MCPPath = "/mcp", .MCPTimeout = 1min});
    // Atomic because the loop's thread counts while the test's thread reads.
    std::atomic<int> probes{0};
    MCPProber prober(
        logger::NewNop(), health, [&] { return list; },
        {.on_probe = [&](const std::string&) { probes++; }}, clock, 1);
    // Declared after the prober and all that its callbacks capture, so an early return from a
    // failed ASSERT destroys the loop before them.
    LoopThread loop{"mcp-probe"};
    loop.Start([&](const Context& ctx) { prober.Run(ctx, 1s); });
    // Until the round has ended and the loop waits for its next tick.
    auto settled = [&](int n) {
        // The count alone is not enough: moving the clock before the loop waits on it could let
        // the loop miss the move and wait for a later time.
        return Eventually([&] { return probes.load() == n && clock.Watchers() == 1; });
    };
    ASSERT_TRUE(settled(1));
    clock.Advance(39s);  // ticks, with nothing due
    ASSERT_TRUE(settled(1));
    // Completes the 40 s since the first probe, so exactly one more is due.
    clock.Advance(1s);
    ASSERT_TRUE(settled(2));
    loop.Stop();
    // Read after the loop has stopped, when no further probe can raise the count.
    EXPECT_EQ(probes.load(), 2);
    EXPECT_EQ(health->Get("a")->last.CheckedAt, clock.Now().UTC()) << "probed before it was due";
}

}  // namespace
}  // namespace trevask::execution::adapters
