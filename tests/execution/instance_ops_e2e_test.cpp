// The operator's instance operations of the built binary (restart, logs read and followed)
// against the local stand-ins of the platform.
#include "tests/execution/stack_fixture.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Upper bound for the blocking reads on a raw socket, the same as the limit the fixture uses for
// the stack.
constexpr std::chrono::milliseconds kLimit = kStackLimit;

// startWithInstance() fills service_, job_ and alloc_, and helpers such as lastStreamEnd() and
// follow() rely on them, so it has to come first in a test that uses those. Tests that need no
// running instance keep a local service and leave the three members empty.
class InstanceOpsTest : public StackTest {
 protected:
    // Starts the service and one running instance of weather; false when either fails.
    bool startWithInstance(devstack::ServiceSettings settings = {}) {
        service_ = startService(std::move(settings));
        if (!awaitServing(*service_) || !awaitReady()) {
            return false;
        }
        // A failed create is recorded but does not end the method. The result comes from
        // runningInstance(), which also stores the job and allocation IDs that the tests use
        // later.
        EXPECT_TRUE(create("weather"));
        return runningInstance("weather", job_, alloc_);
    }

    // The reason of the newest "Log stream ended" record; the service's output reaches the test
    // a little after the service wrote it, so callers poll.
    std::string lastStreamEnd() const {
        auto ended = consoleRecord(service_->Stdout(), "Log stream ended");
        // Before the first such record there is nothing to read, and the empty string equals none
        // of the awaited reasons, so a poll goes on.
        return ended.is_object() ? ended.value("reason", "") : "";
    }

    // Polls the service's API: slower than the rate limiter refills.
    static bool polled(const std::function<bool()>& pred) {
        return eventually(pred, std::chrono::milliseconds(250));
    }

    // Asks the service to start an instance of a hosted server; true when it answered 201.
    bool create(const std::string& server) {
        // ID and image are derived from the name: weather becomes s-weather with
        // ghcr.io/acme/weather:1.
        json body = {{"server_id", "s-" + server},
                     {"server_name", server},
                     {"is_trevask_instance", true},
                     {"config", {{"identifier", "ghcr.io/acme/" + server + ":1"}}}};
        auto created =
            client_.Post(Context::Background(), url("/v1/instances"), body.dump(), bearer());
        return created && created->status == 201;
    }

    Result<http::ClientResponse> get(const std::string& path) {
        return client_.Get(Context::Background(), url(path), bearer());
    }

    // The value of a metric series on /metrics, -1 when absent.
    double metric(const std::string& series) {
        auto page = client_.Get(Context::Background(), url("/metrics"));
        if (!page) {
            return -1;
        }
        for (const std::string& line : Split(page->body, "\n")) {
            // The space after the name keeps a longer name with the same beginning from matching.
            // For a line "x_total 3" and the series x_total the rest after the space is 3. A
            // series with labels must be given with them, written exactly as on the page.
            if (line.starts_with(series + " ")) {
                return std::stod(line.substr(series.size() + 1));
            }
        }
        return -1;
    }

    // Sends a followed log request on a raw connection; the answer's head must be a chunked 200.
    std::unique_ptr<RawSocket> follow(const std::string& query) {
        // A raw socket is used because the tests look at the chunk framing and drop the connection
        // in the middle of an answer, which an HTTP client would hide.
        auto s = std::make_unique<RawSocket>(port_);
        EXPECT_TRUE(s->Connected());
        // Only the connecting and the sending are checked here. The answer stays unread on the
        // returned socket, so the caller's first Read() gets the status line and headers together
        // with the first output.
        EXPECT_TRUE(s->Send("GET /v1/instances/" + job_ + "/logs?" + query +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            stack_->Token() + "\r\n\r\n"));
        return s;
    }

    std::unique_ptr<Process> service_;
    std::string job_;
    std::string alloc_;
};

