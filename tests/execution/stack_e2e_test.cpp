// Runs the built trevask-execution binary against the local stand-ins of the platform: a real
// Redis and the simulators of Nomad, Consul, Vault, the identity provider and the registry.
#include "tests/execution/stack_fixture.hpp"
#include "tests/support/otlp_collector.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = kStackLimit;

// Follows one process through its whole life: start-up records in order, a refused and an accepted
// request, a launched instance and a stop with status 0.
TEST_F(StackTest, ServesTheAPIAndShutsDownCleanly) {
    auto service = startService({});
    // Printing both output streams here shows why the process ended early, if it did.
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout() << service->Stderr();

    // The start-up order: Vault, the registry service, Redis, then the components.
    std::string out = service->Stdout();
    // Only the relative order is checked, so other records may appear between these.
    const char* order[] = {"Vault client initialized",
                           "Auth provider initialized successfully",
                           "Telemetry initialized successfully",
                           "Consul client initialized",
                           "Nomad job initialized",
                           "Execution service initialized",
                           "HTTP server initialized",
                           "Starting execution server"};
    size_t last = 0;
    for (const char* msg : order) {
        // Console records separate their columns with tabs. Searching for the tab as well finds
        // the message where its column begins, not the same words inside a field.
        size_t at = out.find(std::string("\t") + msg);
        EXPECT_NE(at, std::string::npos) << msg;
        EXPECT_GE(at, last) << msg;
        last = at;
    }

    // Serving comes before ready: the port can answer while dependencies or subscriptions are
    // still being settled, so requests that rely on them wait for this.
    ASSERT_TRUE(awaitReady());

    auto unauthorized = client_.Get(Context::Background(), url("/v1/instances"));
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->status, 401);

    // The 201 does not promise a running instance, so the list is polled afterwards.
    auto created = client_.Post(Context::Background(), url("/v1/instances"),
                                R"({"server_id": "s-1", "server_name": "weather",
                                    "is_trevask_instance": true,
                                    "config": {"identifier": "ghcr.io/acme/weather:1"}})",
                                bearer());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201) << created->body;

    nlohmann::json listed;
    // Polls for at most about 30 seconds, 300 rounds of 100 ms. Running out of rounds is not
    // reported here; the checks after the loop fail and show the last list.
    for (int i = 0; i < 300; i++) {
        auto list = client_.Get(Context::Background(), url("/v1/instances"), bearer());
        ASSERT_TRUE(list);
        listed = nlohmann::json::parse(list->body);
        if (!listed["data"].empty() && listed["data"][0]["status"] == "running") {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"][0]["server_name"], "weather");
    EXPECT_EQ(listed["data"][0]["status"], "running");

    ASSERT_TRUE(service->Signal(SIGTERM));
    auto status = service->Wait(kLimit);
    ASSERT_TRUE(status);
    // A clean stop needs both the exit status and the final record, which is checked next.
    EXPECT_TRUE(status->Exited(0)) << service->Stdout();
    EXPECT_FALSE(
        consoleRecord(service->Stdout(), "Execution application shut down successfully").is_null());
}

TEST_F(StackTest, ATakenPortEndsTheProcessAfterStarting) {
    TestHTTPServer squatter(std::make_shared<http::Router>());
    // The fixture starts the service on port_, so pointing it at the squatter's port forces the
    // clash.
    port_ = squatter.Port();
    std::string out = failedStart({});
    // The clash shows up only when the server tries to listen, after all components were set up,
    // so the starting record must come first.
    EXPECT_LT(out.find("\tStarting execution server"), out.find("\tExecution server failed"));
    auto failed = consoleRecord(out, "Execution server failed");
    ASSERT_FALSE(failed.is_null()) << out;
    EXPECT_NE(failed["error"].get<std::string>().find("already in use"), std::string::npos)
        << failed.dump();
}

// Each case points one dependency at a local port where nothing answers and cuts the readiness
// budget to one second, so the start gives up quickly instead of using the normal budget.
TEST_F(StackTest, DependenciesThatNeverAnswerEndTheStartWithTheirRecord) {
    const struct {
        std::string name;
        devstack::ServiceSettings settings;
        std::string message;
        std::string error_prefix;
    } cases[] = {
        {"nomad",
         {.nomad_address = "http://127.0.0.1:1", .readiness_budget = "1s"},
         "nomad cluster not available",
         "Nomad not available after 1"},
        {"consul",
         {.consul_address = "127.0.0.1:1", .readiness_budget = "1s"},
         "consul cluster not available",
         "Consul not available after 1"},
        {"registry",
         {.registry_url = "http://127.0.0.1:1", .readiness_budget = "1s"},
         "failed to initialize services",
         "registry service not available: registry service not available after 1"},
    };
    // The expected errors stop after "after 1", which leaves the way the elapsed time is written
    // open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = failedStart(c.settings);
        auto record = consoleRecord(out, c.message);
        ASSERT_FALSE(record.is_null()) << out;
        EXPECT_TRUE(record["error"].get<std::string>().starts_with(c.error_prefix))
            << record.dump();
        if (c.name == "consul") {
            // Nomad was waited for first and answered.
            EXPECT_TRUE(consoleRecord(out, "nomad cluster not available").is_null());
        }
    }
}

