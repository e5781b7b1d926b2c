// The leader election among replicas and the shared launch lock, against the Consul simulator
// with short session TTLs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "execution/service/consul_launch_lock.hpp"
#include "execution/service/leadership.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::service {
namespace {

using namespace std::chrono_literals;

constexpr Duration kTTL = 1s;
constexpr Duration kLimit = 10s;

bool eventually(const std::function<bool()>& pred, Duration limit = kLimit) {
    auto until = SteadyClock::now() + limit;
    while (!pred()) {
        if (SteadyClock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class LeadershipTest : public ::testing::Test {
 protected:
    void SetUp() override {
        auto client = consul::Client::New({.Address = consul_.Address()});
        ASSERT_TRUE(client) << client.error().Text();
        client_ = std::move(*client);
    }

    // A replica whose singleton work counts how many replicas run it at once.
    std::unique_ptr<Leadership> replica(const std::string& id) {
        return std::make_unique<Leadership>(
            client_, trevask::testing::CaptureLogger(log_),
            LeadershipSettings{
                .replica_id = id, .session_ttl = kTTL, .retry_pause = 50ms, .watch_wait = 5s},
            LeadershipCallbacks{.on_elected =
                                    [this] {
                                        int now = ++acting_;
                                        int seen = most_acting_.load();
                                        while (now > seen &&
                                               !most_acting_.compare_exchange_weak(seen, now)) {
                                        }
                                    },
                                .on_demoted = [this] { --acting_; }});
    }

    static int leaders(std::initializer_list<Leadership*> replicas) {
        int n = 0;
        for (auto* r : replicas) {
            n += r->CurrentRole() == Role::kLeader ? 1 : 0;
        }
        return n;
    }

    sim::ConsulSim consul_{{.min_session_ttl = 500ms}};
    std::shared_ptr<consul::Client> client_;
    std::shared_ptr<trevask::testing::LogCapture> log_ =
        std::make_shared<trevask::testing::LogCapture>();
    std::atomic<int> acting_{0};
    std::atomic<int> most_acting_{0};
};

TEST_F(LeadershipTest, OneReplicaLeadsAndAnotherTakesOverAtOnceWhenItStops) {
    auto a = replica("a");
    auto b = replica("b");
    a->Start();
    b->Start();
    // One leads as soon as it has its session; the other may get its own a moment later.
    ASSERT_TRUE(eventually([&] {
        return leaders({a.get(), b.get()}) == 1 && a->HasSession() && b->HasSession();
    }));
    Leadership* leader = a->CurrentRole() == Role::kLeader ? a.get() : b.get();
    Leadership* follower = leader == a.get() ? b.get() : a.get();
    EXPECT_EQ(consul_.KeyHolder("trevask/execution/leader"),
              "trevask-execution/" + leader->Settings().replica_id);

    // Each session as Consul's API takes it: tied to its TTL alone, released on invalidation.
    for (const auto& r : consul_.Requests()) {
        if (r.target == "/v1/session/create") {
            auto body = nlohmann::json::parse(r.body);
            EXPECT_EQ(body["TTL"], "1s");
            EXPECT_EQ(body["Behavior"], "release");
            EXPECT_EQ(body["LockDelay"], "1s");
            EXPECT_EQ(body["NodeChecks"], nlohmann::json::array());
        }
    }

    // Renewed at a third of the TTL: the sessions outlive several TTLs.
    std::this_thread::sleep_for(3 * kTTL);
    EXPECT_EQ(leaders({a.get(), b.get()}), 1);
    EXPECT_EQ(consul_.Sessions().size(), 2u);

    leader->Stop(Context::Background());
    ASSERT_TRUE(eventually([&] { return follower->CurrentRole() == Role::kLeader; }));
    // The key was released before its session was destroyed, so no lock delay held it.
    std::vector<std::string> ending;
    for (const auto& r : consul_.Requests()) {
        if (r.raw_query.starts_with("release=")) {
            ending.push_back("release");
        } else if (r.target.starts_with("/v1/session/destroy/")) {
            ending.push_back("destroy");
        }
    }
    EXPECT_EQ(ending, (std::vector<std::string>{"release", "destroy"}));
    EXPECT_EQ(consul_.Sessions().size(), 1u);
    EXPECT_EQ(most_acting_.load(), 1);
    EXPECT_EQ(log_->WithMessage("Replica role changed").size(), 3u) << log_->Text();
}

TEST_F(LeadershipTest, NobodyLeadsWhileConsulCannotBeReachedAndOneDoesAgainAfterwards) {
    auto a = replica("a");
    auto b = replica("b");
    a->Start();
    b->Start();
    ASSERT_TRUE(eventually([&] { return leaders({a.get(), b.get()}) == 1; }));

    const Duration outage = 3 * kTTL;
    consul_.SetUnreachable(outage);
    auto outage_ends = SteadyClock::now() + outage;
    // The leader steps down as soon as a call fails, at the latest at its next renewal; each
    // replica counts its session as lost at its next renewal. Both within the outage, which
    // lasts several renewals.
    ASSERT_TRUE(eventually([&] { return acting_ == 0; }, outage - 500ms));
    ASSERT_TRUE(eventually([&] { return !a->HasSession() && !b->HasSession(); }, outage - 500ms));
    while (SteadyClock::now() < outage_ends - 100ms) {
        ASSERT_EQ(leaders({a.get(), b.get()}), 0);
        EXPECT_FALSE(a->HasSession() || b->HasSession());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(eventually([&] { return leaders({a.get(), b.get()}) == 1; }));
    EXPECT_TRUE(eventually([&] { return a->HasSession() && b->HasSession(); }));
    EXPECT_EQ(acting_.load(), 1);
    EXPECT_EQ(most_acting_.load(), 1);
}

TEST_F(LeadershipTest, TheLaunchLockLetsOneReplicaLaunchAServerAtATime) {
    auto a = replica("a");
    auto b = replica("b");
    a->Start();
    b->Start();
    ASSERT_TRUE(eventually([&] { return a->HasSession() && b->HasSession(); }));
    auto logger = trevask::testing::CaptureLogger(log_);
    auto lock_a = NewConsulLaunchLock(
        client_, "trevask/execution", [&] { return a->SessionID(); }, logger);
    auto lock_b = NewConsulLaunchLock(
        client_, "trevask/execution", [&] { return b->SessionID(); }, logger);
    auto lease = lock_a->TryAcquire(Context::Background(), "weather");
    ASSERT_TRUE(lease && *lease) << (lease ? "" : lease.error().Text());
    EXPECT_EQ(consul_.KeyHolder("trevask/execution/launch/weather"), "trevask-execution/a");

    // Neither another replica nor a second launch of the same replica gets it.
    for (auto* lock : {&lock_b, &lock_a}) {
        auto refused = (*lock)->TryAcquire(Context::Background(), "weather");
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, nullptr);
    }
    auto other = lock_b->TryAcquire(Context::Background(), "notes");
    ASSERT_TRUE(other && *other);

    lease->reset();  // the launch is over
    EXPECT_EQ(consul_.KeyHolder("trevask/execution/launch/weather"), "");
    auto next = lock_b->TryAcquire(Context::Background(), "weather");
    ASSERT_TRUE(next && *next);

    // A server name stays one key segment: the follower's "../leader" is not the leader key,
    // which it could not take.
    ASSERT_TRUE(eventually([&] { return leaders({a.get(), b.get()}) == 1; }));
    auto& follower_lock = a->CurrentRole() == Role::kLeader ? lock_b : lock_a;
    auto escaped = follower_lock->TryAcquire(Context::Background(), "../leader");
    ASSERT_TRUE(escaped && *escaped);
    EXPECT_FALSE(lock_a->TryAcquire(Context::Background(), ".."));
    auto no_session = NewConsulLaunchLock(
        client_, "trevask/execution", [] { return ""; }, logger);
    EXPECT_FALSE(no_session->TryAcquire(Context::Background(), "weather"));
}

TEST_F(LeadershipTest, AReplicaWhoseSessionWasLostGetsANewOneAndLeadsAgain) {
    auto a = replica("a");
    a->Start();
    ASSERT_TRUE(eventually([&] { return a->CurrentRole() == Role::kLeader; }));
    const std::string first = a->SessionID();
    // Consul forgets the session (an operator, a lost server): the renewal answers 404.
    auto destroyed = client_->DestroySession(Context::Background(), first);
    ASSERT_TRUE(destroyed);
    ASSERT_TRUE(eventually([&] { return a->SessionID() != first && a->HasSession(); }));
    // The destroyed session's lock delay runs out, then the new session takes the key.
    ASSERT_TRUE(eventually([&] { return a->CurrentRole() == Role::kLeader; }));
    EXPECT_EQ(consul_.KeyHolder("trevask/execution/leader"), "trevask-execution/a");
    EXPECT_FALSE(log_->WithMessage("Consul session expired").empty()) << log_->Text();
}

}  // namespace
}  // namespace trevask::execution::service
