/*
 * Tests how ExecutionService starts, lists, stops and cleans up server instances, and how it
 * reacts to registry update and delete events. The fixture builds one service over fakes for Nomad
 * and the event sink, plus a log capture; a test puts jobs or errors into them, calls the service,
 * then reads back what was started, stopped, published or logged. Windows end and processed
 * approvals age when a test advances the manual clock. A window publishes on the scheduler's
 * thread, so tests advance the clock, wait in AwaitPublished and only then read the sink. Tests of
 * the launch lock, of Consul endpoints and of threaded launches build another service over the
 * same fakes.
 */
#include "execution/service/execution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "tests/execution/service/fakes.hpp"
#include "tests/execution/service/peers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/together.hpp"

namespace trevask::execution::service {
namespace {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

using testing::FakeBus;
using testing::FakeContainer;
using testing::FakeSink;
using trevask::testing::LogCapture;
using trevask::testing::RunTogether;

// The production window: the scheduler follows the test's clock, so nothing waits for it.
constexpr Duration kWindow = std::chrono::seconds(30);

// The rules alone: launches run inline on the caller's thread, windows on a scheduler that
// follows the test's clock, and server events land in a fake sink.
// What a listing shows, gathered into one list.
Result<std::vector<model::MCPInstance>> listInstances(ExecutionService& service,
                                                      const InstanceFilter& filter = {}) {
    // A listing that fails returns only its error: instances already gathered by then are dropped,
    // so a caller cannot mistake a partial list for a full one.
    std::vector<model::MCPInstance> out;
    Status listed =
        service.EachInstance(Context::Background(), filter,
                             [&](model::MCPInstance&& i) { out.push_back(std::move(i)); });
    if (!listed) {
        return listed.error();
    }
    return out;
}

// Holds the service and the fakes it shares with the test. Both sides keep a shared_ptr to each
// fake, so a test can change a fake's jobs or errors after the service is built and the next call
// sees the change.
class ExecutionServiceTest : public ::testing::Test {
 protected:
    // The settings must be complete before the service is made, as they are handed to its
    // constructor. The restart pause is zero so that the steps of a restart follow each other
    // without a wait.
    void SetUp() override {
        config_ = testing::TestConfig();
        settings_.aggregation_window = kWindow;
        settings_.restart_pause = Duration::zero();
        settings_.clock = &clock_;
        // The two null arguments are the launch lock and the Consul endpoints, in that order. A
        // test that needs either one builds its own service with that argument filled in.
        service_ = std::make_shared<ExecutionService>(
            config_, trevask::testing::CaptureLogger(log_), container_, sink_, nullptr, nullptr,
            scheduler_, RunInline(), settings_);
    }
    // Windows fire on the scheduler's thread: it stops before the service goes.
    void TearDown() override { scheduler_.Stop(); }

