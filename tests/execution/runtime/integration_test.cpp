// The execution service against the Nomad and Consul simulators and a real Redis: registry
// events in, jobs in the simulator, server events out, read back from the streams.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/http/client.hpp"
#include "common/messaging/message_bus.hpp"
#include "common/messaging/redis.hpp"
#include "common/middleware/auth.hpp"
#include "execution/adapters/nomad.hpp"
#include "execution/handler/handler.hpp"
#include "execution/runtime/runtime.hpp"
#include "tests/execution/runtime/peers.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/sim/nomad_sim.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_server.hpp"

namespace trevask::execution::runtime {
namespace {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

using namespace std::chrono_literals;

// The production window; the scheduler follows the test's clock.
constexpr Duration kWindow = 30s;

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The runtime lives in the test's process and talks to a real Redis and to simulated Nomad and
// Consul. Two kinds of time are at work: the scheduler follows clock_, which stands still until a
// test advances it, while polling, retries and Eventually run in real time. A test therefore first
// waits until something has been scheduled, and then moves the clock.
class ExecutionIntegrationTest : public ::testing::Test {
 protected:
    // Builds from the outside in: Redis, the bus, the configuration, the Consul client, the
    // container manager and then the runtime that uses them all. A failed ASSERT leaves SetUp at
    // once, so later members may stay null.
    void SetUp() override {
        auto redis = trevask::testing::RedisServer::Start({.tls = false, .persistence = false});
        ASSERT_TRUE(redis) << redis.error().Text();
        redis_ = std::move(*redis);
        // The publisher's own retries as in production: about 3.5 s before a publish fails.
        messaging::Timings timings = trevask::testing::FastTimings();
        // Replaces just the retry policy of the fast timings; the outage test depends on a publish
        // that gives up after a bounded time.
        timings.Retry = messaging::DefaultRetryPolicy();
        auto bus = messaging::NewMessageBus(Context::Background(), logger::NewNop(),
                                            redis_->Config(), timings);
        ASSERT_TRUE(bus) << bus.error().Text();
        bus_ = *bus;

        // Jobs stay pending for a moment by default, so launches pass through the waiting state
        // and are not running at once.
        nomad_.SetDefaultPlan({.pending_for = 100ms});

        auto cfg = std::make_shared<Config>();
        cfg->Nomad.Address = nomad_.URL();
        cfg->Nomad.Datacenter = "dc1";
        cfg->Nomad.StartupTimeout = 10s;
        cfg->Nomad.ImagePullTimeout = "5m";
        cfg->Nomad.CPU = 100;
        cfg->Nomad.Memory = 128;
        // The deployed job template itself is used, so a change to it that breaks launching shows
        // up in these tests.
        cfg->Nomad.JobTemplate = readFile(TREVASK_SOURCE_DIR "/deploy/nomad/mcp-server.nomad.tmpl");
        cfg->Consul.Address = consul_.Address();
        cfg->Consul.MonitorInterval = 1s;
        // Longer than the clock ever moves here: the tests call the cleanup themselves.
        cfg->CleanupInterval = 24h;
        cfg->Health = DefaultHealth();
        config_ = cfg;

        auto consul_client = consul::Client::New({.Address = consul_.Address()});
        ASSERT_TRUE(consul_client);
        consul_client_ = std::move(*consul_client);
        // The container manager logs to a capture of its own, where launch() finds the finished
        // launches. Its polling steps are cut to 50 ms because they run in real time.
        auto container =
            adapters::NewNomadJob(trevask::testing::CaptureLogger(launcher_log_), cfg->Nomad,
                                  {.allocation_poll_interval = 50ms,
                                   .health_retry_interval = 50ms,
                                   .health_request_timeout = 1s,
                                   .launch_ready_timeout = 5s,
                                   .endpoint_ready_timeout = 2s});
        ASSERT_TRUE(container) << container.error().Text();
        container_ = *container;

        RuntimeSettings settings;
        // The window keeps its full 30 s, as moving the clock costs nothing; the delays set to
        // zero and the short backoffs below keep the remaining waits brief.
        settings.rules.aggregation_window = kWindow;
        settings.subscribe_delay = Duration::zero();
        settings.rules.restart_pause = Duration::zero();
        settings.consul.failure_backoff = 20ms;
        settings.consul.min_scan_interval = 10ms;
        settings.outbox.retry_backoff = 50ms;
        settings.outbox.max_retry_backoff = 200ms;
        // The runtime gets the address of the clock, which must outlive it; clock_ is declared
        // before runtime_ and so destroyed after it.
        settings.clock = &clock_;
        runtime_ =
            std::make_shared<ExecutionRuntime>(config_, trevask::testing::CaptureLogger(log_), bus_,
                                               container_, consul_client_, settings);
        runtime_->Start();

        // A connection of the tests' own, for reading the streams and consumer groups directly and
        // not through the bus under test.
        auto raw = std::make_unique<messaging::redis::Client>(messaging::redis::ClientOptions{
            .Address = redis_->Address(), .Password = redis_->Password()});
        redis_client_ = std::move(raw);
    }