TEST_F(StackTest, ReadyNamesTheDependencyThatIsDown) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    ASSERT_TRUE(awaitReady()) << service->Stdout();
    // Every check also sets the ready gauge; the replica checks on its own too.
    auto gauge = [&] {
        // Gives an empty text when the page cannot be fetched, so the searches below fail with a
        // readable message instead of reading a missing result.
        auto page = client_.Get(Context::Background(), url("/metrics"));
        return page ? page->body : "";
    };
    // The line breaks on both sides pin a whole sample line: the name cannot match inside a HELP
    // or TYPE line, nor the value 1 as the beginning of a longer number.
    EXPECT_NE(gauge().find("\ntrevask_execution_ready 1\n"), std::string::npos) << gauge();
    // Redis goes down only after the service was ready, so the change from 1 to 0 comes from a
    // check made at run time, not from start-up.
    ASSERT_TRUE(stack_->Redis().Stop());
    auto ready = client_.Get(Context::Background(), url("/ready"));
    ASSERT_TRUE(ready);
    // The process keeps running and answering; it only reports that it should get no traffic.
    EXPECT_EQ(ready->status, 503) << ready->body;
    auto body = nlohmann::json::parse(ready->body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["error"]["type"], "service_unavailable");
    // Names the failed dependency alone, while the details still list the healthy ones with ok.
    EXPECT_EQ(body["error"]["message"], "Dependencies not ready: redis");
    EXPECT_EQ(body["error"]["details"]["checks"]["nomad"], "ok");
    EXPECT_EQ(body["error"]["details"]["checks"]["consul"], "ok");
    EXPECT_NE(gauge().find("\ntrevask_execution_ready 0\n"), std::string::npos) << gauge();
    service->Signal(SIGTERM);
    EXPECT_TRUE(service->Wait(kLimit));
}

TEST_F(StackTest, RequestSpansReachTheCollector) {
    OTLPCollector collector;
    auto service = startService({.tracing = true, .otlp_endpoint = collector.Endpoint()});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    http::Headers headers = bearer();
    // A W3C trace context: version 00, the caller's trace ID, the caller's span ID and flag 01,
    // which marks the trace as sampled.
    headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    auto list = client_.Get(Context::Background(), url("/v1/instances"), headers);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    // Shutting down flushes the batch.
    service->Signal(SIGTERM);
    // Wait for the exit before reading the collector, since the last spans are sent during
    // shutdown.
    ASSERT_TRUE(service->Wait(kLimit));
    auto exports = collector.Await(1, 10s);
    ASSERT_FALSE(exports.empty()) << service->Stdout();
    bool found = false;
    for (const auto& request : exports) {
        for (const auto& rs : request.resource_spans()) {
            std::string service_name;
            for (const auto& attr : rs.resource().attributes()) {
                if (attr.key() == "service.name") {
                    service_name = attr.value().string_value();
                }
            }
            // Checked on every exported resource, while the request's own span only has to turn up
            // once among all the others.
            EXPECT_EQ(service_name, "execution");
            for (const auto& scope : rs.scope_spans()) {
                for (const auto& span : scope.spans()) {
                    if (span.name() == "GET /v1/instances") {
                        found = true;
                        // Trace IDs travel as raw bytes. 0x4b is the first byte of the ID in the
                        // header, 4bf92f35..., so the span joined the caller's trace instead of
                        // opening a new one.
                        EXPECT_EQ(static_cast<unsigned char>(span.trace_id()[0]), 0x4b);
                        // A root span has no parent ID; eight bytes here mean that a parent was
                        // recorded.
                        EXPECT_EQ(span.parent_span_id().size(), 8u);
                    }
                }
            }
        }
    }
    EXPECT_TRUE(found);
}

