// The launch lock that replicas share, against the Consul simulator: each replica's launches
// hold keys with its own session.
#include <gtest/gtest.h>

#include "execution/adapters/consul_launch_lock.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::adapters {
namespace {

class ConsulLaunchLockTest : public ::testing::Test {
 protected:
    void SetUp() override {
        auto client = consul::Client::New({.Address = consul_.Address()});
        ASSERT_TRUE(client) << client.error().Text();
        client_ = std::move(*client);
    }

    std::string session(const std::string& replica) {
        auto id =
            client_->CreateSession(Context::Background(), {.Name = "trevask-execution/" + replica,
                                                           .TTL = std::chrono::hours(1),
                                                           .LockDelay = std::chrono::seconds(1)});
        EXPECT_TRUE(id) << id.error().Text();
        return id ? *id : "";
    }

    sim::ConsulSim consul_;
    std::shared_ptr<consul::Client> client_;
    std::shared_ptr<trevask::testing::LogCapture> log_ =
        std::make_shared<trevask::testing::LogCapture>();
};

TEST_F(ConsulLaunchLockTest, LetsOneReplicaLaunchAServerAtATime) {
    const std::string a = session("a");
    const std::string b = session("b");
    auto logger = trevask::testing::CaptureLogger(log_);
    auto lock_a = NewConsulLaunchLock(
        client_, "trevask/execution", [&] { return a; }, logger);
    auto lock_b = NewConsulLaunchLock(
        client_, "trevask/execution", [&] { return b; }, logger);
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
    // which the leader holds meanwhile.
    auto leads = client_->AcquireKey(Context::Background(), "trevask/execution/leader", a, "a");
    ASSERT_TRUE(leads && *leads);
    auto escaped = lock_b->TryAcquire(Context::Background(), "../leader");
    ASSERT_TRUE(escaped && *escaped);
    EXPECT_EQ(consul_.KeyHolder("trevask/execution/leader"), "trevask-execution/a");
    bool sent = false;
    for (const sim::RecordedRequest& r : consul_.Requests()) {
        if (r.method == "PUT" && r.target.find("/launch/") != std::string::npos &&
            r.target.find("leader") != std::string::npos) {
            sent = true;  // its "/" escaped, so that no path resolution can climb
            EXPECT_EQ(r.target.find("/../"), std::string::npos) << r.target;
        }
    }
    EXPECT_TRUE(sent);
    EXPECT_FALSE(lock_a->TryAcquire(Context::Background(), ".."));
    auto no_session = NewConsulLaunchLock(
        client_, "trevask/execution", [] { return ""; }, logger);
    EXPECT_FALSE(no_session->TryAcquire(Context::Background(), "weather"));
}

}  // namespace
}  // namespace trevask::execution::adapters
