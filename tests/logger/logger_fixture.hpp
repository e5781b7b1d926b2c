#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/core/clock.hpp"
#include "common/logger/logger.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::logger {

// Sets the process's time zone (a POSIX TZ text such as "<+01>-1") for the life of the object.
// The logger caches the formatted local time per second, so a test that switches zones uses
// instants that no other zone has formatted.
class ScopedTimeZone {
 public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
    std::optional<std::string> old_;
};

inline std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Builds loggers that write into captures and take their time from manual clocks.
class LoggerFixture : public ::testing::Test {
 protected:
    Logger Make(const Config& cfg, bool isDebug, Time now,
                std::shared_ptr<testing::LogCapture> out = nullptr) {
        clocks_.push_back(std::make_unique<ManualClock>(now));
        Options options;
        options.outputs = {out ? out : out_};
        options.error_outputs = {errors_};
        options.clock = clocks_.back().get();
        auto log = NewLogger(cfg, isDebug, options);
        if (!log) {
            ADD_FAILURE() << log.error().Text();
            return NewNop();
        }
        return *log;
    }

    // The clock of the logger made last.
    ManualClock& LastClock() { return *clocks_.back(); }

    std::shared_ptr<testing::LogCapture> out_ = std::make_shared<testing::LogCapture>();
    std::shared_ptr<testing::LogCapture> errors_ = std::make_shared<testing::LogCapture>();

 private:
    std::vector<std::unique_ptr<ManualClock>> clocks_;
};

}  // namespace trevask::logger