// A failed subscription must not end the process. It serves, reports itself not ready, and tries
// again until the stream can be used.
TEST_F(StackTest, SubscribingIsRetriedUntilItSucceedsAndReadySaysSo) {
    // A key of the wrong type where the deletion stream belongs: subscribing to it fails.
    ASSERT_TRUE(stack_->Redis().Cli({"SET", "registry.server.deleted", "not a stream"}));
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    // Waiting for this record makes sure a first attempt has failed before /ready is asked.
    ASSERT_TRUE(awaitRecord(*service, "Failed to subscribe to event")) << service->Stdout();
    auto ready = client_.Get(Context::Background(), url("/ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503) << ready->body;
    auto body = nlohmann::json::parse(ready->body);
    EXPECT_EQ(body["error"]["message"], "Dependencies not ready: subscriptions");
    // Redis itself answers, so the fault is reported under subscriptions and names the stream.
    EXPECT_EQ(body["error"]["details"]["checks"]["redis"], "ok");
    EXPECT_EQ(body["error"]["details"]["checks"]["subscriptions"],
              "not subscribed to registry.server.deleted");

    // With the wrongly typed key gone, a later attempt succeeds without a restart.
    ASSERT_TRUE(stack_->Redis().Cli({"DEL", "registry.server.deleted"}));
    ASSERT_TRUE(awaitReady()) << service->Stdout();
    // Now deletions are handled: a remote server's stop is announced.
    publish("registry.server.deleted", {{"server_id", "s-9"}, {"server_name", "remote"}});
    // Handling is asynchronous, so the count is polled. Exactly one announcement is expected for
    // the one deletion.
    EXPECT_TRUE(eventually([&] { return envelopes("execution.server.stopped") == 1; }));
    terminate(*service);
}

// A handler that has begun must run to its end on SIGTERM. Cutting a redeploy short after the old
// job was stopped would leave the server with no job at all.
TEST_F(StackTest, SigtermDuringAHandlerLetsItFinishAndAcknowledge) {
    auto service = startService({});
    ASSERT_TRUE(awaitReady()) << service->Stdout();
    // Kept in a variable because the second event is the same server with a new image and the
    // redeploy flag.
    nlohmann::ordered_json server = {
        {"server_id", "s-maps"},       {"server_name", "maps"},
        {"is_trevask_instance", true}, {"config", {{"identifier", "ghcr.io/acme/maps:1"}}},
        {"approved_by", "alice"},      {"approved_at", "2024-05-01T10:00:00Z"}};
    publish("registry.server.updated", server);
    // The first job must be up before the redeploy is published, or there would be nothing to
    // replace and no first ID to compare with.
    ASSERT_TRUE(awaitRecord(*service, "nomad job started successfully")) << service->Stdout();
    auto first = jobsOf("maps");
    ASSERT_EQ(first.size(), 1u);

    // A redeploy stops the job, pauses two seconds and launches anew: stop in the pause.
    server["redeploy"] = true;
    server["config"]["identifier"] = "ghcr.io/acme/maps:2";
    publish("registry.server.updated", server);
    // This record shows the handler has started, which makes the signal below arrive during its
    // work and not before it.
    ASSERT_TRUE(awaitRecord(*service, "Handling server redeploy request")) << service->Stdout();
    terminate(*service);

    EXPECT_FALSE(consoleRecord(service->Stdout(), "Server redeployed successfully").is_null())
        << service->Stdout();
    // No entry is left unacknowledged, so the next process will not be handed the same redeploy
    // again.
    EXPECT_EQ(pending("registry.server.updated"), "0");
    auto jobs = jobsOf("maps");
    ASSERT_EQ(jobs.size(), 1u) << "the new job stays for the next process" << service->Stdout();
    // A different job ID proves that the new launch took place; the old job merely surviving would
    // also give a count of one.
    EXPECT_NE(jobs[0], first[0]);
}

// Counterpart of the redeploy case: here the launch cannot finish within the shutdown, so the wait
// is given up but the submitted job is kept.
TEST_F(StackTest, SigtermDuringALaunchLeavesTheJobForTheNextProcess) {
    // Placement stays pending for five minutes, far longer than the test needs, so the launch is
    // sure to be waiting when the signal comes.
    stack_->Nomad().SetDefaultPlan({.pending_for = std::chrono::minutes(5)});
    auto service = startService({});
    ASSERT_TRUE(awaitReady()) << service->Stdout();
    publish("registry.server.updated", {{"server_id", "s-slow"},
                                        {"server_name", "slowpoke"},
                                        {"is_trevask_instance", true},
                                        {"config", {{"identifier", "ghcr.io/acme/slow:1"}}},
                                        {"approved_by", "alice"},
                                        {"approved_at", "2024-05-01T10:00:00Z"}});
    ASSERT_TRUE(awaitRecord(*service, "Submitting job to Nomad")) << service->Stdout();
    // The record is written around the submission, so the job's presence in Nomad is awaited as
    // well. Only then does the final count tell a kept job from one that was never submitted.
    ASSERT_TRUE(eventually([&] { return jobsOf("slowpoke").size() == 1; }));
    terminate(*service);

    EXPECT_EQ(jobsOf("slowpoke").size(), 1u) << "purged because of shutdown";
    // The event counts as handled although its launch was interrupted, because the job left behind
    // carries the work on.
    EXPECT_EQ(pending("registry.server.updated"), "0");
    EXPECT_FALSE(
        consoleRecord(service->Stdout(), "Instance launch interrupted by shutdown").is_null())
        << service->Stdout();
    // An interruption by shutdown is recorded as such and must not also appear as a failed start.
    EXPECT_TRUE(consoleRecord(service->Stdout(), "Failed to start instance").is_null());
}

// An aborted scan knows nothing about the services it did not read, so it must not conclude that
// one of them has stopped.
TEST_F(StackTest, SigtermDuringAConsulScanPublishesNoFalseStop) {
    // Registered before the service starts, with a passing check, so the first scan already knows
    // this server and a later stop could be announced for it.
    stack_->Consul().RegisterService({.id = "svc-notes",
                                      .name = "mcp-notes",
                                      .tags = {"trevask-mcp-server"},
                                      .meta = {{"server_name", "notes"}, {"server_id", "s-notes"}},
                                      .port = 31001,
                                      .checks = {{.name = "http", .status = "passing"}}});
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    ASSERT_TRUE(awaitRecord(*service, "Started aggregation window for server"))
        << service->Stdout();

    // The next scan hangs in the read of the service whose check changed; the signal arrives
    // in the middle of it.
    stack_->Consul().SetHealthDelay(std::chrono::minutes(5));
    // Counts the health reads Consul has received so far, which is how the test notices that a
    // scan has reached the delayed call.
    auto health_reads = [&] {
        size_t n = 0;
        for (const auto& r : stack_->Consul().Requests()) {
            n += r.target.starts_with("/v1/health/service/") ? 1 : 0;
        }
        return n;
    };
    // Taken before the status changes; an increase afterwards must come from a new read and not
    // from the first scan.
    const size_t before = health_reads();
    // The changed check gives the service a reason to read this server's health again.
    stack_->Consul().SetCheckStatus("svc-notes", "warning");
    ASSERT_TRUE(eventually([&] { return health_reads() > before; }));
    terminate(*service);

    // Checked after the process has ended, when no late event can follow. The output is searched
    // as well, for a stop that was logged but not delivered.
    EXPECT_EQ(envelopes("execution.server.stopped"), 0u);
    EXPECT_EQ(service->Stdout().find("server stopped event"), std::string::npos)
        << service->Stdout();
}

}  // namespace
}  // namespace trevask::testing