TEST_F(InstanceOpsTest, RestartRestartsTheRunningAllocationInPlace) {
    ASSERT_TRUE(startWithInstance()) << service_->Stdout();
    // Counted before the restart, so the comparison at the end sees only an event that came after
    // it and not one from the launch.
    const size_t stopped_before = envelopes("execution.server.stopped");

    auto restarted = client_.Post(Context::Background(), url("/v1/instances/" + job_ + "/restart"),
                                  "", bearer());
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->status, 202) << restarted->body;
    EXPECT_EQ(json::parse(restarted->body),
              json({{"data", {{"status", "restarting"}}}, {"success", true}}));
    EXPECT_EQ(stack_->Nomad().Restarts(alloc_), 1);
    // Looks through the requests the local Nomad has received. The restart must go to the endpoint
    // of this allocation, since submitting the job again could bring up a new allocation instead
    // of restarting in place.
    bool posted = false;
    for (const auto& req : stack_->Nomad().Requests()) {
        posted = posted || (req.method == "POST" &&
                            req.target == "/v1/client/allocation/" + alloc_ + "/restart");
    }
    EXPECT_TRUE(posted);
    // The record reaches the test's pipe a little after the answer reached its socket.
    ASSERT_TRUE(awaitRecord(*service_, "Instance restarted")) << service_->Stdout();
    auto record = consoleRecord(service_->Stdout(), "Instance restarted");
    ASSERT_FALSE(record.is_null()) << service_->Stdout();
    EXPECT_EQ(record["job_id"], job_);
    EXPECT_EQ(record["allocation_id"], alloc_);
    EXPECT_EQ(metric("trevask_execution_instance_restarts_total"), 1);
    // The restarted tasks leave Consul's passing entries for a moment: the usual stopped event.
    EXPECT_TRUE(eventually([&] { return envelopes("execution.server.stopped") > stopped_before; }));

    // An unknown ID of the right shape and an ID that is no job of this service get the same 404,
    // so the answer does not tell whether a foreign job exists. An empty type means that the error
    // body is not looked at.
    const struct {
        std::string path;
        bool token;
        int status;
        std::string type;
    } cases[] = {
        {"/v1/instances/" + job_ + "/restart", false, 401, ""},
        {"/v1/instances/mcp-trevask-weather-zzzzzzzz/restart", true, 404, "not_found"},
        {"/v1/instances/nomad-system-job/restart", true, 404, "not_found"},
        {"/v1/instances/../restart", true, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto resp = client_.Post(Context::Background(), url(c.path), "",
                                 c.token ? bearer() : http::Headers{});
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status) << resp->body;
        if (!c.type.empty()) {
            EXPECT_EQ(json::parse(resp->body)["error"]["type"], c.type);
        }
    }
    // The count is still 1 from the successful call, so none of the requests in the table
    // restarted this allocation.
    EXPECT_EQ(stack_->Nomad().Restarts(alloc_), 1);
    terminate(*service_);
}

TEST_F(InstanceOpsTest, RestartWithoutARunningAllocationIsAConflict) {
    // The plan goes by the prefix of the job ID, which here covers the jobs of the server named
    // pending. It must be set before the create, so that the allocation never gets to run.
    stack_->Nomad().SetPlan("mcp-trevask-pending-",
                            {.outcome = sim::AllocationPlan::Outcome::kStayPending});
    // startWithInstance() would wait for a running instance, which this plan rules out, so the
    // test starts the service itself.
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service) && awaitReady());
    ASSERT_TRUE(create("pending"));
    // The create can be answered before the job is in Nomad, and the request below takes the first
    // element of jobsOf(), which must exist by then.
    ASSERT_TRUE(eventually([&] { return !jobsOf("pending").empty(); }));
    auto resp =
        client_.Post(Context::Background(),
                     url("/v1/instances/" + jobsOf("pending")[0] + "/restart"), "", bearer());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 409) << resp->body;
    EXPECT_EQ(json::parse(resp->body)["error"]["type"], "conflict");
    terminate(*service);
}

