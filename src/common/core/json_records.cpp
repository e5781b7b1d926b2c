/*
 * Reads a JSON list of flat objects with simdjson and hands each object to a callback that picks
 * out the members it wants. ReadJSONRecordList parses the whole text first, then moves one
 * RecordCursor from element to element and wraps it in a JSONRecord for the callback. The Read
 * overloads look members up through that shared cursor, which also keeps the first error; the loop
 * checks it after each callback and stops there. Parser memory comes from the caller's buffers,
 * which a pool can lend out, or is made for the one call.
 */
#include "common/core/json_records.hpp"

#include <simdjson.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "common/core/json.hpp"

namespace trevask {

namespace dom = simdjson::dom;

namespace json_detail {

// The element being read and the first error of the whole list. Members are looked for from
// the one after the last found, round to it again: a record read in the order its members come
// costs one step per member.
struct RecordCursor {
    dom::object object;
    dom::object::iterator next;
    size_t index = 0;
    std::optional<std::string> error;

    // Has to run before find(), which starts from next. The index and the error are left alone
    // because they belong to the list, not to one element.
    void start(dom::object element) {
        object = element;
        next = object.begin();
    }

    // With members A, B, C read in the order A, C, B: after C, next is the end, so the second loop
    // starts over, finds B and leaves next at C. An absent name costs a full round and leaves next
    // where it was.
    std::optional<dom::element> find(std::string_view name) {
        for (auto it = next; it != object.end(); ++it) {
            if (it.key_equals(name)) {
                next = it;
                ++next;
                return it.value();
            }
        }
        for (auto it = object.begin(); it != next; ++it) {
            if (it.key_equals(name)) {
                next = it;
                ++next;
                return it.value();
            }
        }
        return std::nullopt;
    }