namespace trevask::testing {
namespace {

// If open requests outlast the grace period, the shutdown is incomplete and the exit status has to
// say so.
TEST_F(StackTest, RequestsOutlastingTheGracePeriodEndWithStatusOne) {
    // The short grace period lets the deadline pass quickly while the request is held.
    auto service = startService({.shutdown_grace = "300ms"});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    // The service has not seen the signing key yet: the request waits on the held key set.
    stack_->IDP().Hold();
    // The call blocks until the service answers or goes away, so it needs its own thread. Its
    // result is dropped because the process is expected to end underneath it.
    std::thread request(
        [&] { (void)client_.Get(Context::Background(), url("/v1/instances"), bearer()); });
    // Once the key set is being downloaded, the request is known to be inside the service. A
    // signal sent earlier could find nothing to wait for and end cleanly.
    ASSERT_TRUE(stack_->IDP().WaitForDownloads(1));
    service->Signal(SIGTERM);
    auto status = service->Wait(kLimit);
    stack_->IDP().Release();
    request.join();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(1)) << service->Stdout();
    auto stopping = consoleRecord(service->Stdout(), "Error stopping execution server");
    ASSERT_FALSE(stopping.is_null()) << service->Stdout();
    // The text of an expired deadline: the stop gave up on time, not because of another failure.
    EXPECT_EQ(stopping["error"], "context deadline exceeded");
    EXPECT_FALSE(
        consoleRecord(service->Stdout(), "Error during execution application shutdown").is_null());
    // The success record must be absent, so a log reader never sees both outcomes for one
    // shutdown.
    EXPECT_TRUE(
        consoleRecord(service->Stdout(), "Execution application shut down successfully").is_null());
}

}  // namespace
}  // namespace trevask::testing