TEST_F(InstanceOpsTest, LogsAnswerTheTailOfTheChosenStream) {
    ASSERT_TRUE(startWithInstance()) << service_->Stdout();
    std::string out;
    // 150 lines are more than the tail used when none is asked for, so the first case can tell the
    // default from the whole log.
    for (int i = 1; i <= 150; i++) {
        out += "line " + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(stack_->Nomad().AppendLog(alloc_, "server", "stdout", out));
    ASSERT_TRUE(stack_->Nomad().AppendLog(alloc_, "server", "stderr", "oops\nfailed\n"));

    // The instance wrote one line when it started.
    auto alloc = stack_->Nomad().Allocation(alloc_);
    ASSERT_TRUE(alloc);
    const json& network = (*alloc)["Resources"]["Networks"][0];
    // The start-up line contains the address and port that Nomad gave the allocation. The port is
    // dynamic, so the expected text has to be put together from the allocation itself.
    const std::string host_port = network["IP"].get<std::string>() + ":" +
                                  std::to_string(network["DynamicPorts"][0]["Value"].get<int>());
    // Both ends are included: lines(148, 150) gives three lines, and lines(51, 150) gives the last
    // 100 of 150.
    auto lines = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; i++) {
            s += "line " + std::to_string(i) + "\n";
        }
        return s;
    };
    const std::string base = "/v1/instances/" + job_ + "/logs";
    const struct {
        std::string query;
        int status;
        std::string body;  // the whole text, or the error type
    } cases[] = {
        {"", 200, lines(51, 150)},
        {"?tail=3", 200, lines(148, 150)},
        {"?tail=0", 200, ""},
        {"?tail=150", 200, lines(1, 150)},
        {"?tail=100000", 200, "MCP server listening on " + host_port + "\n" + lines(1, 150)},
        {"?type=stderr&tail=1", 200, "failed\n"},
        {"?type=stderr&task=server", 200, "oops\nfailed\n"},
        {"?follow=false&tail=1", 200, lines(150, 150)},
        {"?type=journal", 400, "validation_error"},
        {"?tail=-1", 400, "validation_error"},
        {"?tail=ten", 400, "validation_error"},
        {"?follow=yes", 400, "validation_error"},
        {"?task=sidecar", 404, "not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto resp = get(base + c.query);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status) << resp->body;
        // The table's last column changes meaning here: on success it is the exact text of the
        // log, otherwise it is the error type within the JSON.
        if (c.status == 200) {
            EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(resp->body, c.body);
        } else {
            EXPECT_EQ(json::parse(resp->body)["error"]["type"], c.body) << resp->body;
        }
    }
    for (const std::string path : {"/v1/instances/mcp-trevask-weather-zzzzzzzz/logs",
                                   "/v1/instances/nomad-system-job/logs"}) {
        auto resp = get(path);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 404) << path;
    }
    // The job exists and the path is valid, so the missing token is the one reason left for a
    // refusal.
    auto anonymous = client_.Get(Context::Background(), url(base));
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
    terminate(*service_);
}