    // Wraps the object under the "server" key, where the update handler looks for it. Tests of
    // malformed input take such a message and overwrite its Payload.
    static messaging::Message updated(nlohmann::json server) {
        return *messaging::NewMessage("registry.server.updated",
                                      nlohmann::ordered_json{{"server", std::move(server)}});
    }
    static messaging::Message deleted(nlohmann::json server) {
        return *messaging::NewMessage("registry.server.deleted",
                                      nlohmann::ordered_json{{"server", std::move(server)}});
    }

    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
    std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
    std::shared_ptr<FakeContainer> container_ = std::make_shared<FakeContainer>();
    // The start time is 2024-05-01T12:30:05Z, which the deletion test expects to find again as
    // stopped_at.
    ManualClock clock_{Time::FromUnix(1'714'566'605)};
    // Declared after clock_ because it is built from that clock, and members are initialised in
    // the order they are declared.
    Scheduler scheduler_{clock_};
    ExecutionSettings settings_;
    std::shared_ptr<const Config> config_;
    std::shared_ptr<ExecutionService> service_;
};

// A running job found for the server is returned as it is, with the job's ID serving as both ID
// and Name, and nothing is launched. Whether it is also announced depends on IsTrevaskInstance.
TEST_F(ExecutionServiceTest, StartInstanceReusesARunningJob) {
    container_->AddRunning("weather", "mcp-trevask-weather-k3x7qv2a", "http://10.0.0.5:31000");
    model::ProvisionRequest req{.ServerID = "srv-1", .ServerName = "weather"};
    req.IsTrevaskInstance = true;
    auto info = service_->StartInstance(Context::Background(), req);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ID, "mcp-trevask-weather-k3x7qv2a");
    EXPECT_EQ(info->Name, "mcp-trevask-weather-k3x7qv2a");
    EXPECT_EQ(info->Status, "running");
    EXPECT_TRUE(container_->started.empty());
    // A hosted server is announced by the Consul monitor, not here.
    EXPECT_TRUE(log_->WithMessage("Started aggregation window for server").empty());

    // A remote server found running goes to the aggregator.
    container_->AddRunning("remote", "mcp-trevask-remote-aaaaaaaa", "https://remote.example");
    // This request has no RemoteURL, so the endpoint in the event can only come from the running
    // job that was found.
    model::ProvisionRequest remote{.ServerID = "srv-2", .ServerName = "remote"};
    ASSERT_TRUE(service_->StartInstance(Context::Background(), remote));
    // Advancing by the whole window makes it due. The publish then happens on another thread,
    // hence the wait before the sink is read.
    clock_.Advance(kWindow);
    ASSERT_TRUE(sink_->AwaitPublished("execution.server.started", 1));
    auto event = sink_->On("execution.server.started")[0].payload["server"];
    EXPECT_EQ(event["endpoint_urls"], nlohmann::json::array({"https://remote.example"}));
}

// The launch runs inline, so it is already over when StartInstance returns. The answer still says
// "provisioning" with an empty ID and Name, because it does not carry the launch's result.
TEST_F(ExecutionServiceTest, StartInstanceLaunchesInTheBackground) {
    model::ProvisionRequest req{.ServerID = "srv-1", .ServerName = "weather"};
    req.IsTrevaskInstance = true;
    req.Config = {{"identifier", "ghcr.io/acme/weather:1.2.3"}};
    auto info = service_->StartInstance(Context::Background(), req);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Status, "provisioning");
    EXPECT_EQ(info->ID, "");
    EXPECT_EQ(info->Name, "");
    ASSERT_EQ(container_->started.size(), 1u);
    EXPECT_EQ(container_->started[0], "weather");
}

// A RemoteURL is itself the endpoint: the instance goes to the aggregator without a launch, and
// one event follows when the window ends.
TEST_F(ExecutionServiceTest, RemoteServersAreAnnouncedAfterTheWindowWithoutNomad) {
    model::ProvisionRequest req{.ServerID = "srv-9", .ServerName = "remote"};
    req.RemoteURL = "https://mcp.example.com";
    req.Groups = std::vector<std::string>{"eng"};
    ASSERT_TRUE(service_->StartInstance(Context::Background(), req));
    clock_.Advance(kWindow);
    ASSERT_TRUE(sink_->AwaitPublished("execution.server.started", 1));
    EXPECT_TRUE(container_->started.empty());
    auto event = sink_->On("execution.server.started")[0].payload["server"];
    EXPECT_EQ(event["id"], "srv-9");
    EXPECT_EQ(event["name"], "remote");
    EXPECT_EQ(event["is_available"], true);
    EXPECT_EQ(event["groups"], nlohmann::json::array({"eng"}));
    EXPECT_EQ(event["endpoint_urls"], nlohmann::json::array({"https://mcp.example.com"}));
    EXPECT_EQ(event["is_trevask_instance"], false);
    EXPECT_TRUE(event["adapters"].is_null());
    // This has to be asked with contains: indexing a mutable json object with a key it lacks would
    // insert that key with a null value.
    EXPECT_FALSE(event.contains("requires_secrets"));
}

// StartInstance answers success even though the launch fails, since its answer only promises
// provisioning. The error shows up in the log alone, and no aggregation window opens, so a server
// that did not start is not announced.
TEST_F(ExecutionServiceTest, AFailedLaunchOnlyLeavesALogRecord) {
    container_->on_start = [](const model::MCPInstance&) -> Result<StartedContainer> {
        return Error::New("no docker image found in instance config");
    };
    model::ProvisionRequest req{.ServerID = "srv-1", .ServerName = "weather"};
    req.IsTrevaskInstance = true;
    ASSERT_TRUE(service_->StartInstance(Context::Background(), req));
    auto failed = log_->WithMessage("Failed to start instance");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["server_name"], "weather");
    EXPECT_EQ(failed[0]["error"], "no docker image found in instance config");
    EXPECT_TRUE(log_->WithMessage("Started aggregation window for server").empty());
}

// An exception thrown by the driver is handled apart from a returned error: it gets its own log
// record with the exception's text under "panic", and the caller still receives a successful
// answer.
TEST_F(ExecutionServiceTest, ACrashInsideALaunchIsContained) {
    container_->on_start = [](const model::MCPInstance&) -> Result<StartedContainer> {
        throw std::runtime_error("driver exploded");
    };
    model::ProvisionRequest req{.ServerID = "srv-1", .ServerName = "weather"};
    req.IsTrevaskInstance = true;
    ASSERT_TRUE(service_->StartInstance(Context::Background(), req));
    auto panics = log_->WithMessage("Panic during instance provisioning");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0]["panic"], "driver exploded");
}

