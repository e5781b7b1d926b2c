#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
struct Parser;
}  // namespace json_detail

class JSONRecord;
class JSONRecordBufferPool;

// The reader's working memory, kept from one list to the next: a caller that reads the pages of
// one long list in a row allocates it once, for the largest page, instead of once per page
// (fresh buffers of a few MiB each cost their page faults again). Holds nothing of a list once
// it has been read. Used by one reader at a time.
class JSONRecordBuffers {
 public:
    JSONRecordBuffers();
    ~JSONRecordBuffers();
    JSONRecordBuffers(const JSONRecordBuffers&) = delete;
    JSONRecordBuffers& operator=(const JSONRecordBuffers&) = delete;

 private:
    friend class JSONRecordBufferPool;
    friend Status ReadJSONRecordList(std::string_view text,
                                     const std::function<void(JSONRecord&)>& each,
                                     JSONRecordBuffers* buffers, size_t room_after);
    std::unique_ptr<json_detail::Parser> parser_;
};

// Buffers kept for the next reader: each reader of a list of pages takes one and gives it back,
// so that a long list read again and again does not make its working memory anew every time
// (its page faults cost more than the reading). Keeps at most `keep` idle buffers, each as large
// as the largest page it read. Thread-safe.
class JSONRecordBufferPool {
 public:
    explicit JSONRecordBufferPool(size_t keep = 1) : keep_(keep) {}

    // Buffers for one reader, which go back to the pool when the lease ends.
    class Lease {
     public:
        Lease(JSONRecordBufferPool& pool, std::unique_ptr<JSONRecordBuffers> buffers)
            : pool_(pool), buffers_(std::move(buffers)) {}
        ~Lease() { pool_.give(std::move(buffers_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        JSONRecordBuffers* get() const { return buffers_.get(); }

     private:
        JSONRecordBufferPool& pool_;
        std::unique_ptr<JSONRecordBuffers> buffers_;
    };
    Lease Take();

 private:
    void give(std::unique_ptr<JSONRecordBuffers> buffers);

    const size_t keep_;
    std::mutex mu_;
    std::vector<std::unique_ptr<JSONRecordBuffers>> idle_;  // Guarded by mu_.
};

// One record of a list, read member by member. Members are found in any order; an absent or
// null member leaves its field unchanged; a member of another type, or a number out of its
// field's range, is the reader's error, naming it by its path ("[12].ModifyIndex"), and every
// later read is skipped. Text, booleans, integers, lists of text and maps of text are read;
// nested records are not: the lists this reads are flat. Used on one thread, within the call
// that hands it out.
class JSONRecord {
 public:
    JSONRecord& Read(std::string_view name, std::string& out);
    // The text as it stands in the list, valid until the next record is read.
    JSONRecord& Read(std::string_view name, std::string_view& out);
    JSONRecord& Read(std::string_view name, bool& out);
    JSONRecord& Read(std::string_view name, int64_t& out);
    JSONRecord& Read(std::string_view name, uint64_t& out);
    JSONRecord& Read(std::string_view name, std::vector<std::string>& out);
    JSONRecord& Read(std::string_view name, std::map<std::string, std::string>& out);

    bool Ok() const;

 private:
    friend Status ReadJSONRecordList(std::string_view text,
                                     const std::function<void(JSONRecord&)>& each,
                                     JSONRecordBuffers* buffers, size_t room_after);
    explicit JSONRecord(json_detail::RecordCursor& cursor) : cursor_(cursor) {}

    json_detail::RecordCursor& cursor_;
};

// Scans text, which must be a list of objects (or null, which is an empty list), and calls each
// with a reader of every element in turn. Fails on malformed text, an element that is not an
// object, lists nested deeper than the JSON reader's limit, and the first member that cannot be
// read. Without buffers, the reader's memory is made for this list alone. When room_after bytes
// past the text's end may be read too (64 or more: a string's spare capacity), the text is
// read where it is instead of being copied first.
Status ReadJSONRecordList(std::string_view text, const std::function<void(JSONRecord&)>& each,
                          JSONRecordBuffers* buffers = nullptr, size_t room_after = 0);

// Reads text as a list of T, each read by `void ReadJSONRecord(JSONRecord&, T&)` found beside T,
// and appends them to out; "<what>: <reason>" when it cannot be read, and out may then hold
// some of the list.
template <class T>
Status AppendJSONRecords(std::string_view what, const std::string& text, std::vector<T>& out,
                         JSONRecordBuffers* buffers = nullptr) {
    Status read = ReadJSONRecordList(
        text,
        [&](JSONRecord& record) {
            T& item = out.emplace_back();
            ReadJSONRecord(record, item);
        },
        buffers, text.capacity() - text.size());
    if (!read) {
        return Errorf("{}: {}", what, read.error());
    }
    return Ok();
}

// Reads text as a list of T, as AppendJSONRecords does.
template <class T>
Result<std::vector<T>> ReadJSONRecords(std::string_view what, const std::string& text,
                                       JSONRecordBuffers* buffers = nullptr) {
    std::vector<T> out;
    if (Status read = AppendJSONRecords(what, text, out, buffers); !read) {
        return read.error();
    }
    return out;
}

}  // namespace trevask
