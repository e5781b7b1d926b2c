#include "common/core/json_writer.hpp"

#include <charconv>

#include "common/core/json.hpp"

namespace trevask {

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

void JSONWriter::quoted(std::string_view text) {
    // Printable ASCII other than the quote and the backslash is written as it is; anything else
    // (escapes, UTF-8, bytes that are not UTF-8 and are replaced) goes through the JSON library,
    // so that both write the same text.
    for (char ch : text) {
        auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte > 0x7e || ch == '"' || ch == '\\') {
            out_ += JSONText(nlohmann::json(text));
            return;
        }
    }
    out_ += '"';
    out_ += text;
    out_ += '"';
}

JSONWriter& JSONWriter::BeginObject() {
    separate();
    out_ += '{';
    empty_.push_back(true);
    return *this;
}

JSONWriter& JSONWriter::EndObject() {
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

JSONWriter& JSONWriter::Bool(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

JSONWriter& JSONWriter::Int(int64_t value) {
    separate();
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
