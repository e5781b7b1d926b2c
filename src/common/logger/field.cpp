/*
 * Encodes the fields of log records as JSON members and writes text as JSON string literals.
 * Field::AppendJSON writes the key, then picks the value's encoding by kind_, which tells which
 * union member is live. Text goes through AppendJSONString, which checks it as UTF-8, while JSON
 * values use the library's own dump. Results are appended to the caller's string, so a whole
 * record can be built in one buffer.
 */
#include "common/logger/field.hpp"

#include <nlohmann/json.hpp>

#include "common/core/duration.hpp"

namespace trevask::logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8Length(std::string_view s, size_t i) {
    // The index i must be inside s. An ASCII byte also yields 0 below, so callers handle bytes
    // under 0x80 themselves.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = 0;
    uint32_t min = 0;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, and bytes above 0xf4 only code
    // points past U+10FFFF, so neither is accepted as a first byte.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    // The mask keeps the payload bits of the first byte: 0x1f, 0x0f or 0x07 for n of 2, 3 or 4.
    // For e2 82 ac, cp starts at 2, becomes 0x82 and ends as 0x20ac.
    uint32_t cp = c & (0xff >> (n + 1));
    for (size_t k = 1; k < n; k++) {
        if ((b(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (b(i + k) & 0x3f);
    }
    // The lower bound rejects overlong forms: e0 80 80 decodes to 0, below 0x800. Surrogates are
    // not valid in UTF-8 either.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            out.push_back(static_cast<char>(c));
            i++;
            continue;
        }
        if (c >= 0x80) {
            size_t n = utf8Length(s, i);
            // Only one byte is skipped, so decoding picks up again at the next possible start. A
            // text cut off after e2 82 therefore yields two replacement characters.
            if (n == 0) {
                out.append("\\ufffd");
                i++;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
        i++;
    }
    out.push_back('"');
}

// Errors, JSON values and string lists are read through pointers, so the objects given to the
// constructor must still exist.
void Field::AppendJSON(std::string& out) const {
    AppendJSONString(out, key_);
    out.push_back(':');
    switch (kind_) {
        case Kind::kString:
            AppendJSONString(out, str_);
            break;
        case Kind::kInt:
            out.append(std::to_string(int_));
            break;
        case Kind::kBool:
            out.append(bool_ ? "true" : "false");
            break;
        case Kind::kDouble:
            // The JSON library writes NaN and infinity as null, which std::to_string would turn
            // into invalid JSON.
            out.append(nlohmann::json(double_).dump());
            break;
        case Kind::kDuration:
            // int_ holds nanoseconds here, as the constructor converted the duration.
            AppendJSONString(out, FormatDuration(Duration(int_)));
            break;
        case Kind::kError:
            AppendJSONString(out, error_->Text());
            break;
        case Kind::kJson:
            // An indent of -1 keeps the value on one line. The replace handler matters because
            // dump throws on invalid UTF-8 by default, and a logging call would then fail over its
            // data.
            out.append(json_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            break;
        case Kind::kOrderedJson:
            out.append(
                ordered_json_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            break;
        case Kind::kStrings: {
            out.push_back('[');
            bool first = true;
            for (const std::string& s : *strings_) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                AppendJSONString(out, s);
            }
            out.push_back(']');
            break;
        }
    }
}

// Strings, errors and durations are returned directly, without the quotes and escapes that
// AppendJSON gives them.
std::string Field::ValueText() const {
    switch (kind_) {
        case Kind::kString:
            return std::string(str_);
        case Kind::kError:
            return error_->Text();
        case Kind::kDuration:
            return FormatDuration(Duration(int_));
        default: {
            std::string out;
            AppendJSON(out);
            return out.substr(out.find(':') + 1);
        }
    }
}

}  // namespace trevask::logger
