// Several processes of the built binary against one Redis and the simulators: the singleton
// work runs on one replica, and leadership moves when that replica stops, dies or loses Consul.
#include <fmt/format.h>

#include "tests/execution/stack_fixture.hpp"
#include "tests/support/together.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

// leader() compares the name of this key's holder with "trevask-execution/" plus a replica's id,
// so replica "a" leads while the holder reads "trevask-execution/a".
constexpr std::string_view kLeaderKey = "trevask/execution/leader";

// Leadership is seen from two sides here: leader() asks the Consul simulator who holds the key,
// role() asks a replica what it believes of itself. The two can differ for a moment around a
// change, so a test that depends on both waits for both. The helpers share replicas_, which
// startReplica fills in the order of the starts.
class ReplicasTest : public StackTest {
 protected:
    struct Replica {
        std::string id;
        int port = 0;
        std::unique_ptr<Process> process;
    };

    // Returns as soon as the process is started, not when it serves; awaitServing must follow
    // before requests are sent. The settings come by value because the port, the id and the rate
    // limit are overwritten for this one replica.
    Replica& startReplica(const std::string& id, devstack::ServiceSettings settings) {
        auto port = FreeLoopbackPort();
        EXPECT_TRUE(port) << port.error().Text();
        // A failed port search has been recorded by the line above; 0 keeps the empty result from
        // being read.
        settings.port = port.value_or(0);
        settings.replica_id = id;
        settings.rate_limit = false;  // the tests poll /ready
        // The directory is named after the id, so two replicas of one test need different ids or
        // they would share a configuration file.
        std::string dir = (dir_.Path() / id).string();
        std::string config = stack_->WriteConfig(dir, TREVASK_SOURCE_DIR, settings);
        ProcessOptions options;
        options.working_dir = dir;
        options.args = {"-config", config};
        // The vector holds pointers, so a reference returned for the first replica stays valid
        // when the second is added and the vector grows.
        auto& replica = replicas_.emplace_back(std::make_unique<Replica>());
        replica->id = id;
        replica->port = settings.port;
        replica->process = Process::Start(TREVASK_EXECUTION_BINARY, options);
        return *replica;
    }

    // Hides the fixture's awaitServing that takes a process: in these tests the call needs a
    // Replica, whose port is polled together with its process.
    bool awaitServing(Replica& r) {
        auto serving = devstack::AwaitServing(*r.process, r.port, kStackLimit);
        EXPECT_TRUE(serving) << serving.error().Text();
        return serving.has_value();
    }

    // The role /ready reports, in its data or its error details; empty without an answer.
    std::string role(const Replica& r) {
        auto resp = client_.Get(Context::Background(),
                                "http://127.0.0.1:" + std::to_string(r.port) + "/ready");
        if (!resp) {
            return "";
        }
        // With exceptions switched off, a body that is not JSON becomes a discarded value that
        // contains neither path, and so ends in the failure below.
        const auto body = nlohmann::json::parse(resp->body, nullptr, false);
        for (const auto* at : {"/data/role", "/error/details/role"}) {
            if (auto pointer = nlohmann::json::json_pointer(at); body.contains(pointer)) {
                return body.at(pointer).get<std::string>();
            }
        }
        // Marks the test as failed without leaving it, so a polling loop around role() goes on
        // with an empty role.
        ADD_FAILURE() << "no role in " << resp->body;
        return "";
    }

    // Stricter than role(), which reads the body whatever the status: a replica can report its
    // role and still not be ready.
    bool answersReady(const Replica& r) {
        auto resp = client_.Get(Context::Background(),
                                "http://127.0.0.1:" + std::to_string(r.port) + "/ready");
        return resp && resp->status == 200;
    }

    // The replica whose session holds the leader key; null when nobody holds it.
    Replica* leader() {
        // An empty or foreign holder matches no replica. The pointer returned belongs to replicas_
        // and can be compared by address, as takeover() does.
        std::string holder = stack_->Consul().KeyHolder(std::string(kLeaderKey));
        for (auto& r : replicas_) {
            if (holder == "trevask-execution/" + r->id) {
                return r.get();
            }
        }
        return nullptr;
    }

    // Needs exactly two started replicas, and r must be one of them: for the first it gives index
    // 1, for the second index 0.
    Replica& other(const Replica& r) { return *replicas_[replicas_[0].get() == &r ? 1 : 0]; }

