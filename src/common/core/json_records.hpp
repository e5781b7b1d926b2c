#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

// The reader of long lists of flat records that outside APIs answer (Nomad's job and allocation
// lists, Consul's checks): the same rules as JSONReader, but the document is scanned once and
// each record's members are read from the text as they are found, with no document built. A
// list of 5,000 allocations then costs what reading their few wanted members costs, not a tree
// of every member of each.
namespace trevask {

namespace json_detail {
struct RecordCursor;
}

// One record of a list, read member by member. Members are found in any order; an absent or
// null member leaves its field unchanged; a member of another type, or a number out of its
// field's range, is the reader's error, naming it by its path ("[12].ModifyIndex"), and every
// later read is skipped. Text, booleans, integers, lists of text and maps of text are read;
// nested records are not: the lists this reads are flat. Used on one thread, within the call
// that hands it out.
class JSONRecord {
 public:
    JSONRecord& Read(std::string_view name, std::string& out);
    JSONRecord& Read(std::string_view name, bool& out);
    JSONRecord& Read(std::string_view name, int64_t& out);
    JSONRecord& Read(std::string_view name, uint64_t& out);
    JSONRecord& Read(std::string_view name, std::vector<std::string>& out);
    JSONRecord& Read(std::string_view name, std::map<std::string, std::string>& out);

    bool Ok() const;

 private:
    friend Status ReadJSONRecordList(std::string_view text,
                                     const std::function<void(JSONRecord&)>& each);
    explicit JSONRecord(json_detail::RecordCursor& cursor) : cursor_(cursor) {}

    json_detail::RecordCursor& cursor_;
};

// Scans text, which must be a list of objects (or null, which is an empty list), and calls each
// with a reader of every element in turn. Fails on malformed text, an element that is not an
// object, lists nested deeper than the JSON reader's limit, and the first member that cannot be
// read.
Status ReadJSONRecordList(std::string_view text, const std::function<void(JSONRecord&)>& each);

// Reads text as a list of T, each read by `void ReadJSONRecord(JSONRecord&, T&)` found beside T;
// "<what>: <reason>" when it cannot be read.
template <class T>
Result<std::vector<T>> ReadJSONRecords(std::string_view what, std::string_view text) {
    std::vector<T> out;
    Status read = ReadJSONRecordList(text, [&](JSONRecord& record) {
        T& item = out.emplace_back();
        ReadJSONRecord(record, item);
    });
    if (!read) {
        return Errorf("{}: {}", what, read.error());
    }
    return out;
}

}  // namespace trevask