TEST_F(ExecutionServiceTest, ListAndGetReadNomadInOneList) {
    // One server name is the beginning of the other, so mixing up the two jobs' names would show
    // in the ServerName checks below.
    container_->AddRunning("weather", "mcp-trevask-weather-aaaaaaaa", "");
    container_->AddRunning("weather-pro", "mcp-trevask-weather-pro-bbbbbbbb", "");
    container_->jobs["mcp-trevask-weather-aaaaaaaa"].status.StartedAt =
        Time::FromUnix(1'700'000'100);

    auto list = listInstances(*service_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, "mcp-trevask-weather-aaaaaaaa");
    EXPECT_EQ((*list)[0].ServerName, "weather");
    EXPECT_EQ((*list)[0].HealthStatus, "healthy");
    EXPECT_EQ((*list)[0].StartedAt, Time::FromUnix(1'700'000'100));
    EXPECT_EQ((*list)[1].ServerName, "weather-pro");
    // One list of Nomad's, whatever the number of jobs.
    EXPECT_EQ(std::count(container_->calls.begin(), container_->calls.end(), "list"), 1);

    auto one = service_->Instance(Context::Background(), "mcp-trevask-weather-aaaaaaaa");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Status, "running");
    // An ID without a job is an error that starts with "instance not found", unlike the Nomad
    // failure further down, which keeps Nomad's own text.
    auto missing = service_->Instance(Context::Background(), "mcp-trevask-nope-cccccccc");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Text().starts_with("instance not found: "))
        << missing.error().Text();

    // Set last, because from here on both the full listing and the lookup of a single instance
    // fail, even for a job that is still there.
    container_->list_error = Error::New("nomad down");
    EXPECT_FALSE(listInstances(*service_));
    EXPECT_EQ(
        service_->Instance(Context::Background(), "mcp-trevask-weather-aaaaaaaa").error().Text(),
        "failed to get container info: nomad down");
}

// An unknown ID is refused before any stop is sent, so the count of stopped jobs remains at one
// after the second call.
TEST_F(ExecutionServiceTest, TerminateStopsKnownJobsOnly) {
    container_->AddRunning("weather", "mcp-trevask-weather-aaaaaaaa", "");
    EXPECT_TRUE(service_->TerminateInstance(Context::Background(), "mcp-trevask-weather-aaaaaaaa"));
    EXPECT_EQ(container_->stopped, std::vector<std::string>{"mcp-trevask-weather-aaaaaaaa"});
    Status unknown = service_->TerminateInstance(Context::Background(), "mcp-trevask-x-dddddddd");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().Text().starts_with("instance not found: "));
    EXPECT_EQ(container_->stopped.size(), 1u);
}

TEST_F(ExecutionServiceTest, DeletesOnBehalfOfACallerStopOnlyTheirServersJobs) {
    container_->AddRunning("alpha", "mcp-trevask-alpha-aaaaaaaa", "");
    container_->AddRunning("alpha", "mcp-trevask-alpha-bbbbbbbb", "");
    container_->AddRunning("beta", "mcp-trevask-beta-cccccccc", "");
    container_->AddRunning("legacy", "mcp-trevask-legacy-dddddddd", "");
    container_->AddRunning("payments-api", "payments-api", "");  // not a job of this service
    // The server ID in a job's meta decides who may stop it. The legacy job is left without one on
    // purpose, to cover jobs that name no owner.
    container_->jobs["mcp-trevask-alpha-aaaaaaaa"].status.Meta = {{"server_id", "s-alpha"}};
    container_->jobs["mcp-trevask-alpha-bbbbbbbb"].status.Meta = {{"server_id", "s-alpha"}};
    container_->jobs["mcp-trevask-beta-cccccccc"].status.Meta = {{"server_id", "s-beta"}};
    container_->jobs["payments-api"].status.Meta = {{"server_id", "anything"}};
    // The first case is refused although its server ID matches the meta, since that job is not one
    // of this service's. The second names another server's job and the third a job that does not
    // exist. The last is allowed for whatever server ID is given, because there is no owner to
    // compare with.
    const struct {
        std::string server_id, id;
        bool stopped;
    } cases[] = {
        {"anything", "payments-api", false},
        {"s-beta", "mcp-trevask-alpha-aaaaaaaa", false},
        {"s-alpha", "mcp-trevask-alpha-zzzzzzzz", false},
        {"s-alpha", "mcp-trevask-alpha-aaaaaaaa", true},
        {"whatever", "mcp-trevask-legacy-dddddddd", true},  // no server ID in its meta
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_id + "/" + c.id);
        // Emptied for each case, so the checks below see only what this case stopped.
        container_->stopped.clear();
        Status done = service_->TerminateServerInstance(Context::Background(), c.server_id, c.id);
        EXPECT_EQ(done.has_value(), c.stopped);
        if (c.stopped) {
            EXPECT_EQ(container_->stopped, std::vector<std::string>{c.id});
        } else {
            // Another server's job and a missing job give the same kind of error, so by its kind a
            // caller cannot tell which of the two it met.
            EXPECT_TRUE(Is(done.error(), ErrInstanceNotFound)) << done.error().Text();
            EXPECT_TRUE(container_->stopped.empty());
        }
    }
    // Five jobs were added and two cases stopped one each. The fake drops a stopped job, which
    // leaves the second alpha job, beta and payments-api.
    EXPECT_EQ(container_->jobs.size(), 3u);

    // Nomad failing is no "not found": the caller may try again.
    container_->jobs["mcp-trevask-alpha-bbbbbbbb"].status_fails = true;
    container_->status_error = Error::New("Get \"http://nomad/v1/job\": connection refused");
    Status failed = service_->TerminateServerInstance(Context::Background(), "s-alpha",
                                                      "mcp-trevask-alpha-bbbbbbbb");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(Is(failed.error(), ErrInstanceNotFound));
}

