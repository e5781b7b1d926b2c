// Parses arbitrary duration text, and formats arbitrary durations; what one side produces the
// other must read back exactly.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/core/duration.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

bool isDurationChar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'h' || c == 'm' || c == 's' ||
           c == 'n' || c == '\xc2' || c == '\xb5';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace trevask;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto parsed = ParseDuration(text)) {
        const std::string formatted = FormatDuration(*parsed);
        auto again = ParseDuration(formatted);
        check(again.has_value() && *again == *parsed);
        check(FormatDuration(*again) == formatted);
    } else {
        check(!parsed.error().Text().empty());
    }

    // The first eight bytes as a duration: its text reads back as the same value.
    if (size >= sizeof(int64_t)) {
        int64_t ns = 0;
        std::memcpy(&ns, data, sizeof(ns));
        const std::string formatted = FormatDuration(Duration(ns));
        for (char c : formatted) {
            check(isDurationChar(c));
        }
        auto back = ParseDuration(formatted);
        check(back.has_value() && back->count() == ns);
    }
    return 0;
}
