#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/core/result.hpp"
#include "common/core/time.hpp"

// The one reader of JSON that comes from outside the process: request bodies, event payloads,
// Redis entries, configuration, and the answers of Nomad, Consul, Vault, the identity provider
// and the MCP servers the service runs. Its limits and its rules for members live here, and it
// never throws: a member of the wrong type, out of range or missing becomes an error value that
// names the member. Nothing outside this reader calls an accessor of the JSON library that can
// throw (value(), get<T>(), at(), get_to, get_ref) on such a document.
namespace trevask {

// Deeper documents are refused: nothing the service reads nests further, and copying, writing
// or destroying a value recurses once per level.
inline constexpr size_t kMaxJSONDepth = 64;

// Parses one JSON document. Fails on malformed text, on anything after the document, and on
// objects and lists nested deeper than max_depth.
Result<nlohmann::json> ParseJSON(std::string_view text, size_t max_depth = kMaxJSONDepth);
// The same, keeping the members of objects in document order.
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text,
                                                size_t max_depth = kMaxJSONDepth);

// The text of a document; text that is not valid UTF-8 (which can reach a document from a
// header or a decoded value, never from ParseJSON) is replaced rather than thrown on.
std::string JSONText(const nlohmann::json& doc);
std::string JSONText(const nlohmann::ordered_json& doc);

// The member of an object that is present and not null; null for anything else. For lenient
// walks over a document whose parts may be of any shape; read the member with ReadJSONValue.
const nlohmann::json* FindMember(const nlohmann::json& doc, std::string_view name);

class JSONReader;

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// A record read member by member: ReadJSON(JSONReader&, T&) is found beside T.
template <class T>
concept Record = requires(JSONReader& in, T& out) {
    ReadJSON(in, out);
};

// Whether a JSON number fits the arithmetic type T, so that converting it neither wraps nor is
// undefined (a fraction is cut off, as the library does).
template <class T>
bool fits(const nlohmann::json& number) {
    using Limits = std::numeric_limits<T>;
    if constexpr (std::is_floating_point_v<T>) {
        return !number.is_number_float() || std::isfinite(number.get<double>());
    } else if (number.is_number_unsigned()) {
        return number.get<uint64_t>() <= static_cast<uint64_t>(Limits::max());
    } else if (number.is_number_integer()) {
        const int64_t v = number.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
            return v >= static_cast<int64_t>(Limits::min()) &&
                   v <= static_cast<int64_t>(Limits::max());
        } else {
            return v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(Limits::max());
        }
    } else {
        const double v = number.get<double>();
        return std::isfinite(v) && v >= static_cast<double>(Limits::min()) &&
               v < std::ldexp(1.0, Limits::digits);
    }
}

// Each returns why value cannot be read into out, or nothing once out holds it.
std::optional<std::string> readText(const nlohmann::json& value, std::string& out);
std::optional<std::string> readBool(const nlohmann::json& value, bool& out);
std::optional<std::string> readTime(const nlohmann::json& value, Time& out);
std::optional<std::string> readObject(const nlohmann::json& value, nlohmann::json& out);
std::string wrongType(const nlohmann::json& value, std::string_view expected);

}  // namespace json_detail

// Reads the members of one JSON object into typed fields, without throwing. The first member
// that cannot be read becomes the reader's error ("member "Port" is string, not a number"),
// naming it by its path from the document ("TaskGroups[0].Tasks[1].Name"); every later read
// is skipped. An absent or null member leaves its field unchanged, as the vendors' own clients
// do, unless it is required. A document that is not an object has no members.
//
// Text, booleans, numbers (checked for range), times (RFC 3339 text), lists and maps of these,
// nested objects (nlohmann::json), optionals, and records that define
// `void ReadJSON(JSONReader&, T&)` beside their type are read; anything else does not compile.
// A reader is used on one thread, within the life of its document.
class JSONReader {
 public:
    explicit JSONReader(const nlohmann::json& doc) : doc_(doc), root_(this) {}
    // The reader keeps a reference to its document, which a temporary would not outlive.
    explicit JSONReader(nlohmann::json&&) = delete;
    JSONReader(const JSONReader&) = delete;
    JSONReader& operator=(const JSONReader&) = delete;