// A launch lock that cannot be asked.
class BrokenLaunchLock final : public LaunchLock {
 public:
    Result<std::unique_ptr<LaunchLease>> TryAcquire(const Context&, const std::string&) override {
        return Error::New("Unexpected response code: 500 (No cluster leader)");
    }
};

TEST_F(ExecutionServiceTest, AStartThatCannotCheckForRunningJobsLaunchesNothing) {
    model::ProvisionRequest req{.ServerID = "s-1", .ServerName = "weather"};
    req.IsTrevaskInstance = true;
    // Fails only the lookup of jobs by server name. Without that answer the service cannot know
    // whether a job already runs, and launching anyway could give the server a second one.
    container_->by_server_errors["weather"] =
        Error::New("failed to list jobs: Unexpected response code: 500 (No cluster leader)");
    auto refused = service_->StartInstance(Context::Background(), req);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrStartUnavailable));
    EXPECT_TRUE(container_->started.empty());

    // An approval that meets the same failure stays pending and provisions when delivered again.
    nlohmann::json server = {{"server_id", "s-1"},
                             {"server_name", "weather"},
                             {"approved_by", "alice"},
                             {"approved_at", "2024-05-01T14:30:05Z"},
                             {"is_trevask_instance", true}};
    // The failed attempt must not leave its approval marked as processed. The clock does not move
    // between the two deliveries, so a leftover mark would make the second one a duplicate and
    // nothing would start.
    EXPECT_FALSE(service_->handleUpdatedEvent(Context::Background(), updated(server)));
    EXPECT_TRUE(container_->started.empty());
    container_->by_server_errors.clear();
    ASSERT_TRUE(service_->handleUpdatedEvent(Context::Background(), updated(server)));
    EXPECT_EQ(container_->started.size(), 1u);

    // So does a launch lock that cannot be asked.
    ExecutionService locked(config_, trevask::testing::CaptureLogger(log_), container_, sink_,
                            std::make_shared<BrokenLaunchLock>(), nullptr, scheduler_, RunInline(),
                            settings_);
    auto unlocked = locked.StartInstance(Context::Background(), req);
    ASSERT_FALSE(unlocked);
    EXPECT_TRUE(Is(unlocked.error(), ErrStartUnavailable));
    // The second service uses the same container fake, so the one start counted here is the
    // approval's from above; the refused call added none.
    EXPECT_EQ(container_->started.size(), 1u);
}

// Ten callers and one approval meet while a launch is held open, and together they must cause a
// single start. Inline launches could not show this, as each would end before the next call began.
TEST_F(ExecutionServiceTest, StartsOfOneServerShareTheLaunchInProgress) {
    // Launches on threads of their own, held until the test lets them finish.
    TaskGroup tasks;
    ExecutionService service(
        config_, trevask::testing::CaptureLogger(log_), container_, sink_, nullptr, nullptr,
        scheduler_,
        [&tasks](std::string_view name, std::function<void()> task) {
            return tasks.Go(name, std::move(task));
        },
        settings_);
    std::mutex release_mu;
    std::condition_variable release_cv;
    bool released = false;
    // Runs on the launch's thread and blocks until the test sets released. The wait checks the
    // flag, so a release that comes before the launch gets here is not missed.
    container_->on_start = [&](const model::MCPInstance& instance) -> Result<StartedContainer> {
        std::unique_lock lock(release_mu);
        release_cv.wait(lock, [&] { return released; });
        std::string id = "mcp-trevask-" + instance.ServerName + "-" + instance.ID;
        // Registers the job as running before the launch returns, so that the start at the end of
        // the test finds it.
        container_->AddRunning(instance.ServerName, id, "http://127.0.0.1:9999");
        return StartedContainer{id, "http://127.0.0.1:9999"};
    };
    model::ProvisionRequest req{.ServerID = "s-1", .ServerName = "weather"};
    req.IsTrevaskInstance = true;
    req.Config = {{"identifier", "ghcr.io/acme/weather:1"}};

    constexpr int kCallers = 10;
    std::vector<std::string> statuses(kCallers);
    RunTogether(kCallers, [&](int i) {
        auto info = service.StartInstance(Context::Background(), req);
        // Each caller writes only its own slot of a vector sized beforehand, so no lock is needed.
        // An error's text would land in the slot too and show up in the comparison.
        statuses[i] = info ? info->Status : info.error().Text();
    });
    // The launch is still held, so no caller can see a running job yet: the one that began the
    // launch and those that joined it get the same answer.
    EXPECT_EQ(statuses, std::vector<std::string>(kCallers, "provisioning"));
    // An approval of the same server during the launch joins it too.
    ASSERT_TRUE(service.handleUpdatedEvent(
        Context::Background(), updated({{"server_id", "s-1"},
                                        {"server_name", "weather"},
                                        {"approved_by", "alice"},
                                        {"approved_at", "2024-05-01T14:30:05Z"},
                                        {"is_trevask_instance", true},
                                        {"config", {{"identifier", "ghcr.io/acme/weather:1"}}}})));
    {
        // The flag is changed under the mutex the waiting launch uses. Changed without it, the
        // notification could fall between the launch's check and its sleep and be lost.
        std::lock_guard lock(release_mu);
        released = true;
    }
    release_cv.notify_all();
    ASSERT_TRUE(container_->AwaitStarts(1));
    // The release has to come before this wait, since a launch still blocked in on_start would
    // keep the group from finishing. Once the wait returns, no late launch can raise the count
    // checked below.
    tasks.Close();
    tasks.Wait();
    {
        std::lock_guard lock(container_->mu);
        EXPECT_EQ(container_->started.size(), 1u);
    }

    // Once it runs, a start answers with its job.
    auto running = service.StartInstance(Context::Background(), req);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->Status, "running");
    // The job's ID ends in an instance ID made during the launch, so only its beginning can be
    // checked.
    EXPECT_TRUE(running->ID.starts_with("mcp-trevask-weather-"));
}