    // The runtime stops first because it may still publish waiting events while shutting down, and
    // for that it needs the open bus. The null checks cover a SetUp that ended early.
    void TearDown() override {
        if (runtime_) {
            runtime_->Shutdown(Context::Background());
        }
        if (bus_) {
            (void)bus_->Close();
        }
    }

    // Publishes a registry event as the registry does: {"server": event} in the envelope.
    void publish(std::string_view topic, nlohmann::ordered_json server) {
        // An ASSERT in here ends this helper and not the calling test, which goes on with a
        // failure already recorded.
        auto message = messaging::NewMessage(std::string(topic),
                                             nlohmann::ordered_json{{"server", std::move(server)}});
        ASSERT_TRUE(message);
        ASSERT_TRUE(bus_->Publisher(std::string(topic))->Publish(Context::Background(), *message));
    }

    // True once the consumer group has read and acknowledged every entry of the stream.
    bool handled(std::string_view topic) {
        auto reply =
            redis_client_->Do(Context::Background(), {"XINFO", "GROUPS", std::string(topic)});
        // A stream that does not exist yet answers with an error and not an array; it counts as
        // not handled, so callers can simply poll.
        if (!reply || !reply->IsArray()) {
            return false;
        }
        for (const auto& group : reply->elements) {
            std::map<std::string, const messaging::redis::Reply*> fields;
            // Each group comes as a flat list of names and values in turn, so the index moves by
            // two. The map points into the reply and is valid only as long as the reply is.
            for (size_t i = 0; i + 1 < group.elements.size(); i += 2) {
                fields[group.elements[i].str] = &group.elements[i + 1];
            }
            if (fields["name"] && fields["name"]->str == "mcp-execution") {
                // Pending counts entries delivered but not acknowledged, lag those not yet
                // delivered. Both must be 0: with pending 0 and lag 1, an entry is still waiting
                // to be read.
                return fields["pending"] && fields["pending"]->integer == 0 && fields["lag"] &&
                       fields["lag"]->integer == 0;
            }
        }
        return false;
    }

    // The envelopes of a stream, oldest first, with their payloads decoded.
    std::vector<nlohmann::ordered_json> events(std::string_view topic) {
        auto reply =
            redis_client_->Do(Context::Background(), {"XRANGE", std::string(topic), "-", "+"});
        std::vector<nlohmann::ordered_json> out;
        if (!reply || !reply->IsArray()) {
            return out;
        }
        // An XRANGE entry is a pair of its id and a flat field list, so the fields are in element
        // 1.
        for (const auto& entry : reply->elements) {
            const auto& fields = entry.elements[1].elements;
            if (fields.size() != 2 || fields[0].str != "data") {
                continue;  // the "_init" entry
            }
            auto envelope = nlohmann::ordered_json::parse(fields[1].str);
            // The envelope must have four keys and begin with "id"; ordered_json keeps the order
            // in which they were sent, where plain json would sort them.
            EXPECT_EQ(envelope.size(), 4u);
            EXPECT_EQ(envelope.begin().key(), "id");
            EXPECT_EQ(envelope["topic"], topic);
            auto message = messaging::Unmarshal(fields[1].str);
            EXPECT_TRUE(message);
            // The payload is a JSON text inside the envelope, so it is parsed a second time, and
            // its "server" object is what callers receive.
            out.push_back(nlohmann::ordered_json::parse(message->Payload)["server"]);
        }
        return out;
    }

    // Waits for at least n events; a test that allows no more has to check the exact count itself.
    bool awaitEvents(std::string_view topic, size_t n) {
        return Eventually([&] { return events(topic).size() >= n; });
    }