    // Reads the member into out when it is present and not null.
    template <class T>
    JSONReader& Read(std::string_view name, T& out) {
        if (const nlohmann::json* value = member(name)) {
            readValue(*value, name, out);
        }
        return *this;
    }
    // The same, but an absent or null member is an error.
    template <class T>
    JSONReader& Require(std::string_view name, T& out) {
        if (const nlohmann::json* value = member(name)) {
            readValue(*value, name, out);
        } else if (Ok()) {
            Fail(name, "is missing");
        }
        return *this;
    }
    // Calls read(JSONReader&) with a reader over the member when it is an object; absent or
    // null calls nothing.
    template <class F>
    JSONReader& Object(std::string_view name, F&& read) {
        if (const nlohmann::json* value = member(name)) {
            if (!value->is_object()) {
                Fail(name, json_detail::wrongType(*value, "an object"));
                return *this;
            }
            JSONReader nested(*value, root_, path(name) + ".");
            read(nested);
        }
        return *this;
    }
    // Calls read(JSONReader&) for every element of a list member; each must be an object.
    template <class F>
    JSONReader& Each(std::string_view name, F&& read) {
        const nlohmann::json* list = member(name);
        if (list == nullptr) {
            return *this;
        }
        if (!list->is_array()) {
            Fail(name, json_detail::wrongType(*list, "a list"));
            return *this;
        }
        for (size_t i = 0; i < list->size() && Ok(); i++) {
            const nlohmann::json& element = (*list)[i];
            const std::string at = fmt::format("{}[{}]", name, i);
            if (!element.is_object()) {
                Fail(at, json_detail::wrongType(element, "an object"));
                break;
            }
            JSONReader nested(element, root_, path(at) + ".");
            read(nested);
        }
        return *this;
    }
    // Calls read(key, JSONReader&) for every member of an object member whose value is an
    // object; members of other types fail the read.
    template <class F>
    JSONReader& EachMember(std::string_view name, F&& read) {
        const nlohmann::json* object = member(name);
        if (object == nullptr) {
            return *this;
        }
        if (!object->is_object()) {
            Fail(name, json_detail::wrongType(*object, "an object"));
            return *this;
        }
        for (const auto& [key, value] : object->items()) {
            if (!Ok()) {
                break;
            }
            const std::string at = fmt::format("{}.{}", name, key);
            if (!value.is_object()) {
                Fail(at, json_detail::wrongType(value, "an object"));
                break;
            }
            JSONReader nested(value, root_, path(at) + ".");
            read(key, nested);
        }
        return *this;
    }

    // Reads the member, when present and not null, with read(const nlohmann::json&), which
    // returns why it cannot (std::optional<std::string>); for the few forms the types above do
    // not cover, such as "a text or a list of texts". read inspects the value with is_*() and
    // reads its parts with ReadJSONValue.
    template <class F>
    JSONReader& Custom(std::string_view name, F&& read) {
        if (const nlohmann::json* value = member(name)) {
            check(name, read(*value));
        }
        return *this;
    }

    // Fails the read of a member for a reason of the caller's, unless it failed already:
    // "member "<path>" <reason>".
    void Fail(std::string_view name, std::string_view reason);
    // Whether the member is present and not null.
    bool Has(std::string_view name) const { return member(name) != nullptr; }

    bool Ok() const { return !root_->error_; }
    // The first error, or success.
    Status Done() const;
    // value when every read succeeded, else the first error as "<what>: <error>".
    template <class T>
    Result<T> Finish(std::string_view what, T value) const {
        if (!Ok()) {
            return Errorf("{}: {}", what, *root_->error_);
        }
        return value;
    }

    const nlohmann::json& Doc() const { return doc_; }

    // Reads a whole value (the document itself, an element) as T, with the same rules.
    template <class T>
    friend Status ReadJSONValue(const nlohmann::json& value, T& out);

 private:
    JSONReader(const nlohmann::json& doc, JSONReader* root, std::string prefix)
        : doc_(doc), prefix_(std::move(prefix)), root_(root) {}

    // The member when this reader has not failed and it is present and not null.
    const nlohmann::json* member(std::string_view name) const;
    std::string path(std::string_view name) const { return prefix_ + std::string(name); }
    // Records reason for the member unless there is an error already; false when there is
    // one now.
    bool check(std::string_view name, const std::optional<std::string>& reason) {
        if (reason) {
            Fail(name, *reason);
        }
        return Ok();
    }

