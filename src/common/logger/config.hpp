#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/core/duration.hpp"
#include "common/core/time.hpp"
#include "common/logger/field.hpp"
#include "common/logger/level.hpp"

namespace trevask::logger {

using LogLevel = std::string;

// A record as a sampling hook sees it.
struct Entry {
    Level level = Level::kInfo;
    Time time;
    std::string_view logger_name;
    std::string_view caller;  // "dir/file:line"
    std::string_view message;
    std::string_view stack;
};

using SamplingHook = std::function<void(const Entry& entry, std::span<const Field> fields)>;

// Sampling of every record of a logger: per one-second window and per level and message, the
// first Initial records are written, then one in every Thereafter.
struct SamplingConfig {
    int Initial = 0;
    int Thereafter = 0;
    SamplingHook Hook{};  // Called for every dropped record; may be empty.
};

// How a Logger is built; filled from the "logging" section of the configuration. Every member
// has an initializer so that designated initializers may name only the members they set.
struct Config {
    LogLevel Level{};                        // "debug" ... "fatal", any case; "" means info
    std::vector<std::string> Output{};       // "stdout", "stderr" or file paths; empty: stdout
    std::vector<std::string> ErrorOutput{};  // for the logger's own errors; empty: stderr
    std::map<std::string, nlohmann::json> InitialFields{};
    std::shared_ptr<SamplingConfig> Sampling{};
    std::string Environment{};
    std::string Format{};  // carried only; the development flag chooses the encoding
};

// Settings of WithCustomSampling.
struct SamplerConfig {
    bool Enabled = false;
    int Initial = 0;
    int Thereafter = 0;
    Duration Tick{};
    LogLevel MinLevel{};
    bool LogSampledOut = false;
};

SamplerConfig HighVolumeSamplerConfig();

}  // namespace trevask::logger