    // Launches an instance of a server and waits until the launch has finished.
    std::string launch(const std::string& server) {
        // Goes through the service, as a caller's start request would, and then waits for the
        // launcher's log record. Returns the job's id, or an empty string after a failed wait.
        model::ProvisionRequest req{.ServerID = "id-" + server, .ServerName = server};
        req.IsTrevaskInstance = true;
        req.Config = {{"identifier", "ghcr.io/acme/" + server + ":1"}};
        EXPECT_TRUE(runtime_->SharedService()->StartInstance(Context::Background(), req));
        std::string job;
        EXPECT_TRUE(Eventually([&] {
            for (const auto& record :
                 launcher_log_->WithMessage("nomad job started successfully")) {
                std::string id = record["job_id"].get<std::string>();
                // The log also holds launches of other servers, so the id is matched to this one.
                // The first match wins: a second launch of the same server in one test would
                // return the first job's id again.
                if (service::isServerJobID(id, server)) {
                    job = id;
                    return true;
                }
            }
            return false;
        }));
        return job;
    }

    // Launches a job of a server through the container manager alone, beside any running one.
    std::string launchDirect(const std::string& server) {
        model::ProvisionRequest req{.ServerID = "id-" + server, .ServerName = server};
        req.IsTrevaskInstance = true;
        req.Config = {{"identifier", "ghcr.io/acme/" + server + ":1"}};
        // Skips the service, which would reuse a job already running for this server; this is how
        // a test gets a second job beside the first.
        auto started = container_->StartContainer(Context::Background(),
                                                  model::NewMCPInstanceFromRequest(req));
        EXPECT_TRUE(started) << started.error().Text();
        return started ? started->JobID : "";
    }

    // Counts the listed jobs whatever their state, so a dead job counts until it is purged.
    size_t jobsOf(const std::string& server) {
        size_t n = 0;
        for (const auto& id : nomad_.JobIDs()) {
            n += service::isServerJobID(id, server) ? 1 : 0;
        }
        return n;
    }

