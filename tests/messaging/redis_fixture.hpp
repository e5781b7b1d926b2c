#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/messaging/config.hpp"
#include "common/messaging/message.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_server.hpp"

namespace trevask::messaging {

using namespace std::chrono_literals;

using trevask::testing::FastTimings;

// Polls pred until it holds, every 5 ms (a look is often a round trip to Redis, which a tight
// loop would crowd out), up to the limit only a hang reaches.
inline bool Eventually(const std::function<bool()>& pred) {
    return trevask::testing::Eventually(pred, [] { std::this_thread::sleep_for(5ms); });
}

// Records what a subscriber delivers; the behaviour decides each outcome (success when none).
class Inbox {
 public:
    using Behaviour = std::function<Status(const Context&, const Message&)>;

    explicit Inbox(Behaviour behaviour = nullptr) : behaviour_(std::move(behaviour)) {}

    MessageHandler Handler() {
        // The handler points to this Inbox, which must therefore outlive each subscription using
        // it. The message is recorded before the behaviour runs, so failed deliveries count too,
        // and the lock is released first, so a slow behaviour does not block Count().
        return [this](const Context& ctx, Message message) -> Status {
            {
                std::lock_guard lock(mu_);
                messages_.push_back(message);
            }
            return behaviour_ ? behaviour_(ctx, message) : Ok();
        };
    }

    std::vector<Message> Messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }
    size_t Count() const { return Messages().size(); }
    bool WaitForCount(size_t n) const {
        return Eventually([&] { return Count() >= n; });
    }

 private:
    Behaviour behaviour_;
    mutable std::mutex mu_;
    std::vector<Message> messages_;  // Guarded by mu_.
};

// One redis-server per test suite, emptied before each test.
class RedisTest : public ::testing::Test {
 protected:
    static void SetUpTestSuite() {
        auto started = trevask::testing::RedisServer::Start();
        ASSERT_TRUE(started) << started.error().Text();
        server_ = std::move(*started);
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        // A server that failed to start leaves the pointer null.
        ASSERT_NE(server_, nullptr);
        auto flushed = server_->Cli({"FLUSHALL"});
        ASSERT_TRUE(flushed) << flushed.error().Text();
    }

    // redis-cli's output split into lines.
    static std::vector<std::string> Cli(const std::vector<std::string>& args) {
        auto out = server_->Cli(args);
        // EXPECT, because ASSERT cannot be used in a function that returns a value; a failed
        // command gives no lines.
        EXPECT_TRUE(out) << out.error().Text();
        std::vector<std::string> lines;
        std::string text = out ? *out : "";
        // "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but the final newline adds none.
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return lines;
    }

    static std::string CliOne(const std::vector<std::string>& args) {
        auto lines = Cli(args);
        return lines.empty() ? "" : lines.front();
    }

    inline static std::unique_ptr<trevask::testing::RedisServer> server_;
};

}  // namespace trevask::messaging