// Server ID, groups and the hosted flag of a listed instance come from the job's meta. Groups are
// split at commas, so "eng,ops" gives two entries, while an empty string gives an empty list and
// not a list with one empty name. A missing flag reads as false.
TEST_F(ExecutionServiceTest, ListAndInspectCarryTheJobMetaAndFilter) {
    container_->AddRunning("alpha", "mcp-trevask-alpha-aaaaaaaa", "");
    container_->AddRunning("beta", "mcp-trevask-beta-bbbbbbbb", "");
    container_->jobs["mcp-trevask-alpha-aaaaaaaa"].status.Meta = {
        {"server_id", "s-alpha"}, {"groups", "eng,ops"}, {"is_trevask_instance", "true"}};
    container_->jobs["mcp-trevask-beta-bbbbbbbb"].status.Status = "pending";
    container_->jobs["mcp-trevask-beta-bbbbbbbb"].status.Meta = {{"server_id", "s-beta"},
                                                                 {"groups", ""}};

    auto all = listInstances(*service_);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].ServerID, "s-alpha");
    EXPECT_EQ((*all)[0].Groups, (std::vector<std::string>{"eng", "ops"}));
    EXPECT_TRUE((*all)[0].IsTrevaskInstance);
    EXPECT_EQ((*all)[0].EndpointURL, "");  // the list asks no Consul
    EXPECT_EQ((*all)[1].Groups, std::vector<std::string>{});
    EXPECT_FALSE((*all)[1].IsTrevaskInstance);

    // Filter fields left empty do not restrict the list, and those that are set must all match:
    // s-alpha exists and a pending job exists, but they are different jobs, so the third case is
    // empty. A filter without a match gives an empty list, not an error.
    const struct {
        InstanceFilter filter;
        std::vector<std::string> ids;
    } cases[] = {
        {{.ServerID = "s-alpha"}, {"mcp-trevask-alpha-aaaaaaaa"}},
        {{.Status = "pending"}, {"mcp-trevask-beta-bbbbbbbb"}},
        {{.ServerID = "s-alpha", .Status = "pending"}, {}},
        {{.ServerID = "s-gamma"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.ServerID + "/" + c.filter.Status);
        auto listed = listInstances(*service_, c.filter);
        ASSERT_TRUE(listed);
        std::vector<std::string> ids;
        for (const auto& i : *listed) {
            ids.push_back(i.ID);
        }
        EXPECT_EQ(ids, c.ids);
    }
}

// Endpoints as Consul would tell them, or a failure.
class FakeEndpoints final : public ServiceEndpoints {
 public:
    // A set error fails the whole lookup, before any single job is asked about.
    Result<EndpointLookup> ByJobID(const Context&) override {
        calls++;
        if (error) {
            return error;
        }
        // The lookup carries its own copy of the map, so later changes to known do not reach it.
        // The views it returns point into that copy and are good only while the lookup lives. An
        // unknown job gives an empty view.
        return EndpointLookup([known = known](std::string_view job_id) {
            auto it = known.find(std::string(job_id));
            return it == known.end() ? std::string_view() : std::string_view(it->second);
        });
    }
    std::map<std::string, std::string> known;
    Error error;
    int calls = 0;
};

TEST_F(ExecutionServiceTest, InspectAndTheHealthViewTakeEndpointsFromConsul) {
    auto endpoints = std::make_shared<FakeEndpoints>();
    endpoints->known = {{"mcp-trevask-alpha-aaaaaaaa", "http://10.0.0.7:31000"},
                        {"mcp-trevask-beta-bbbbbbbb", "http://10.0.0.8:31001"}};
    ExecutionService service(config_, trevask::testing::CaptureLogger(log_), container_, sink_,
                             nullptr, endpoints, scheduler_, RunInline(), settings_);
    container_->AddRunning("alpha", "mcp-trevask-alpha-aaaaaaaa", "");
    container_->AddRunning("beta", "mcp-trevask-beta-bbbbbbbb", "");
    // Consul still has an endpoint for this dead job, so it is the job's status that keeps it from
    // needing one below.
    container_->jobs["mcp-trevask-beta-bbbbbbbb"].status.Status = "dead";

    auto one = service.Instance(Context::Background(), "mcp-trevask-alpha-aaaaaaaa");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->EndpointURL, "http://10.0.0.7:31000");
    // The health view shows Consul's endpoint for each running instance without one.
    auto all = listInstances(service);
    ASSERT_TRUE(all);
    // Consul is read once for the whole view, and the lookup then answers for each instance by job
    // ID. The listing itself leaves EndpointURL empty.
    const EndpointLookup lookup = service.Endpoints(Context::Background());
    EXPECT_TRUE(ExecutionService::NeedsEndpoint((*all)[0]));
    EXPECT_EQ(lookup((*all)[0].ID), "http://10.0.0.7:31000");
    EXPECT_FALSE(ExecutionService::NeedsEndpoint((*all)[1])) << "only a running instance";

    endpoints->error = Error::New("failed to query Consul catalog: connection refused");
    auto without = service.Instance(Context::Background(), "mcp-trevask-alpha-aaaaaaaa");
    ASSERT_TRUE(without) << "Consul failing hides the endpoint, not the instance";
    EXPECT_EQ(without->EndpointURL, "");
    // Exactly one record: the successful reads above logged nothing, and the failing one is logged
    // once.
    EXPECT_EQ(log_->WithMessage("Failed to read instance endpoints from Consul").size(), 1u);
}

