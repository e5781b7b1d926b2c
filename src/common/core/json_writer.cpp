/*
 * Appends JSON text to the caller's string as the calls arrive, with no tree in between. Keys and
 * values first pass through separate(), which decides on a comma from a stack holding one flag per
 * open container and from whether a key was just written. Strings take a fast path that copies
 * them whole, and fall back to escaping only when some byte needs a closer look.
 */
#include "common/core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/core/json.hpp"

namespace trevask {

// Must run before the element's own text, and before a new container pushes its flag, so that it
// is the parent's flag that changes. For {"a":1,"b":2}, Key("a") clears the flag, Int(1) only
// consumes after_key_, and Key("b") finds the flag cleared and writes the comma. At top level the
// stack is empty and nothing is written.
void JSONWriter::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!empty_.empty()) {
        if (empty_.back()) {
            empty_.back() = false;
        } else {
            out_ += ',';
        }
    }
}

namespace {

// Printable ASCII other than the quote and the backslash: written as it is.
constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7e; c++) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}();

}  // namespace

void JSONWriter::quoted(std::string_view text) {
    for (char ch : text) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        if (!kPlain[static_cast<unsigned char>(ch)]) {
            escaped(text);
            return;
        }
    }
    out_ += '"';
    out_.append(text);
    out_ += '"';
}

void JSONWriter::escaped(std::string_view text) {
    // UTF-8, and bytes that are not UTF-8 (which are replaced), go through the JSON library, so
    // that both write the same text; ASCII is escaped here as the library escapes it.
    if (std::any_of(text.begin(), text.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
        out_ += JSONText(nlohmann::json(text));
        return;
    }
    constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    size_t run = 0;  // the start of the plain bytes not yet written
    for (size_t i = 0; i < text.size(); i++) {
        const char ch = text[i];
        // DEL is not in kPlain, so it brings a string here, yet it is written unescaped.
        if (kPlain[static_cast<unsigned char>(ch)] || ch == 0x7f) {
            continue;
        }
        // Flushes the plain bytes before this one: for a"b the quote at index 1 writes "a" and
        // moves run to 2, and the append after the loop writes "b".
        out_.append(text.substr(run, i - run));
        run = i + 1;
        switch (ch) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default: {
                const char code[] = {'\\', 'u', '0', '0', kHex[(ch >> 4) & 0xf], kHex[ch & 0xf]};
                out_.append(code, sizeof code);
            }
        }
    }
    out_.append(text.substr(run));
    out_ += '"';
}

JSONWriter& JSONWriter::BeginObject() {
    separate();
    out_ += '{';
    empty_.push_back(true);
    return *this;
}

JSONWriter& JSONWriter::EndObject() {
    // Needs an open container, since pop_back on an empty vector is undefined. The parent's flag
    // was already cleared at the opening, so a following sibling gets its comma.
    empty_.pop_back();
    out_ += '}';
    return *this;
}

JSONWriter& JSONWriter::BeginArray() {
    separate();
    out_ += '[';
    empty_.push_back(true);
    return *this;
}

JSONWriter& JSONWriter::EndArray() {
    empty_.pop_back();
    out_ += ']';
    return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
    separate();
    quoted(key);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JSONWriter& JSONWriter::String(std::string_view value) {
    separate();
    quoted(value);
    return *this;
}

JSONWriter& JSONWriter::Timestamp(const Time& value) {
    separate();
    out_ += '"';
    value.AppendRFC3339Nano(out_);
    out_ += '"';
    return *this;
}

JSONWriter& JSONWriter::Bool(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

JSONWriter& JSONWriter::Int(int64_t value) {
    separate();
    // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room;
    // it adds no terminator, hence the append up to written.ptr.
    char digits[24];
    auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out_.append(digits, written.ptr);
    return *this;
}

JSONWriter& JSONWriter::Null() {
    separate();
    out_ += "null";
    return *this;
}

JSONWriter& JSONWriter::Value(const nlohmann::json& value) {
    separate();
    out_ += JSONText(value);
    return *this;
}

JSONWriter& JSONWriter::Value(const nlohmann::ordered_json& value) {
    separate();
    out_ += JSONText(value);
    return *this;
}

}  // namespace trevask
