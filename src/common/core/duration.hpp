#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/core/result.hpp"

namespace trevask {

// Durations are nanosecond counts, as everywhere in the platform's texts.
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The compact text form: "0s", "250ms", "1.5s", "1m30s", "1h0m0s", "3m0.412s", "1µs".
std::string FormatDuration(Duration d);

// Parses duration text: an optional sign, then one or more decimal numbers each followed by a
// unit of "ns", "us", "µs", "μs", "ms", "s", "m" or "h" ("1h30m", "-1.5s"); "0" alone is zero.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace trevask