    std::shared_ptr<trevask::testing::LogCapture> log_ =
        std::make_shared<trevask::testing::LogCapture>();
    // Kept apart from log_ so that the launcher's records and the runtime's can be searched
    // separately.
    std::shared_ptr<trevask::testing::LogCapture> launcher_log_ =
        std::make_shared<trevask::testing::LogCapture>();
    std::unique_ptr<trevask::testing::RedisServer> redis_;
    std::shared_ptr<messaging::MessageBus> bus_;
    std::unique_ptr<messaging::redis::Client> redis_client_;
    sim::ConsulSim consul_;
    // Given the address of consul_, which is therefore declared first and outlives it. Through
    // this link a job placed in Nomad can show up in Consul, which the REST test depends on.
    sim::NomadSim nomad_{{.consul = &consul_}};
    std::shared_ptr<consul::Client> consul_client_;
    std::shared_ptr<service::Container> container_;
    // Starts at the present time and afterwards moves only when a test advances it.
    ManualClock clock_{SystemClock().Now()};
    std::shared_ptr<const Config> config_;
    std::shared_ptr<ExecutionRuntime> runtime_;
};

// One approval is sent three times: the first launches, the second falls within five minutes and
// is dropped, the third is let through and finds the running job. Counting the look-ups tells the
// last two apart, as neither adds a job.
TEST_F(ExecutionIntegrationTest, AnApprovalProvisionsOnceWithinFiveMinutesAndAgainAfter) {
    nlohmann::ordered_json approval = {
        {"server_id", "s-42"},         {"server_name", "weather"},
        {"is_trevask_instance", true}, {"config", {{"identifier", "ghcr.io/acme/weather:1"}}},
        {"approved_by", "alice"},      {"approved_at", "2024-05-01T14:30:05+02:00"}};
    publish("registry.server.updated", approval);
    ASSERT_TRUE(Eventually([&] { return jobsOf("weather") == 1; }));
    ASSERT_TRUE(
        Eventually([&] { return nomad_.Job(nomad_.JobIDs()[0]).value()["Status"] == "running"; }));

    // Each look for existing jobs of the server is one listing request with this prefix, so the
    // count shows how far an event got.
    auto lists = [&] {
        int n = 0;
        for (const auto& r : nomad_.Requests()) {
            n += r.method == "GET" && r.target.starts_with("/v1/jobs?prefix=mcp-trevask-weather-");
        }
        return n;
    };
    publish("registry.server.updated", approval);  // a duplicate within five minutes
    // The duplicate must have been read and acknowledged before the count is taken; otherwise a
    // count of 2 would prove nothing.
    ASSERT_TRUE(Eventually([&] { return handled("registry.server.updated"); }));
    // The launch looked twice: before taking the launch lock and once it held it.
    EXPECT_EQ(lists(), 2);
    clock_.Advance(6min);
    publish("registry.server.updated", approval);  // again, and the running job is reused
    // One look more, 2 + 1 = 3: it finds the running job, so there is no launch and no second look
    // under the lock.
    ASSERT_TRUE(Eventually([&] { return lists() == 3 && handled("registry.server.updated"); }));
    EXPECT_EQ(jobsOf("weather"), 1u);
}

TEST_F(ExecutionIntegrationTest, RedeployReplacesAndUpdateRestartsRunningInstances) {
    std::string first = launch("maps");
    ASSERT_FALSE(first.empty());
    // The new instance answers its health checks only after a few tries: its job runs while its
    // launch still waits for it, and the update below comes in that time.
    nomad_.SetDefaultPlan({.health = {.statuses = {503, 503, 503, 503, 503, 503, 503, 503}}});
    publish("registry.server.updated", {{"server_id", "id-maps"},
                                        {"server_name", "maps"},
                                        {"is_trevask_instance", true},
                                        {"config", {{"identifier", "ghcr.io/acme/maps:2"}}},
                                        {"redeploy", true},
                                        {"approved_by", "bob"}});
    // Between the two jobs there may for a moment be none or both, so the old one's absence and
    // the count of one are waited for together.
    ASSERT_TRUE(Eventually([&] {
        auto ids = nomad_.JobIDs();
        return std::find(ids.begin(), ids.end(), first) == ids.end() && jobsOf("maps") == 1;
    }));
    EXPECT_EQ(log_->WithMessage("Server redeployed successfully").size(), 1u);
    // Maps is the only server in this test, so the one remaining job must be the replacement.
    std::string second = nomad_.JobIDs()[0];
    // Eight 503 answers retried 50 ms apart keep the launch open for roughly 0.4 s, while the job
    // already counts as running. The next event has to arrive within that time.
    ASSERT_TRUE(Eventually([&] { return nomad_.Job(second).value()["Status"] == "running"; }));

    // This event has no redeploy flag, so it takes the path for a plain update, which restarts the
    // running instance.
    publish("registry.server.updated", {{"server_id", "id-maps"},
                                        {"server_name", "maps"},
                                        {"is_trevask_instance", true},
                                        {"config", {{"identifier", "ghcr.io/acme/maps:3"}}},
                                        {"description", "changed"}});
    ASSERT_TRUE(Eventually([&] {
        auto ids = nomad_.JobIDs();
        return std::find(ids.begin(), ids.end(), second) == ids.end() && jobsOf("maps") == 1;
    }));
    // The job list looks the same after a redeploy and a restart; this record shows which of the
    // two happened.
    EXPECT_EQ(log_->WithMessage("Instance restarted").size(), 1u);
}

TEST_F(ExecutionIntegrationTest, DeletionTerminatesOnlyThatServersJobsOrAnnouncesTheStop) {
    std::string weather = launch("weather");
    // The names overlap on purpose: "mcp-trevask-weather-" is also the beginning of the ids of
    // weather-pro, so a deletion that went by prefix alone would take both.
    std::string pro = launch("weather-pro");
    ASSERT_FALSE(weather.empty());
    ASSERT_FALSE(pro.empty());
    // A dead job of the same server, waiting for the cleanup, must not block the deletion.
    std::string dead = launchDirect("weather");
    // A job turns dead once its allocations have failed, so all of them are failed here and the
    // new status is awaited below.
    for (const auto& alloc : nomad_.AllocationIDs(dead)) {
        nomad_.SetAllocationStatus(alloc, "failed");
    }
    ASSERT_TRUE(Eventually([&] { return nomad_.Job(dead).value()["Status"] == "dead"; }));

    publish("registry.server.deleted", {{"server_id", "id-weather"}, {"server_name", "weather"}});
    // Waits just for the running job to go; whether the dead one is removed as well is left open.
    ASSERT_TRUE(Eventually([&] {
        auto ids = nomad_.JobIDs();
        return std::find(ids.begin(), ids.end(), weather) == ids.end();
    }));
    auto ids = nomad_.JobIDs();
    EXPECT_NE(std::find(ids.begin(), ids.end(), pro), ids.end()) << "weather-pro was touched";

    // The Consul monitor may announce weather's vanished instance too; look for this one.
    publish("registry.server.deleted", {{"server_id", "s-remote"}, {"server_name", "remote-only"}});
    nlohmann::ordered_json stop;
    // This server has no job here, so its deletion ends in a stop event. Events of other servers
    // on the stream are passed over by name.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& s : events("execution.server.stopped")) {
            if (s["name"] == "remote-only") {
                stop = s;
            }
        }
        return !stop.is_null();
    }));
    EXPECT_EQ(stop["id"], "s-remote");
    // Exactly id, name and stopped_at; an additional field would fail here.
    EXPECT_EQ(stop.size(), 3u);
    EXPECT_TRUE(ParseRFC3339(stop["stopped_at"].get<std::string>()));
}