// The same approval arrives three times. The second delivery, with no time passed, is accepted
// without a launch; the third, six minutes on, is past the five-minute limit and launches again.
TEST_F(ExecutionServiceTest, AnApprovalProvisionsOncePerFiveMinutes) {
    nlohmann::json server = {{"server_id", "s-42"},
                             {"server_name", "weather"},
                             {"approved_by", "alice"},
                             {"approved_at", "2024-05-01T14:30:05+02:00"},
                             {"is_trevask_instance", true}};
    ASSERT_TRUE(service_->handleUpdatedEvent(Context::Background(), updated(server)));
    ASSERT_TRUE(service_->handleUpdatedEvent(Context::Background(), updated(server)));
    EXPECT_EQ(container_->started.size(), 1u);
    clock_.Advance(std::chrono::minutes(6));
    ASSERT_TRUE(service_->handleUpdatedEvent(Context::Background(), updated(server)));
    EXPECT_EQ(container_->started.size(), 2u);
}

TEST_F(ExecutionServiceTest, ConcurrentDeliveriesOfOneApprovalMarkItOnce) {
    // Threads released together: the check and the mark are one step, so one of them wins.
    constexpr int kThreads = 16;
    std::atomic<int> won{0};
    RunTogether(kThreads, [&](int) {
        // The call returns true only to the caller that set the mark. The counter is atomic
        // because all sixteen threads add to it.
        won +=
            ExecutionServicePeer::MarkIfNotRecent(*service_, "s-42-2024-05-01T14:30:05Z") ? 1 : 0;
    });
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(ExecutionServicePeer::Processed(*service_),
              std::set<std::string>{"s-42-2024-05-01T14:30:05Z"});
}

// An approval's key is the server ID, a hyphen and the approval time to the second. The time is
// written as the clock reading the event carried, with a Z after it and no conversion to UTC.
TEST(ApprovalKey, KeepsTheZoneTheEventCarried) {
    model::ServerUpdatedEvent a;
    a.ServerID = "s-42";
    a.ApprovedAt = *ParseRFC3339("2024-05-01T14:30:05.123+02:00");
    // The event's 14:30:05.123+02:00 becomes 14:30:05Z: the fraction is cut off and the offset is
    // not applied.
    EXPECT_EQ(ExecutionServicePeer::ApprovalEventKey(a), "s-42-2024-05-01T14:30:05Z");
    model::ServerUpdatedEvent b = a;
    b.ApprovedAt = *ParseRFC3339("2024-05-01T12:30:05Z");  // the same instant
    // The same instant written in UTC reads 12:30:05 and so gives a different key. Two deliveries
    // count as duplicates only if they state the time in the same zone.
    EXPECT_EQ(ExecutionServicePeer::ApprovalEventKey(b), "s-42-2024-05-01T12:30:05Z");
}

TEST_F(ExecutionServiceTest, ProcessedApprovalsAreForgottenAfterAnHour) {
    auto mark = [&](const std::string& key) {
        return ExecutionServicePeer::MarkIfNotRecent(*service_, key);
    };
    ASSERT_TRUE(mark("old"));
    // At 61 minutes "old" is past the hour. It is marking "new" that removes it, as nothing else
    // touches the service in between.
    clock_.Advance(std::chrono::minutes(61));
    ASSERT_TRUE(mark("new"));
    EXPECT_EQ(ExecutionServicePeer::Processed(*service_), std::set<std::string>{"new"});
    EXPECT_FALSE(mark("new"));  // a duplicate within five minutes
    // Exactly five minutes after the mark the key is accepted again, so the end of the limit no
    // longer counts as recent.
    clock_.Advance(std::chrono::minutes(5));
    EXPECT_TRUE(mark("new"));
}