    // Starts replicas "a" and "b" and waits until one of them holds the leader key; that one,
    // or null.
    Replica* startTwo(const devstack::ServiceSettings& settings) {
        // Both processes are started before either is waited for, so either may win the key; tests
        // must use the returned replica and not assume that "a" leads.
        Replica& a = startReplica("a", settings);
        Replica& b = startReplica("b", settings);
        if (!awaitServing(a) || !awaitServing(b) ||
            !eventually([&] { return leader() != nullptr; })) {
            return nullptr;
        }
        return leader();
    }

    // Sends sig to the leader; how long until the other replica holds the key.
    std::optional<Duration> takeover(Replica& old, int sig) {
        // Empty when the signal could not be sent or the other replica did not get the key in
        // time. The successor is picked beforehand, and a different holder does not count.
        Replica& next = other(old);
        if (!old.process->Signal(sig)) {
            return std::nullopt;
        }
        // The time runs from just after the signal to the first look that finds the key with the
        // successor, so it includes the delay of the polling.
        auto signalled = SteadyClock::now();
        if (!eventually([&] { return leader() == &next; }, 5ms)) {
            return std::nullopt;
        }
        return SteadyClock::now() - signalled;
    }

    std::vector<std::unique_ptr<Replica>> replicas_;
};

// Both replicas see the same dead job and the same healthy instance, so work done by both would
// show as a second purge or a second event.
TEST_F(ReplicasTest, OneStartedEventPerServerAndOnePurgePerDeadJob) {
    Replica* leading = startTwo({.cleanup_interval = "200ms"});
    ASSERT_NE(leading, nullptr);
    Replica& first = *leading;
    // Holding the key in Consul comes before both replicas report their roles; the later checks
    // count on first being the leader and the other the follower.
    ASSERT_TRUE(eventually([&] {
        return role(first) == "leader" && role(other(first)) == "follower";
    })) << first.process->Stdout();

    // A healthy instance in Consul, and a job that failed three hours ago.
    stack_->Consul().RegisterService({.id = "svc-notes",
                                      .name = "mcp-notes",
                                      .tags = {"trevask-mcp-server"},
                                      .meta = {{"server_name", "notes"}, {"server_id", "s-notes"}},
                                      .port = 31001,
                                      .checks = {{.name = "http", .status = "passing"}}});
    const std::string stale = "mcp-trevask-stale-aaaaaaaa";
    // The plan must be in place before the job is registered, since it decides how the job's
    // allocation ends.
    stack_->Nomad().SetPlan(stale, {.outcome = sim::AllocationPlan::Outcome::kFail});
    ASSERT_TRUE(stack_->Nomad().RunJobHCL(fmt::format(R"hcl(
job "{}" {{
  datacenters = ["dc1"]
  group "server" {{
    network {{
      port "http" {{}}
    }}
    task "server" {{
      driver = "docker"
      config {{
        image = "ghcr.io/acme/stale:1"
      }}
    }}
  }}
}}
)hcl",
                                                      stale)));
    ASSERT_TRUE(stack_->Nomad().WaitForPlacement(stale, 10s));
    // Ageing the job stands in for three hours of waiting: the failed job becomes old enough for
    // the cleanup at once.
    ASSERT_TRUE(stack_->Nomad().AgeJob(stale, 3h));

    ASSERT_TRUE(eventually([&] { return stack_->Nomad().Job(stale) == std::nullopt; }));
    // The window has to be open before the leader is stopped, or there would be no event for it to
    // publish on the way out.
    ASSERT_TRUE(awaitRecord(*first.process, "Started aggregation window for server"));
    std::this_thread::sleep_for(1s);  // five more cleanup ticks on each replica
    size_t purges = 0;
    // Counts requests and not missing jobs: a second DELETE for a job already gone would leave the
    // job list unchanged, but it shows here.
    for (const auto& r : stack_->Nomad().Requests()) {
        purges += r.method == "DELETE" && r.target.starts_with("/v1/job/" + stale) ? 1 : 0;
    }
    EXPECT_EQ(purges, 1u);

    // The follower announces nothing; the leader publishes its open window as it stops.
    terminate(*other(first).process);
    // The leader goes last. Stopped first, it would free the key, and the follower could take over
    // and announce the same server.
    terminate(*first.process);
    EXPECT_EQ(envelopes("execution.server.started"), 1u);
    EXPECT_EQ(countRecords(other(first).process->Stdout(), "Started aggregation window for server"),
              0u);
}

