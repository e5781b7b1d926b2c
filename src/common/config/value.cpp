/*
 * Renders a configuration value as plain text for the type it holds at the moment. Lists and maps
 * call Text again on each of their elements, so nesting of any depth ends up in one string.
 */
#include "common/config/value.hpp"

#include <charconv>

namespace trevask::config {
namespace {

// Shortest text that reads back as the same number, without an exponent.
std::string formatFloat(double v) {
    // Fixed notation writes every digit out, 1e21 as a 1 with 21 zeros; the widest doubles need a
    // little over 300 characters, which fits.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    if (ec != std::errc()) {
        return std::to_string(v);
    }
    return std::string(buf, end);
}

}  // namespace

std::string Value::Text() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return ""; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return formatFloat(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(Duration d) const { return FormatDuration(d); }
        // Elements are joined without quotes or escapes, so a null between 1 and 2 gives "[1  2]".
        std::string operator()(const List& list) const {
            std::string out = "[";
            for (size_t i = 0; i < list.size(); i++) {
                if (i > 0) {
                    out.push_back(' ');
                }
                out += list[i].Text();
            }
            return out + "]";
        }
        // std::map iterates in key order, so equal maps give equal text.
        std::string operator()(const Map& map) const {
            std::string out = "map[";
            bool first = true;
            for (const auto& [k, v] : map) {
                if (!first) {
                    out.push_back(' ');
                }
                first = false;
                out += k + ":" + v.Text();
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, v_);
}

}  // namespace trevask::config
