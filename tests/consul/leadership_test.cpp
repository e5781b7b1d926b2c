// The leader election among replicas, against the Consul simulator.
// The replicas pause and renew on a manual clock that only the tests move. Their sessions' TTL
// is an hour, which the simulator counts in real time: no session ends unless a test ends it.
#include <gtest/gtest.h>

#include <atomic>

#include "common/consul/leadership.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::consul {
namespace {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

using namespace std::chrono_literals;

constexpr Duration kTTL = 1h;
constexpr Duration kRenewal = kTTL / 3;
constexpr Duration kPause = 1s;
constexpr std::string_view kLeaderKey = "trevask/execution/leader";

class LeadershipTest : public ::testing::Test {
 protected:
    void SetUp() override {
        auto client = Client::New({.Address = consul_.Address()});
        ASSERT_TRUE(client) << client.error().Text();
        client_ = std::move(*client);
    }

    // A replica whose singleton work counts how many replicas run it at once.
    std::unique_ptr<Leadership> replica(const std::string& id, Duration lock_delay = 1s) {
        return std::make_unique<Leadership>(
            client_, trevask::testing::CaptureLogger(log_),
            LeadershipSettings{.key_prefix = "trevask/execution",
                               .replica_id = id,
                               .session_name = "trevask-execution/" + id,
                               .session_ttl = kTTL,
                               .lock_delay = lock_delay,
                               .retry_pause = kPause,
                               .watch_wait = 10min,
                               .clock = &clock_},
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

    // Starts a replica that leads, then one that follows: the second finds the key held, so
    // which one leads does not depend on the machine's pace. Returns once both hold a session
    // and their renewals wait on the clock.
    void startTwo(std::unique_ptr<Leadership>& a, std::unique_ptr<Leadership>& b) {
        a = replica("a");
        a->Start();
        ASSERT_TRUE(Eventually([&] { return a->CurrentRole() == Role::kLeader && acting_ == 1; }));
        b = replica("b");
        b->Start();
        ASSERT_TRUE(Eventually([&] { return b->HasSession() && clock_.Watchers() == 2; }));
    }

    static int leaders(std::initializer_list<Leadership*> replicas) {
        int n = 0;
        for (auto* r : replicas) {
            n += r->CurrentRole() == Role::kLeader ? 1 : 0;
        }
        return n;
    }

    // How often Consul was asked to renew the session.
    int renewals(const std::string& session) const {
        int n = 0;
        for (const auto& r : consul_.Requests()) {
            n += r.target == "/v1/session/renew/" + session ? 1 : 0;
        }
        return n;
    }

    sim::ConsulSim consul_;
    std::shared_ptr<Client> client_;
    ManualClock clock_;
    std::shared_ptr<trevask::testing::LogCapture> log_ =
        std::make_shared<trevask::testing::LogCapture>();
    std::atomic<int> acting_{0};
    std::atomic<int> most_acting_{0};
};

TEST_F(LeadershipTest, OneReplicaLeadsAndAnotherTakesOverAtOnceWhenItStops) {
    std::unique_ptr<Leadership> a, b;
    startTwo(a, b);
    EXPECT_EQ(b->CurrentRole(), Role::kFollower);
    EXPECT_EQ(consul_.KeyHolder(std::string(kLeaderKey)), "trevask-execution/a");

    // Each session as Consul's API takes it: tied to its TTL alone, released on invalidation.
    for (const auto& r : consul_.Requests()) {
        if (r.target == "/v1/session/create") {
            auto body = nlohmann::json::parse(r.body);
            EXPECT_EQ(body["TTL"], "1h0m0s");
            EXPECT_EQ(body["Behavior"], "release");
            EXPECT_EQ(body["LockDelay"], "1s");
            EXPECT_EQ(body["NodeChecks"], nlohmann::json::array());
        }
    }

    // Renewed at a third of the TTL of the clock; the first renewal may come sooner.
    const std::string session_a = a->SessionID();
    const std::string session_b = b->SessionID();
    auto renewed = [&](int n) {
        return Eventually([&] {
            return renewals(session_a) == n && renewals(session_b) == n && clock_.Watchers() == 2;
        });
    };
    clock_.Advance(kRenewal);
    ASSERT_TRUE(renewed(1));
    for (int n = 2; n <= 3; n++) {
        clock_.Advance(kRenewal - 1ms);
        EXPECT_EQ(renewals(session_a) + renewals(session_b), 2 * (n - 1)) << "renewed early";
        clock_.Advance(1ms);
        ASSERT_TRUE(renewed(n));
    }
    EXPECT_EQ(leaders({a.get(), b.get()}), 1);
    EXPECT_EQ(consul_.Sessions().size(), 2u);

    // The follower sees the key released and takes it after one pause (it was refused before):
    // the key was released before its session was destroyed, so no lock delay holds it.
    a->Stop(Context::Background());
    ASSERT_TRUE(
        Eventually([&] { return b->CurrentRole() == Role::kLeader || clock_.Watchers() == 2; }));
    if (b->CurrentRole() != Role::kLeader) {
        clock_.Advance(kPause);
    }
    // Its role changes before its singleton work starts.
    ASSERT_TRUE(Eventually([&] { return b->CurrentRole() == Role::kLeader && acting_ == 1; }));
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
    std::unique_ptr<Leadership> a, b;
    startTwo(a, b);
    consul_.SetUnreachable(24h);
    // The leader steps down as soon as a call fails: its blocking read fails at once. Each
    // replica counts its session as lost at its next renewal.
    ASSERT_TRUE(Eventually([&] { return acting_ == 0; }));
    clock_.Advance(kRenewal);
    ASSERT_TRUE(Eventually([&] { return !a->HasSession() && !b->HasSession(); }));
    // However long the outage lasts, every replica tries again after each pause, and fails.
    for (int i = 0; i < 3; i++) {
        // Both renewals and both campaigns wait for the clock.
        ASSERT_TRUE(Eventually([&] { return clock_.Watchers() == 4; }));
        EXPECT_EQ(leaders({a.get(), b.get()}), 0);
        EXPECT_FALSE(a->HasSession() || b->HasSession());
        clock_.Advance(kRenewal);
    }

    consul_.SetUnreachable(0s);
    ASSERT_TRUE(Eventually(
        [&] {
            return leaders({a.get(), b.get()}) == 1 && acting_ == 1 && a->HasSession() &&
                   b->HasSession();
        },
        [&] { clock_.Advance(kPause); }));
    EXPECT_EQ(most_acting_.load(), 1);
}

TEST_F(LeadershipTest, AReplicaWhoseSessionWasLostGetsANewOneAndLeadsAgain) {
    auto a = replica("a", /*lock_delay=*/0s);
    a->Start();
    ASSERT_TRUE(Eventually([&] { return a->CurrentRole() == Role::kLeader; }));
    const std::string first = a->SessionID();
    // Consul forgets the session (an operator, a lost server): the next renewal answers 404,
    // and a new session takes the key.
    ASSERT_TRUE(client_->DestroySession(Context::Background(), first));
    ASSERT_TRUE(Eventually(
        [&] {
            return a->SessionID() != first && a->HasSession() && a->CurrentRole() == Role::kLeader;
        },
        [&] { clock_.Advance(kPause); }));
    EXPECT_EQ(consul_.KeyHolder(std::string(kLeaderKey)), "trevask-execution/a");
    EXPECT_FALSE(log_->WithMessage("Consul session expired").empty()) << log_->Text();
}

}  // namespace
}  // namespace trevask::consul
