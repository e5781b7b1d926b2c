#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger/logger.hpp"

namespace trevask::testing {

// A log destination that keeps every record in memory, for assertions on what was logged.
class LogCapture final : public logger::Destination {
 public:
    Status Write(std::string_view data) override {
        std::lock_guard lock(mu_);
        text_.append(data);
        return Ok();
    }
    Status Sync() override { return Ok(); }

    std::string Text() const {
        std::lock_guard lock(mu_);
        return text_;
    }

    // Each JSON line as an object (for loggers built without the development flag).
    std::vector<nlohmann::json> Records() const {
        std::vector<nlohmann::json> out;
        std::string all = Text();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            std::string line = all.substr(start, end - start);
            if (!line.empty()) {
                out.push_back(nlohmann::json::parse(line));
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return out;
    }

    // The records whose "msg" equals msg.
    std::vector<nlohmann::json> WithMessage(std::string_view msg) const {
        std::vector<nlohmann::json> out;
        for (auto& r : Records()) {
            if (r.value("msg", "") == msg) {
                out.push_back(r);
            }
        }
        return out;
    }

    void Clear() {
        std::lock_guard lock(mu_);
        text_.clear();
    }

 private:
    mutable std::mutex mu_;
    std::string text_;
};

// A JSON logger at debug level writing into a fresh capture.
inline logger::Logger CaptureLogger(const std::shared_ptr<LogCapture>& capture,
                                    logger::Config cfg = {}) {
    if (cfg.Level.empty()) {
        cfg.Level = "debug";
    }
    logger::Options options;
    options.outputs = {capture};
    options.error_outputs = {capture};
    return *logger::NewLogger(cfg, /*isDebug=*/false, options);
}

}  // namespace trevask::testing
