/*
 * Converts log levels to their lower-case names and configuration text back to levels. ParseLevel
 * compares against the names LevelText returns, so both directions share one spelling.
 */
#include "common/logger/level.hpp"

#include <cctype>

namespace trevask::logger {

std::string_view LevelText(Level level) {
    switch (level) {
        case Level::kDebug:
            return "debug";
        case Level::kInfo:
            return "info";
        case Level::kWarn:
            return "warn";
        case Level::kError:
            return "error";
        case Level::kDPanic:
            return "dpanic";
        case Level::kPanic:
            return "panic";
        case Level::kFatal:
            return "fatal";
    }
    // Reached only by a value that is no listed enumerator, such as one cast from an integer.
    return "unknown";
}

// Only whole names match: "WARN" gives kWarn, but "warning" is an error.
Result<Level> ParseLevel(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (lower.empty() || lower == "info") {
        return Level::kInfo;
    }
    // A new level has to be added to this list as well, or its name will not parse.
    for (Level l : {Level::kDebug, Level::kWarn, Level::kError, Level::kDPanic, Level::kPanic,
                    Level::kFatal}) {
        if (lower == LevelText(l)) {
            return l;
        }
    }
    // %q quotes the text as a Go string literal would.
    std::string quoted = "\"";
    // The message quotes the text as given, not the lower-case copy.
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return Error::New("unrecognized level: " + quoted);
}

}  // namespace trevask::logger