TEST_F(ExecutionIntegrationTest, ConsulHealthBecomesStartedAndStoppedEvents) {
    // Two instances of one server, differing in id, port and job: they must come out as one event
    // with two addresses, not as two events.
    for (const auto& [id, port] : {std::pair{"svc-a", 31001}, std::pair{"svc-b", 31002}}) {
        consul_.RegisterService({.id = id,
                                 .name = "mcp-notes",
                                 .tags = {"trevask-mcp-server"},
                                 .meta = {{"server_name", "notes"},
                                          {"server_id", "s-notes"},
                                          {"groups", "eng,ops"},
                                          {"job_id", std::string("mcp-trevask-notes-") + id}},
                                 .port = port,
                                 .checks = {{.name = "http", .status = "passing"}}});
    }
    // Both are found by one scan and ride in one window, which the test's clock then ends.
    ASSERT_TRUE(Eventually([&] {
        // The monitor may not exist yet, hence the null check. Moving the clock before both
        // instances are known could end a window that holds just one.
        auto monitor = ExecutionRuntimePeer::Monitor(*runtime_);
        return monitor && monitor->HealthyInstances().size() == 2;
    }));
    clock_.Advance(kWindow);
    ASSERT_TRUE(awaitEvents("execution.server.started", 1));
    auto started = events("execution.server.started");
    const auto& e = started[0];
    EXPECT_EQ(e["id"], "s-notes");
    EXPECT_EQ(e["name"], "notes");
    EXPECT_EQ(e["is_available"], true);
    EXPECT_EQ(e["groups"], nlohmann::json::array({"eng", "ops"}));
    EXPECT_EQ(e["endpoint_urls"].size(), 2u);
    EXPECT_EQ(e["is_trevask_instance"], true);
    // The key has to be there with the value null, as the list of keys below confirms.
    EXPECT_TRUE(e["adapters"].is_null());
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) {
        keys.push_back(it.key());
    }
    // Comparing lists checks the order of the fields as well as their names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "is_available", "last_heartbeat", "groups",
                                        "endpoint_urls", "is_trevask_instance", "adapters"}));
    // One of the two instances goes away while svc-b stays registered, so exactly one stop is
    // expected.
    consul_.DeregisterService("svc-a");
    ASSERT_TRUE(awaitEvents("execution.server.stopped", 1));
    // Once stopped, the runtime has published whatever was on its way or waited in a window:
    // the one window, and the one instance that stopped.
    runtime_->Shutdown(Context::Background());
    // Counted after the shutdown because before it a second event could still be on its way and be
    // missed.
    EXPECT_EQ(events("execution.server.started").size(), 1u);
    auto stopped = events("execution.server.stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["id"], "s-notes");
    EXPECT_EQ(stopped[0]["name"], "notes");
}

// The cleanup is called by hand at two points of the test's clock, with one running and one dead
// job, so that both age and state decide what goes.
TEST_F(ExecutionIntegrationTest, CleanupPurgesOldDeadJobsAndKeepsRunningOnes) {
    std::string running = launch("alpha");
    std::string failed = launch("beta");
    for (const auto& alloc : nomad_.AllocationIDs(failed)) {
        nomad_.SetAllocationStatus(alloc, "failed");
    }
    runtime_->SharedService()->performCleanup(Context::Background());  // too young
    // The failed job is dead but has just been launched, so the first run must leave both jobs.
    EXPECT_EQ(nomad_.JobIDs().size(), 2u);
    // The job's age is measured on this clock, so three hours pass at once. The scheduled cleanup,
    // set to 24 h, does not fire and cannot take the job first.
    clock_.Advance(3h);
    runtime_->SharedService()->performCleanup(Context::Background());
    auto ids = nomad_.JobIDs();
    EXPECT_EQ(ids, std::vector<std::string>{running});
    // The first such record must already say 1, so the earlier run, which purged nothing, must not
    // have written one.
    EXPECT_EQ(log_->WithMessage("Cleanup completed")[0]["cleaned_jobs"], 1);
}