TEST_F(ReplicasTest, AStoppedLeaderIsReplacedWithinThreeSeconds) {
    // A TTL far beyond the three seconds: the stopping leader gives its key back itself.
    Replica* old = startTwo({.session_ttl = "30s"});
    ASSERT_NE(old, nullptr);
    Replica& next = other(*old);
    auto took = takeover(*old, SIGTERM);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 3s);
    EXPECT_EQ(role(next), "leader");
    // The key changes hands before the old process has ended, so its exit is awaited separately;
    // only status 0 counts as an orderly stop.
    auto status = old->process->Wait(kStackLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(0)) << old->process->Stdout();
    // The log line may reach the output later than the key changes hands, so it is awaited before
    // the record is picked out and its fields compared.
    ASSERT_TRUE(awaitRecord(*next.process, "Replica role changed"));
    auto changed = consoleRecord(next.process->Stdout(), "Replica role changed");
    ASSERT_FALSE(changed.is_null()) << next.process->Stdout();
    EXPECT_EQ(changed["role"], "leader");
    EXPECT_EQ(changed["replica_id"], next.id);
    terminate(*next.process);
}

TEST_F(ReplicasTest, AKilledLeaderIsReplacedOnceItsSessionExpires) {
    Replica* old = startTwo({.session_ttl = "2s"});
    ASSERT_NE(old, nullptr);
    Replica& next = other(*old);
    auto took = takeover(*old, SIGKILL);
    ASSERT_TRUE(took);
    // SIGKILL leaves the process no chance to give the key back, so the session has to run out
    // first: 2 s of TTL plus 3 s for the takeover. A takeover after 4 s passes, one after 6 s
    // fails.
    EXPECT_LT(*took, 2s + 3s);
    EXPECT_EQ(role(next), "leader");
    terminate(*next.process);
}

TEST_F(ReplicasTest, NoReplicaLeadsWhileConsulIsUnreachableAndOneDoesAfterwards) {
    // Which replica leads does not matter here, so the result is only checked for null and both
    // are watched by index.
    ASSERT_NE(startTwo({.session_ttl = "2s"}), nullptr);
    Replica& a = *replicas_[0];
    Replica& b = *replicas_[1];
    // A replica must know that it leads before the outage starts; otherwise the test could pass
    // without any leader having stepped down.
    ASSERT_TRUE(eventually([&] { return role(a) == "leader" || role(b) == "leader"; }));

    // Long enough for every session to expire meanwhile; the production case is 20 s.
    const auto outage = 5s;
    stack_->Consul().SetUnreachable(outage);
    const auto ends = SteadyClock::now() + outage;
    // A leader steps down at its next failed call, a renewal at the latest (a third of the TTL).
    std::this_thread::sleep_for(1500ms);
    // A third of the 2 s TTL is about 0.7 s, so the 1.5 s pause leaves room for the failed
    // renewal. The loop then samples from about 1.5 s to 4.8 s and ends 200 ms early, so that a
    // leader elected right after the outage is not taken for one during it.
    while (SteadyClock::now() < ends - 200ms) {
        EXPECT_NE(role(a), "leader");
        EXPECT_NE(role(b), "leader");
        std::this_thread::sleep_for(100ms);
    }
    // Comparing the two conditions with != is an exclusive or: two leaders fail it just as none
    // does.
    ASSERT_TRUE(eventually(
        [&] { return (role(a) == "leader") != (role(b) == "leader") && leader() != nullptr; }));
    terminate(*a.process);
    terminate(*b.process);
}