    // Later failures are dropped, so the message names the member that failed first. A name may
    // carry its own path: "Tags[2]" in the first record gives member "[0].Tags[2]".
    void fail(std::string_view name, std::string_view reason) {
        if (!error) {
            error = fmt::format("member \"[{}].{}\" {}", index, name, reason);
        }
    }
};

// Wrapped in a struct so that the header can forward-declare it and need not include simdjson.
struct Parser {
    dom::parser parser;
};

}  // namespace json_detail

namespace {

std::string_view typeName(dom::element_type type) {
    switch (type) {
        case dom::element_type::ARRAY:
            return "array";
        case dom::element_type::OBJECT:
            return "object";
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
        case dom::element_type::DOUBLE:
            return "number";
        case dom::element_type::STRING:
            return "string";
        case dom::element_type::BOOL:
            return "boolean";
        case dom::element_type::NULL_VALUE:
            return "null";
    }
    return "unknown";
}

// Gives only the reason, such as "is string, not a number"; the caller puts the member's path in
// front.
std::string wrongType(dom::element value, std::string_view expected) {
    return fmt::format("is {}, not {}", typeName(value.type()), expected);
}

// The member when present and not null; nothing, and no error, otherwise.
std::optional<dom::element> member(json_detail::RecordCursor& cursor, std::string_view name) {
    // This check is what turns every read after the first error into a no-op.
    if (cursor.error) {
        return std::nullopt;
    }
    auto value = cursor.find(name);
    return value && !value->is_null() ? value : std::nullopt;
}

// Whole numbers of T's range; a fraction is cut off, as the document reader does.
template <class T>
std::optional<T> wholeNumber(dom::element value) {
    using Limits = std::numeric_limits<T>;
    switch (value.type()) {
        case dom::element_type::INT64: {
            const int64_t v = value.get_int64().value_unsafe();
            // A negative number is out of range for an unsigned T: -1 gives nothing.
            if constexpr (std::is_signed_v<T>) {
                return v >= static_cast<int64_t>(Limits::min()) &&
                               v <= static_cast<int64_t>(Limits::max())
                           ? std::optional<T>(static_cast<T>(v))
                           : std::nullopt;
            } else {
                // The sign check is enough for uint64_t, the one unsigned T used here; a narrower
                // T would need an upper bound as well.
                return v >= 0 ? std::optional<T>(static_cast<T>(v)) : std::nullopt;
            }
        }
        // simdjson reports this type only for integers above the int64_t maximum, so an int64_t
        // field refuses them and a uint64_t field takes them.
        case dom::element_type::UINT64: {
            const uint64_t v = value.get_uint64().value_unsafe();
            return v <= static_cast<uint64_t>(Limits::max()) ? std::optional<T>(static_cast<T>(v))
                                                             : std::nullopt;
        }
        case dom::element_type::DOUBLE: {
            const double v = value.get_double().value_unsafe();
            // The upper bound is an exact power of two, compared with <. The int64_t maximum has
            // no exact double and would round up to 2^63, letting 2^63 itself through to an
            // undefined cast. So 2.9 becomes 2, while -0.5 is refused for an unsigned T.
            return std::isfinite(v) && v >= static_cast<double>(Limits::min()) &&
                           v < std::ldexp(1.0, Limits::digits)
                       ? std::optional<T>(static_cast<T>(v))
                       : std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

template <class T>
void readNumber(json_detail::RecordCursor& cursor, std::string_view name, T& out) {
    auto value = member(cursor, name);
    if (!value) {
        return;
    }
    if (!value->is_number()) {
        cursor.fail(name, wrongType(*value, "a number"));
    } else if (auto number = wholeNumber<T>(*value)) {
        out = *number;
    } else {
        cursor.fail(name, "is out of range");
    }
}

}  // namespace

JSONRecord& JSONRecord::Read(std::string_view name, std::string& out) {
    std::string_view text;
    // get() returns an error code, where nonzero means failure, so this branch is the one for a
    // member of the wrong type.
    if (auto value = member(cursor_, name); value && value->get_string().get(text)) {
        cursor_.fail(name, wrongType(*value, "text"));
    } else if (value) {
        out.assign(text);
    }
    return *this;
}

// Nothing is copied: the view points into the parser's memory. When the list is read without
// caller's buffers, that memory is gone once ReadJSONRecordList returns.
JSONRecord& JSONRecord::Read(std::string_view name, std::string_view& out) {
    std::string_view text;
    if (auto value = member(cursor_, name); value && value->get_string().get(text)) {
        cursor_.fail(name, wrongType(*value, "text"));
    } else if (value) {
        out = text;
    }
    return *this;
}

JSONRecord& JSONRecord::Read(std::string_view name, bool& out) {
    // get() writes to out only on success, so a wrong type leaves the field as it was.
    if (auto value = member(cursor_, name); value && value->get_bool().get(out)) {
        cursor_.fail(name, wrongType(*value, "a boolean"));
    }
    return *this;
}

JSONRecord& JSONRecord::Read(std::string_view name, int64_t& out) {
    readNumber(cursor_, name, out);
    return *this;
}

JSONRecord& JSONRecord::Read(std::string_view name, uint64_t& out) {
    readNumber(cursor_, name, out);
    return *this;
}

JSONRecord& JSONRecord::Read(std::string_view name, std::vector<std::string>& out) {
    auto value = member(cursor_, name);
    if (!value) {
        return *this;
    }
    dom::array list;
    if (value->get_array().get(list)) {
        cursor_.fail(name, wrongType(*value, "a list"));
        return *this;
    }
    // Collected aside and moved into out at the end, so a bad item leaves the field unchanged,
    // while an empty list does clear it.
    std::vector<std::string> texts;
    texts.reserve(list.size());
    size_t i = 0;
    for (dom::element item : list) {
        std::string_view text;
        // Null is skipped only as a whole member; a null item inside the list fails here.
        if (item.get_string().get(text)) {
            cursor_.fail(fmt::format("{}[{}]", name, i), wrongType(item, "text"));
            return *this;
        }
        texts.emplace_back(text);
        i++;
    }
    out = std::move(texts);
    return *this;
}

JSONRecord& JSONRecord::Read(std::string_view name, std::map<std::string, std::string>& out) {
    auto value = member(cursor_, name);
    if (!value) {
        return *this;
    }
    dom::object object;
    if (value->get_object().get(object)) {
        cursor_.fail(name, wrongType(*value, "an object"));
        return *this;
    }
    std::map<std::string, std::string> texts;
    for (dom::key_value_pair field : object) {
        std::string_view text;
        if (field.value.get_string().get(text)) {
            cursor_.fail(fmt::format("{}.{}", name, field.key), wrongType(field.value, "text"));
            return *this;
        }
        // When a key occurs twice, the last value wins.
        texts.insert_or_assign(std::string(field.key), std::string(text));
    }
    out = std::move(texts);
    return *this;
}

bool JSONRecord::Ok() const {
    return !cursor_.error;
}

JSONRecordBuffers::JSONRecordBuffers() : parser_(std::make_unique<json_detail::Parser>()) {}

// Defined here, where Parser is a complete type, as the unique_ptr needs to delete it.
JSONRecordBuffers::~JSONRecordBuffers() = default;

// Never waits for a lease to end: with no idle buffers it makes new ones, so keep_ limits what is
// stored, not how many are out at once. The lease refers to the pool, which must outlive it.
JSONRecordBufferPool::Lease JSONRecordBufferPool::Take() {
    std::unique_ptr<JSONRecordBuffers> buffers;
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            buffers = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // Done after the lock is released, so an allocation does not hold up other threads.
    if (!buffers) {
        buffers = std::make_unique<JSONRecordBuffers>();
    }
    return Lease(*this, std::move(buffers));
}

void JSONRecordBufferPool::give(std::unique_ptr<JSONRecordBuffers> buffers) {
    std::lock_guard lock(mu_);
    // Buffers beyond the limit are freed with the parameter when this returns.
    if (idle_.size() < keep_) {
        idle_.push_back(std::move(buffers));
    }
}

Status ReadJSONRecordList(std::string_view text, const std::function<void(JSONRecord&)>& each,
                          JSONRecordBuffers* buffers, size_t room_after) {
    std::optional<JSONRecordBuffers> own;
    dom::parser& parser = (buffers != nullptr ? *buffers : own.emplace()).parser_->parser;
    // Kept buffers skip the allocation when they are already large enough: after a 3 MiB page, a 2
    // MiB one reuses the memory.
    if (parser.capacity() < text.size() || parser.max_depth() != kMaxJSONDepth) {
        if (auto error = parser.allocate(text.size(), kMaxJSONDepth); error) {
            return Errorf("cannot read JSON: {}", simdjson::error_message(error));
        }
    }
    dom::element doc;
    // simdjson loads wide blocks that can run past the last byte. A room_after larger than what is
    // really readable would make it read outside the caller's memory.
    const bool in_place = room_after >= simdjson::SIMDJSON_PADDING;
    if (auto error = parser.parse(text.data(), text.size(), !in_place).get(doc); error) {
        return Errorf("invalid JSON: {}", simdjson::error_message(error));
    }
    if (doc.is_null()) {
        return Ok();
    }
    dom::array list;
    if (doc.get_array().get(list)) {
        return Errorf("the document is {}, not a list", typeName(doc.type()));
    }
    json_detail::RecordCursor cursor;
    for (dom::element element : list) {
        dom::object object;
        if (element.get_object().get(object)) {
            // Built directly because fail() would add a member name, and here the element itself
            // is wrong. A null element ends up here too.
            return Errorf("member \"[{}]\" {}", cursor.index, wrongType(element, "an object"));
        }
        cursor.start(object);
        JSONRecord record(cursor);
        each(record);
        // Records before this one have already been handed to the callback, so a failed read can
        // leave the caller with part of the list.
        if (cursor.error) {
            return Error::New(*cursor.error);
        }
        cursor.index++;
    }
    return Ok();
}

}  // namespace trevask