TEST_F(InstanceOpsTest, FollowStreamsNewLinesUntilTheClientGoes) {
    ASSERT_TRUE(startWithInstance()) << service_->Stdout();
    ASSERT_TRUE(stack_->Nomad().AppendLog(alloc_, "server", "stdout", "old 1\nold 2\n"));

    auto s = follow("follow=true&tail=1");
    // Reading stops at the last old line. Headers come before the body on the socket, so this text
    // holds the whole head and the first output, and the checks below need no further read.
    std::string got = s->Read(kLimit, "old 2\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(got.find("old 1"), std::string::npos) << got;
    // Lines appended from here on must arrive through the open stream and not through the initial
    // tail, so the test waits until Nomad has its follower.
    ASSERT_TRUE(eventually([&] { return stack_->Nomad().LogFollowers(alloc_) == 1; }));
    EXPECT_EQ(metric("trevask_execution_log_streams_active"), 1);

    // Lines written while the client reads arrive as they are written.
    for (int i = 1; i <= 3; i++) {
        std::string line = "new " + std::to_string(i) + "\n";
        ASSERT_TRUE(stack_->Nomad().AppendLog(alloc_, "server", "stdout", line));
        // Each line is read back before the next one is written. An answer that was held back
        // until more output came would run into the limit here.
        EXPECT_NE(s->Read(kLimit, line).find(line), std::string::npos) << line;
    }
    // A line of the other stream is not part of this one.
    ASSERT_TRUE(stack_->Nomad().AppendLog(alloc_, "server", "stderr", "elsewhere\n"));
    // Written after the stderr line, so it marks where the read can stop: a stderr line mixed into
    // this stream would have turned up by then.
    ASSERT_TRUE(stack_->Nomad().AppendLog(alloc_, "server", "stdout", "new 4\n"));
    EXPECT_EQ(s->Read(kLimit, "new 4\n").find("elsewhere"), std::string::npos);

    // The client goes away: Nomad's stream is closed too.
    s.reset();
    EXPECT_TRUE(eventually([&] { return stack_->Nomad().LogFollowers(alloc_) == 0; }));
    // The gauge is read through the service's API, so it uses the slower poll, whereas the
    // follower count above comes straight from the local Nomad.
    EXPECT_TRUE(polled([&] { return metric("trevask_execution_log_streams_active") == 0; }));
    EXPECT_TRUE(eventually([&] { return lastStreamEnd() == "client gone"; })) << service_->Stdout();
    terminate(*service_);
}

TEST_F(InstanceOpsTest, FollowEndsWhenTheAllocationStopsOrTheLimitPasses) {
    // Three seconds apply to both streams of this test. The first one is left to run into the
    // limit. The second must see its allocation stop sooner, or the limit would end it with
    // another reason.
    ASSERT_TRUE(startWithInstance({.logs_max_duration = "3s"})) << service_->Stdout();

    // The limit: the answer ends on its own, with the last chunk.
    auto limited = follow("follow=true");
    std::string got = limited->Read(kLimit, "0\r\n\r\n");
    // A chunked answer ends with a chunk of length zero, written as 0 and two line breaks. A
    // connection that was merely cut would lack it, so this shows an orderly end.
    EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got;
    // The first follower must be gone before the second request, otherwise the count of 1 awaited
    // below could still be the old stream.
    EXPECT_TRUE(eventually([&] { return stack_->Nomad().LogFollowers(alloc_) == 0; }));

    // The allocation stops: the answer ends with the last chunk after the last output.
    auto s = follow("follow=true");
    ASSERT_TRUE(eventually([&] { return stack_->Nomad().LogFollowers(alloc_) == 1; }));
    ASSERT_TRUE(stack_->Nomad().AppendLog(alloc_, "server", "stdout", "shutting down\n"));
    // The output is read before the status changes, so the read after it can look for the closing
    // chunk alone.
    EXPECT_NE(s->Read(kLimit, "shutting down\n").find("shutting down\n"), std::string::npos);
    ASSERT_TRUE(stack_->Nomad().SetAllocationStatus(alloc_, "complete"));
    got = s->Read(kLimit, "0\r\n\r\n");
    EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got;
    EXPECT_TRUE(polled([&] { return metric("trevask_execution_log_streams_active") == 0; }));
    // The first stream has left a record as well. lastStreamEnd() takes the newest one, so this
    // waits until the second stream has logged its own reason.
    EXPECT_TRUE(eventually([&] { return lastStreamEnd() == "allocation stopped"; }))
        << service_->Stdout();

    // Once stopped, the newest allocation still has its log.
    auto resp = get("/v1/instances/" + job_ + "/logs?tail=1");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "shutting down\n");
    terminate(*service_);
}