TEST_F(ReplicasTest, TenConcurrentStartsOverTwoReplicasLaunchOneJob) {
    ASSERT_NE(startTwo({}), nullptr);
    // Each of the ten callers below must get 201, so neither replica may still be refusing work
    // when they start.
    for (auto& r : replicas_) {
        ASSERT_TRUE(eventually([&] { return answersReady(*r); }));
    }
    constexpr int kCallers = 10;
    // Sized in advance so that each caller writes its own element and no lock is needed.
    std::vector<int> statuses(kCallers);
    RunTogether(kCallers, [&](int i) {
        // Even callers go to the first replica and odd ones to the second, five each, so the
        // launch has to be kept single across processes and not just within one.
        const Replica& r = *replicas_[i % 2];
        nlohmann::json body = {{"server_id", "s-weather"},
                               {"server_name", "weather"},
                               {"is_trevask_instance", true},
                               {"config", {{"identifier", "ghcr.io/acme/weather:1"}}}};
        auto resp = client_.Post(Context::Background(),
                                 "http://127.0.0.1:" + std::to_string(r.port) + "/v1/instances",
                                 body.dump(), bearer());
        // A call without an answer is stored as 0, which then differs from the expected 201.
        statuses[i] = resp ? resp->status : 0;
    });
    EXPECT_EQ(statuses, std::vector<int>(kCallers, 201));

    ASSERT_TRUE(eventually([&] {
        auto jobs = jobsOf("weather");
        return jobs.size() == 1 && stack_->Nomad().WaitForPlacement(jobs[0], 10s);
    }));
    // Leases end with their launches; any second launch would have registered by now.
    std::this_thread::sleep_for(1s);
    // A repeated registration under the same job id would not add a job, so the requests are
    // counted as well as the jobs. The exact target leaves out listings, which carry a query.
    size_t registrations = 0;
    for (const auto& r : stack_->Nomad().Requests()) {
        registrations += (r.method == "POST" || r.method == "PUT") && r.target == "/v1/jobs";
    }
    EXPECT_EQ(registrations, 1u);
    EXPECT_EQ(jobsOf("weather").size(), 1u);
    for (auto& r : replicas_) {
        terminate(*r->process);
    }
}

TEST_F(ReplicasTest, AnIdleConsumerOfAStoppedProcessIsRemoved) {
    const std::string topic = "registry.server.updated";
    // The command prints field names and values on alternating lines, so the line after "name" is
    // a consumer's name. A failed command gives an empty list, which the waits below treat as not
    // yet there.
    auto consumers = [&] {
        std::vector<std::string> names;
        auto out = stack_->Redis().Cli({"XINFO", "CONSUMERS", topic, "mcp-execution"});
        auto lines = out ? Split(*out, "\n") : std::vector<std::string>{};
        for (size_t i = 0; i + 1 < lines.size(); i++) {
            if (lines[i] == "name") {
                names.push_back(lines[i + 1]);
            }
        }
        return names;
    };
    const devstack::ServiceSettings settings{.cleanup_interval = "200ms",
                                             .consumer_idle_limit = "1s"};
    Replica& first = startReplica("a", settings);
    ASSERT_TRUE(awaitServing(first));
    ASSERT_TRUE(eventually([&] { return consumers().size() == 1; }));
    const std::string old_name = consumers()[0];
    // "<host>-<pid>-<short id>"
    const std::string pid = fmt::format("-{}-", first.process->Pid());
    // Searched from the end because the host part may itself contain hyphens and digits. With host
    // "box" and pid 4242 the match is at 3 and 6 long, so the name must have 3 + 6 + 8 = 17
    // characters.
    const size_t at = old_name.rfind(pid);
    EXPECT_TRUE(at != std::string::npos && old_name.size() == at + pid.size() + 8) << old_name;
    terminate(*first.process);

    // A consumer of a process that died holding an entry: that entry must not be lost.
    publish(topic, {{"id", "s-held"}, {"name", "held"}});
    // Reading with ">" hands the new entry to "ghost" and creates that consumer; without an
    // acknowledgement the entry stays pending under its name. The first process is stopped by now
    // and cannot take the entry first.
    ASSERT_TRUE(stack_->Redis().Cli(
        {"XREADGROUP", "GROUP", "mcp-execution", "ghost", "COUNT", "1", "STREAMS", topic, ">"}));

    Replica& second = startReplica("b", settings);
    ASSERT_TRUE(awaitServing(second));
    ASSERT_TRUE(eventually([&] {
        auto names = consumers();
        return std::find(names.begin(), names.end(), old_name) == names.end();
    })) << second.process->Stdout();
    // The consumer holding an entry stays.
    auto names = consumers();
    // Deleting a consumer in Redis drops its pending list too, so removing "ghost" would lose
    // track of the entry for s-held.
    EXPECT_NE(std::find(names.begin(), names.end(), "ghost"), names.end());
    ASSERT_TRUE(awaitRecord(*second.process, "Removed idle consumer"));
    auto removed = consoleRecord(second.process->Stdout(), "Removed idle consumer");
    ASSERT_FALSE(removed.is_null()) << second.process->Stdout();
    EXPECT_EQ(removed["consumer"], old_name);
    terminate(*second.process);
}

}  // namespace
}  // namespace trevask::testing
