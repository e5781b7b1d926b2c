#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/time.hpp"

namespace trevask {

// Writes JSON text straight into a string, byte for byte as JSONText writes the same document,
// for answers too long to build as a tree first: a listing of thousands of instances would
// otherwise be copied into a tree of small allocations, then into text. The caller keeps the
// structure balanced, and inside an object writes a Key before each value.
//
//   JSONWriter w(text);
//   w.BeginObject().Key("data").BeginArray().String("a").EndArray().EndObject();
class JSONWriter {
 public:
    explicit JSONWriter(std::string& out) : out_(out) {}

    JSONWriter& BeginObject();
    JSONWriter& EndObject();
    JSONWriter& BeginArray();
    JSONWriter& EndArray();
    JSONWriter& Key(std::string_view key);

    JSONWriter& String(std::string_view value);
    // The time as RFC 3339 text with up to nine fractional digits (Time::FormatRFC3339Nano).
    JSONWriter& Timestamp(const Time& value);
    JSONWriter& Bool(bool value);
    JSONWriter& Int(int64_t value);
    JSONWriter& Null();
    // A value that is already a document, written as JSONText writes it.
    JSONWriter& Value(const nlohmann::json& value);
    JSONWriter& Value(const nlohmann::ordered_json& value);

 private:
    // The comma before every element of a container but its first, none after a key.
    void separate();
    void quoted(std::string_view text);
    void escaped(std::string_view text);

    std::string& out_;
    std::vector<bool> empty_;  // for each open container: nothing written into it yet
    bool after_key_ = false;
};

}  // namespace trevask