// Each case checks the exact order of calls to the container: find the server's jobs, stop them,
// then look again. The second lookup must follow the stop, or it would still find the old job.
// With no job running, the first lookup is the only call.
TEST_F(ExecutionServiceTest, UpdatesRedeployRestartOrProvision) {
    const struct {
        std::string name;
        nlohmann::json server;
        std::vector<std::string> want_calls;
    } cases[] = {
        {"redeploy wins over an approval",
         {{"server_id", "s-1"},
          {"server_name", "alpha"},
          {"redeploy", true},
          {"approved_by", "bob"},
          {"approved_at", "2024-05-01T10:00:00Z"}},
         {"by-server alpha", "stop mcp-trevask-alpha-aaaaaaaa", "by-server alpha"}},
        {"an approval without approver restarts",
         {{"server_id", "s-2"}, {"server_name", "beta"}, {"approved_at", "2024-05-01T10:00:00Z"}},
         {"by-server beta", "stop mcp-trevask-beta-bbbbbbbb", "by-server beta"}},
        {"no running job restarts nothing",
         {{"server_id", "s-3"}, {"server_name", "gamma"}},
         {"by-server gamma"}},
    };
    container_->AddRunning("alpha", "mcp-trevask-alpha-aaaaaaaa", "http://a");
    container_->AddRunning("beta", "mcp-trevask-beta-bbbbbbbb", "http://b");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // This block gives the mutex back before the handler runs, because the handler goes on
            // to use the same fake.
            std::lock_guard lock(container_->mu);
            container_->calls.clear();
        }
        ASSERT_TRUE(service_->handleUpdatedEvent(Context::Background(), updated(c.server)));
        std::lock_guard lock(container_->mu);
        EXPECT_EQ(container_->calls, c.want_calls);
    }
    // The redeploy left no approval key behind.
    EXPECT_TRUE(ExecutionServicePeer::Processed(*service_).empty());
    // The first such record belongs to the alpha case, the first in the table, which had one job
    // to stop.
    EXPECT_EQ(log_->WithMessage("Server redeployed successfully")[0]["terminated_instances"], 1);
}

TEST_F(ExecutionServiceTest, UndecodableOrEmptyUpdates) {
    // Starts from a well-formed message and replaces only the payload, so the failure comes from
    // decoding and not from the rest of the message.
    messaging::Message garbage = updated({});
    garbage.Payload = "not json";
    Status failed = service_->handleUpdatedEvent(Context::Background(), garbage);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().Text().starts_with("failed to unmarshal server updated message payload: "));

    messaging::Message empty = updated({});
    // Valid JSON without a "server" object is accepted and does nothing. Only a payload that
    // cannot be decoded, such as a number for the name below, is an error.
    empty.Payload = R"({"unrelated": 1})";
    EXPECT_TRUE(service_->handleUpdatedEvent(Context::Background(), empty));

    messaging::Message wrong_type = updated({{"server_name", 42}});
    EXPECT_FALSE(service_->handleUpdatedEvent(Context::Background(), wrong_type));
}

// What a deletion does depends on the jobs found under the server's name. If there are some, all
// are stopped and the handler publishes no stop event itself; if there are none, it publishes the
// event at once.
TEST_F(ExecutionServiceTest, DeletionTerminatesJobsOrAnnouncesTheStop) {
    container_->AddRunning("weather", "mcp-trevask-weather-aaaaaaaa", "http://a");
    container_->AddRunning("weather", "mcp-trevask-weather-bbbbbbbb", "http://b");
    ASSERT_TRUE(service_->handleServerDeletedEvent(
        Context::Background(), deleted({{"server_id", "s-1"}, {"server_name", "weather"}})));
    EXPECT_EQ(container_->stopped.size(), 2u);
    EXPECT_TRUE(sink_->On("execution.server.stopped").empty());

    ASSERT_TRUE(service_->handleServerDeletedEvent(
        Context::Background(), deleted({{"server_id", "s-2"}, {"server_name", "remote"}})));
    auto stops = sink_->On("execution.server.stopped");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].payload["server"]["id"], "s-2");
    EXPECT_EQ(stops[0].payload["server"]["name"], "remote");
    EXPECT_EQ(stops[0].payload["server"]["stopped_at"], "2024-05-01T12:30:05Z");

    // An object without "server" announces a stop with empty names.
    messaging::Message bare = deleted({});
    bare.Payload = "{}";
    ASSERT_TRUE(service_->handleServerDeletedEvent(Context::Background(), bare));
    // Index 1, because the remote server's stop is already in the sink at index 0. An empty server
    // name finds no jobs, so this deletion is announced as well.
    EXPECT_EQ(sink_->On("execution.server.stopped")[1].payload["server"]["id"], "");

    // A failing query leaves the message pending.
    container_->by_server_errors["broken"] = Error::New("failed to get job endpoints: boom");
    Status pending = service_->handleServerDeletedEvent(
        Context::Background(), deleted({{"server_id", "s-3"}, {"server_name", "broken"}}));
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().Text(), "failed to get job endpoints: boom");
}