// A Nomad that answers its leader but fails every other call.
std::shared_ptr<http::Router> failingNomad() {
    // The leader call is answered so that Nomad looks reachable, while the calls that do the work
    // fail with 500. This differs from a Nomad that is down, where connecting would already fail.
    auto r = std::make_shared<http::Router>();
    r->SetMode(http::Mode::kRelease);
    auto answer = [](http::RequestContext& c) {
        if (c.Path() == "/v1/status/leader") {
            // The body is a JSON string, so the quotes belong to it.
            c.Data(200, "application/json", "\"127.0.0.1:4647\"");
            return;
        }
        c.String(500, "rpc error: no cluster leader");
    };
    // The router takes one method per registration, so the same handler is added for each of the
    // four under one wildcard path.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        r->Handle(method, "/v1/*any", {answer});
    }
    return r;
}

TEST_F(InstanceOpsTest, NomadFailuresAnswerServiceUnavailable) {
    // Declared before the service so that it is destroyed after it, and the service has a Nomad to
    // talk to until it ends.
    TestHTTPServer nomad(failingNomad());
    auto service = startService({.nomad_address = nomad.URL()});
    ASSERT_TRUE(awaitServing(*service));
    // The ID has the shape of a real one, so the service has to ask Nomad about it. The failed
    // lookup must give 503 and not 404, since an outage does not prove that the instance is gone.
    const std::string job = "mcp-trevask-weather-k3x7qv2a";
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/logs"}, {"POST", "/restart"}}) {
        SCOPED_TRACE(path);
        auto resp = client_.Do(Context::Background(), {.method = method,
                                                       .url = url("/v1/instances/" + job + path),
                                                       .headers = bearer(),
                                                       .body = {}});
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 503) << resp->body;
        EXPECT_EQ(json::parse(resp->body)["error"]["type"], "service_unavailable");
    }
    terminate(*service);
}

}  // namespace
}  // namespace trevask::testing

