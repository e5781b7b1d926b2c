#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/result.hpp"

namespace trevask::logger {

// Severities from lowest to highest. Critical, alert and emergency records are written at
// kFatal with an extra "level" field.
enum class Level : int8_t {
    kDebug = -1,
    kInfo = 0,
    kWarn = 1,
    kError = 2,
    kDPanic = 3,
    kPanic = 4,
    kFatal = 5,
};

std::string_view LevelText(Level level);

// Parses a level name in any letter case; the empty text means info. Unknown names fail with
// "unrecognized level: %q".
Result<Level> ParseLevel(std::string_view text);

}  // namespace trevask::logger