    template <class T>
    void readValue(const nlohmann::json& value, std::string_view name, T& out) {
        if constexpr (std::is_same_v<T, std::string>) {
            check(name, json_detail::readText(value, out));
        } else if constexpr (std::is_same_v<T, bool>) {
            check(name, json_detail::readBool(value, out));
        } else if constexpr (std::is_arithmetic_v<T>) {
            readNumber(value, name, out);
        } else if constexpr (std::is_same_v<T, Time>) {
            check(name, json_detail::readTime(value, out));
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            check(name, json_detail::readObject(value, out));
        } else if constexpr (json_detail::IsOptional<T>::value) {
            typename T::value_type inner{};
            readValue(value, name, inner);
            if (Ok()) {
                out = std::move(inner);
            }
        } else if constexpr (json_detail::IsList<T>::value) {
            readList(value, name, out);
        } else if constexpr (json_detail::IsTextMap<T>::value) {
            readTextMap(value, name, out);
        } else if constexpr (json_detail::Record<T>) {
            readRecord(value, name, out);
        } else {
            static_assert(sizeof(T) == 0, "JSONReader cannot read this type");
        }
    }

    template <class T>
    void readNumber(const nlohmann::json& value, std::string_view name, T& out) {
        if (!value.is_number()) {
            Fail(name, json_detail::wrongType(value, "a number"));
        } else if (!json_detail::fits<T>(value)) {
            Fail(name, "is out of range");
        } else {
            out = value.get<T>();
        }
    }

    // A list or a map is stored only when all of it was read.
    template <class T>
    void readList(const nlohmann::json& value, std::string_view name, T& out) {
        if (!value.is_array()) {
            Fail(name, json_detail::wrongType(value, "a list"));
            return;
        }
        T items;
        items.reserve(value.size());
        for (size_t i = 0; i < value.size() && Ok(); i++) {
            readValue(value[i], fmt::format("{}[{}]", name, i), items.emplace_back());
        }
        if (Ok()) {
            out = std::move(items);
        }
    }

    template <class T>
    void readTextMap(const nlohmann::json& value, std::string_view name, T& out) {
        if (!value.is_object()) {
            Fail(name, json_detail::wrongType(value, "an object"));
            return;
        }
        T items;
        for (const auto& [key, element] : value.items()) {
            if (!Ok()) {
                break;
            }
            readValue(element, name.empty() ? key : fmt::format("{}.{}", name, key), items[key]);
        }
        if (Ok()) {
            out = std::move(items);
        }
    }

    template <class T>
    void readRecord(const nlohmann::json& value, std::string_view name, T& out) {
        if (!value.is_object()) {
            Fail(name, json_detail::wrongType(value, "an object"));
            return;
        }
        JSONReader nested(value, root_, name.empty() ? prefix_ : path(name) + ".");
        ReadJSON(nested, out);
    }

    const nlohmann::json& doc_;
    std::string prefix_;  // the path of this object's members: "" or "TaskGroups[0]."
    JSONReader* root_;    // holds the error of the whole read
    std::optional<Error> error_;
};

// Reads value as T: the document itself when it is not an object of members (a list of job
// stubs, a text). An error names the value "the document", and its parts by their path
// ("[3].ID").
template <class T>
Status ReadJSONValue(const nlohmann::json& value, T& out) {
    static const nlohmann::json kNoMembers;
    JSONReader reader(kNoMembers);
    reader.readValue(value, "", out);
    return reader.Done();
}

// Reads a whole document as T, where null (what APIs answer for nothing) is T's zero value;
// "<what>: <reason>" when it cannot be read.
template <class T>
Result<T> ReadJSONDocument(std::string_view what, const nlohmann::json& doc) {
    T out{};
    if (doc.is_null()) {
        return out;
    }
    if (Status read = ReadJSONValue(doc, out); !read) {
        return Errorf("{}: {}", what, read.error());
    }
    return out;
}

// Parses text and reads it as T; "<what>: <reason>" when either fails.
template <class T>
Result<T> DecodeJSONText(std::string_view what, std::string_view text) {
    auto doc = ParseJSON(text);
    if (!doc) {
        return Errorf("{}: {}", what, doc.error());
    }
    T out{};
    if (Status read = ReadJSONValue(*doc, out); !read) {
        return Errorf("{}: {}", what, read.error());
    }
    return out;
}

}  // namespace trevask