// Follows one server along the whole chain: the REST call starts a job in Nomad, its instance
// appears in Consul, the monitor opens a window and the window's end publishes the event.
TEST_F(ExecutionIntegrationTest, ARestCallEndsInAStartedEventOnRedis) {
    // The handlers share the runtime's own service, so a launch over REST is seen by the same
    // monitor and windows.
    auto handlers =
        handler::NewExecutionHandler(runtime_->SharedService(), logger::NewNop(), config_);
    auto router = std::make_shared<http::Router>();
    router->SetMode(http::Mode::kRelease);
    http::RouteGroup v1 = router->Group("/v1", http::Dispatch::kWorker);
    handlers->RegisterRoutes(v1);
    trevask::testing::TestHTTPServer server(router);

    http::Client client;
    auto created = client.Post(Context::Background(), server.URL() + "/v1/instances",
                               R"({"server_id": "s-e2e", "server_name": "e2e",
                                   "is_trevask_instance": true,
                                   "config": {"identifier": "ghcr.io/acme/e2e:1"}})");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    // The window must be open before the clock moves. Advanced too early, the clock would stand
    // still again when the window starts, and the window would never end.
    ASSERT_TRUE(Eventually(
        [&] { return !log_->WithMessage("Started aggregation window for server").empty(); }));
    clock_.Advance(kWindow);
    ASSERT_TRUE(awaitEvents("execution.server.started", 1));
    auto e = events("execution.server.started")[0];
    EXPECT_EQ(e["id"], "s-e2e");
    EXPECT_EQ(e["name"], "e2e");
    ASSERT_EQ(e["endpoint_urls"].size(), 1u);
    // The test never supplied an address, so this one comes from the placement of the job.
    EXPECT_TRUE(e["endpoint_urls"][0].get<std::string>().starts_with("http://127.0.0.1:"));
}

// The event passes through two layers of retries: the publisher's own, which give up, and then the
// service's queue, which keeps the event until Redis is back.
TEST_F(ExecutionIntegrationTest, AServerEventSurvivesARedisOutage) {
    ASSERT_TRUE(redis_->Stop());
    model::ServerStopEvent stop{
        .ID = "s-out", .Name = "outage", .StoppedAt = SystemClock().Now().UTC()};
    // The publisher gives up after its own retries; the event waits in the service's queue.
    EXPECT_FALSE(runtime_->SharedService()->publishStoppedEvent(Context::Background(), stop));
    // The failed call has returned, so the event is already in the queue and can be counted
    // without waiting.
    EXPECT_EQ(ExecutionRuntimePeer::Events(*runtime_).Pending(), 1u);
    // Redis stays away while the queue tries again, and the event stays queued.
    ASSERT_TRUE(Eventually(
        [&] { return !log_->WithMessage("Failed to publish queued server event").empty(); }));
    EXPECT_EQ(ExecutionRuntimePeer::Events(*runtime_).Pending(), 1u);
    ASSERT_TRUE(redis_->Restart());
    // The retry backoff is capped at 200 ms, so the queue tries again soon after the restart; it
    // counts as empty once the event has been published.
    ASSERT_TRUE(Eventually([&] { return ExecutionRuntimePeer::Events(*runtime_).Pending() == 0; }));
    std::vector<nlohmann::ordered_json> stopped;
    ASSERT_TRUE(Eventually([&] {
        stopped = events("execution.server.stopped");  // a first call may meet a stale connection
        return !stopped.empty();
    }));
    // Exactly one: the repeated attempts must not leave copies on the stream.
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["id"], "s-out");
    EXPECT_EQ(stopped[0]["name"], "outage");
    // The event is queued once; later failures keep it in place and do not queue it anew.
    EXPECT_EQ(log_->WithMessage("Queued server event for retry").size(), 1u);
}

}  // namespace
}  // namespace trevask::execution::runtime