TEST_F(ExecutionServiceTest, TheAggregatorGroupsInstancesPerServerAndWindow) {
    // The id goes into ServerID, so instances of one server carry different ones here and the
    // event shows whose was kept.
    auto instance = [](std::string server, std::string id, std::string url) {
        auto i = std::make_shared<model::MCPInstance>();
        i->ServerID = id;
        i->ServerName = std::move(server);
        i->EndpointURL = std::move(url);
        return i;
    };
    auto& aggregator = service_->Aggregator();
    // Opens the window for weather at 0 s, to end at 30 s. The instances added at 15 s join it
    // without extending it, while maps opens its own, which ends at 45 s. The last weather
    // instance comes at 45 s and is published at 75 s.
    aggregator.AddInstance(instance("weather", "first", "http://a"));
    clock_.Advance(kWindow / 2);
    aggregator.AddInstance(instance("weather", "second", "http://b"));
    aggregator.AddInstance(instance("weather", "third", "http://a"));
    aggregator.AddInstance(instance("maps", "m1", ""));
    clock_.Advance(kWindow / 2);  // weather's window ends; the later ones ride along
    ASSERT_TRUE(sink_->AwaitPublished("execution.server.started", 1));
    clock_.Advance(kWindow / 2);
    ASSERT_TRUE(sink_->AwaitPublished("execution.server.started", 2));
    aggregator.AddInstance(instance("weather", "later", "http://c"));  // a new window
    clock_.Advance(kWindow);
    ASSERT_TRUE(sink_->AwaitPublished("execution.server.started", 3));

    auto events = sink_->On("execution.server.started");
    // Grouped by server name so that the checks do not depend on the order in which different
    // servers were published.
    std::map<std::string, std::vector<nlohmann::json>> by_name;
    for (auto& e : events) {
        by_name[e.payload["server"]["name"].get<std::string>()].push_back(e.payload["server"]);
    }
    ASSERT_EQ(by_name["weather"].size(), 2u);
    EXPECT_EQ(by_name["weather"][0]["id"], "first");
    EXPECT_EQ(by_name["weather"][0]["endpoint_urls"],
              nlohmann::json::array({"http://a", "http://b", "http://a"}));
    EXPECT_EQ(by_name["weather"][1]["endpoint_urls"], nlohmann::json::array({"http://c"}));
    // The only maps instance had an empty endpoint, so the key is left out altogether and not sent
    // as an empty list.
    EXPECT_FALSE(by_name["maps"][0].contains("endpoint_urls"));
    // Three windows for five instances: weather, maps and weather again. Joining an open window
    // logs no start.
    EXPECT_EQ(log_->WithMessage("Started aggregation window for server").size(), 3u);
}

TEST_F(ExecutionServiceTest, AFailedAggregatedPublishIsLogged) {
    {
        // Set under the sink's own mutex, which guards its fields against publishes from another
        // thread.
        std::lock_guard lock(sink_->mu);
        sink_->publish_error = Error::New("bus down");
    }
    auto i = std::make_shared<model::MCPInstance>();
    i->ServerName = "weather";
    service_->Aggregator().AddInstance(i);
    // Flushing publishes the open window at once, on this thread.
    service_->Aggregator().Flush(Context::Background());
    auto failed = log_->WithMessage("Failed to publish aggregated server event");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["instance_count"], 1);
    EXPECT_EQ(failed[0]["error"], "bus down");
}

TEST_F(ExecutionServiceTest, CleanupPurgesOnlyOldDeadOrFailedJobs) {
    const Time now = clock_.Now();
    // Both the status and the age must qualify, and the limit lies at about two hours: a dead job
    // of 2 h 1 min goes and one of 1 h 59 min stays. Running and complete jobs stay even at nine
    // hours.
    const struct {
        std::string id;
        std::string status;
        Duration age;
        bool purged;
    } jobs[] = {
        {"mcp-trevask-a-failed3h", "failed", std::chrono::hours(3), true},
        {"mcp-trevask-a-dead2h01", "dead", std::chrono::hours(2) + std::chrono::minutes(1), true},
        {"mcp-trevask-a-dead1h59", "dead", std::chrono::minutes(119), false},
        {"mcp-trevask-a-running9", "running", std::chrono::hours(9), false},
        {"mcp-trevask-a-complete", "complete", std::chrono::hours(9), false},
    };
    for (const auto& j : jobs) {
        model::ContainerInfo info{.ID = j.id, .Name = j.id};
        // Age is set through CreatedAt, counted back from the manual clock, so it stays exact
        // however long the test takes.
        container_->jobs[j.id] = {
            info, {.ID = j.id, .Status = j.status, .CreatedAt = now.Add(-j.age)}, false};
    }
    service_->performCleanup(Context::Background());
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.id);
        bool stopped = std::find(container_->stopped.begin(), container_->stopped.end(), j.id) !=
                       container_->stopped.end();
        EXPECT_EQ(stopped, j.purged);
    }
    auto completed = log_->WithMessage("Cleanup completed");
    ASSERT_EQ(completed.size(), 1u);
    // Two of the five jobs qualify: the failed one of three hours and the dead one just over two.
    EXPECT_EQ(completed[0]["cleaned_jobs"], 2);

    // The first pass removed both purged jobs from the fake, so this one finds nothing to do and
    // the count of records stays at one.
    service_->performCleanup(Context::Background());  // nothing left to purge: no record
    EXPECT_EQ(log_->WithMessage("Cleanup completed").size(), 1u);
}

}  // namespace
}  // namespace trevask::execution::service