namespace trevask::testing {
namespace {

// Adds two readers for the state of job_, one for the single-instance answer and one for the admin
// health view. The tests use them to watch how probe results reach both places, and change the MCP
// server's behaviour through SetHealth() on the local Nomad.
class MCPHealthTest : public InstanceOpsTest {
 protected:
    // Gives the data object of the answer, or a null JSON value when the call failed or was not a
    // 200.
    json instanceData() {
        auto resp = get("/v1/instances/" + job_);
        return resp && resp->status == 200 ? json::parse(resp->body)["data"] : json();
    }
    // Null also when the view has no entry for job_ yet. Calling contains() on null gives false,
    // so a poll for the mcp field keeps waiting.
    json healthEntry() {
        auto resp = get("/v1/admin/instances/health");
        if (!resp || resp->status != 200) {
            return json();
        }
        const json doc = json::parse(resp->body);
        for (const json& entry : doc["data"]["instances"]) {
            if (entry["instance_id"] == job_) {
                return entry;
            }
        }
        return json();
    }
};

TEST_F(MCPHealthTest, ProbeResultsShowInInspectAndTheHealthView) {
    ASSERT_TRUE(startWithInstance()) << service_->Stdout();
    // The expected result has no checked_at, because that time differs in each run. The test
    // checks it for being present and then erases it before comparing.
    const json want = {{"capabilities", {"logging", "tools"}},
                       {"protocol_version", "2025-06-18"},
                       {"server_info", {{"name", "sim-mcp"}, {"version", "1.2.3"}}},
                       {"tools_count", 2}};
    json mcp;
    // An instance can be running before its first probe is done, so the mcp field may be missing
    // at first.
    ASSERT_TRUE(polled([&] {
        mcp = instanceData().value("mcp", json());
        return !mcp.is_null();
    })) << service_->Stdout();
    EXPECT_FALSE(mcp.contains("error")) << mcp.dump();
    EXPECT_FALSE(mcp.value("checked_at", "").empty());
    mcp.erase("checked_at");
    EXPECT_EQ(mcp, want);

    json entry = healthEntry();
    ASSERT_TRUE(entry.contains("mcp")) << entry.dump();
    entry["mcp"].erase("checked_at");
    EXPECT_EQ(entry["mcp"], want);
    EXPECT_EQ(entry["health_status"], "healthy");

    auto calls = stack_->Nomad().MCPCalls(alloc_);
    // More probes may have run by now, so the number is a lower bound and only the first four
    // calls are compared. They are one complete probe: the handshake, the notification that
    // completes it, the tool list, and the DELETE that closes the session.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                        "DELETE"}));
    EXPECT_GE(metric("trevask_execution_mcp_probes_total{result=\"success\"}"), 1);
    terminate(*service_);
}

TEST_F(MCPHealthTest, RequiredMCPThatKeepsFailingMakesTheInstanceUnhealthy) {
    // The short interval and timeout let several probes fail within the test's waiting time. With
    // require_mcp the probe result counts towards health_status and is not just shown.
    ASSERT_TRUE(startWithInstance(
        {.mcp_probe_interval = "200ms", .mcp_timeout = "500ms", .require_mcp = true}))
        << service_->Stdout();
    // A healthy state is confirmed first, so the later change can be put down to the new MCP
    // answer and not to a slow start.
    ASSERT_TRUE(polled([&] { return healthEntry().contains("mcp"); }));
    EXPECT_EQ(healthEntry()["health_status"], "healthy");

    stack_->Nomad().SetHealth(alloc_, {.mcp = sim::MCPAnswer::kInitializeError});
    json entry;
    ASSERT_TRUE(polled([&] {
        entry = healthEntry();
        return entry.value("health_status", "") == "unhealthy";
    })) << entry.dump();
    EXPECT_NE(entry["mcp"].value("error", "").find("initialize answered error -32602"),
              std::string::npos)
        << entry.dump();
    // A single failed probe must not tip the status. By the time the view says unhealthy, at least
    // three failures have been counted.
    EXPECT_GE(metric("trevask_execution_mcp_probes_total{result=\"initialize_failure\"}"), 3);

    // The same allocation answers properly again, and the status has to recover without a restart.
    stack_->Nomad().SetHealth(alloc_, {.mcp = sim::MCPAnswer::kJSON});
    EXPECT_TRUE(polled([&] { return healthEntry().value("health_status", "") == "healthy"; }));
    terminate(*service_);
}

TEST_F(MCPHealthTest, RequiredMCPHoldsTheLaunchUntilInitializeSucceeds) {
    // Set before the create, because the plan shapes the allocation as it is made: it becomes
    // running after 200 ms, and its MCP server never answers.
    stack_->Nomad().SetPlan("mcp-trevask-weather-", {.pending_for = std::chrono::milliseconds(200),
                                                     .health = {.mcp = sim::MCPAnswer::kSilent}});
    auto service = startService({.mcp_timeout = "300ms", .require_mcp = true});
    ASSERT_TRUE(awaitServing(*service) && awaitReady());
    ASSERT_TRUE(create("weather"));
    std::string alloc;
    ASSERT_TRUE(eventually([&] {
        // Right after the create there may be neither a job nor an allocation, so both lists are
        // checked for being empty. Two MCP calls are awaited because the second shows that the
        // launch tried again after the silent first one.
        auto jobs = jobsOf("weather");
        if (jobs.empty()) {
            return false;
        }
        auto allocs = stack_->Nomad().AllocationIDs(jobs[0]);
        alloc = allocs.empty() ? "" : allocs[0];
        return !alloc.empty() && stack_->Nomad().MCPCalls(alloc).size() >= 2;
    }));
    // Its health answers, but its MCP server does not: the launch still waits.
    EXPECT_GT(stack_->Nomad().HealthRequests(alloc), 0);
    // The plain health endpoint has been asked by now, so the missing success record is due to MCP
    // alone.
    EXPECT_EQ(countRecords(service->Stdout(), "nomad job started successfully"), 0u);

    // Only the behaviour of the running allocation changes, so the launch that has been waiting
    // must notice it by itself and finish.
    stack_->Nomad().SetHealth(alloc, {.mcp = sim::MCPAnswer::kJSON});
    EXPECT_TRUE(awaitRecord(*service, "nomad job started successfully")) << service->Stdout();
    terminate(*service);
}

}  // namespace
}  // namespace trevask::testing
