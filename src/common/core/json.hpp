#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/core/result.hpp"
#include "common/core/time.hpp"

// The one reader of JSON that comes from outside the process (request bodies, event payloads,
// the answers of Nomad, Consul, Vault and the identity provider), so that its limits and its
// rules for members live in one place.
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

// What ReadMember throws for a member of the wrong type; DecodeJSON turns it into an Error.
class JSONDecodeError : public std::runtime_error {
 public:
    using std::runtime_error::runtime_error;
};

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void throwWrongType(std::string_view name, const nlohmann::json& value,
                                 std::string_view expected);
// Whether a JSON number fits the integral type T, so that converting it neither wraps nor is
// undefined (a fraction is cut off, as the library does).
template <class T>
bool fitsIntegral(const nlohmann::json& number) {
    using Limits = std::numeric_limits<T>;
    if (number.is_number_unsigned()) {
        return number.get<uint64_t>() <= static_cast<uint64_t>(Limits::max());
    }
    if (number.is_number_integer()) {
        const int64_t v = number.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
            return v >= static_cast<int64_t>(Limits::min()) &&
                   v <= static_cast<int64_t>(Limits::max());
        } else {
            return v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(Limits::max());
        }
    }
    const double v = number.get<double>();
    return std::isfinite(v) && v >= static_cast<double>(Limits::min()) &&
           v < std::ldexp(1.0, Limits::digits);
}
void readText(const nlohmann::json& value, std::string_view name, std::string& out);
void readTime(const nlohmann::json& value, std::string_view name, Time& out);
void readTexts(const nlohmann::json& value, std::string_view name, std::vector<std::string>& out);
void readTextMap(const nlohmann::json& value, std::string_view name,
                 std::map<std::string, std::string>& out);

template <class T>
void readValue(const nlohmann::json& value, std::string_view name, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        readText(value, name, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            throwWrongType(name, value, "a boolean");
        }
        out = value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (!value.is_number()) {
            throwWrongType(name, value, "a number");
        }
        if (!fitsIntegral<T>(value)) {
            throw JSONDecodeError(fmt::format("member \"{}\" is out of range", name));
        }
        out = value.get<T>();
    } else if constexpr (std::is_arithmetic_v<T>) {
        if (!value.is_number()) {
            throwWrongType(name, value, "a number");
        }
        out = value.get<T>();
    } else if constexpr (std::is_same_v<T, Time>) {
        readTime(value, name, out);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        readTexts(value, name, out);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        readTextMap(value, name, out);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        if (!value.is_object()) {
            throwWrongType(name, value, "an object");
        }
        out = value;
    } else if constexpr (IsOptional<T>::value) {
        typename T::value_type inner{};
        readValue(value, name, inner);
        out = std::move(inner);
    } else {
        try {
            value.get_to(out);
        } catch (const JSONDecodeError& e) {
            throw JSONDecodeError(fmt::format("member \"{}\": {}", name, e.what()));
        } catch (const nlohmann::json::exception& e) {
            throw JSONDecodeError(fmt::format("member \"{}\": {}", name, e.what()));
        }
    }
}

}  // namespace json_detail

// Copies the member `name` of the object doc into out. An absent or null member leaves out
// unchanged, as the vendors' own clients do; a member of another type throws JSONDecodeError
// ("member "port" is string, not a number"). Text, booleans, numbers, times (RFC 3339 text),
// lists and maps of text, nested objects (nlohmann::json) and optionals of these are checked
// here; any other type decodes through its from_json. A doc that is not an object has no
// members.
template <class T>
void ReadMember(const nlohmann::json& doc, std::string_view name, T& out) {
    if (!doc.is_object()) {
        return;
    }
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
        return;
    }
    json_detail::readValue(*it, name, out);
}

// Runs a decoder built on ReadMember; a JSONDecodeError or an exception of the JSON library
// becomes the error "<what>: <reason>".
template <class F>
Result<std::invoke_result_t<F>> DecodeJSON(std::string_view what, F&& decode) {
    try {
        return decode();
    } catch (const JSONDecodeError& e) {
        return Errorf("{}: {}", what, e.what());
    } catch (const nlohmann::json::exception& e) {
        return Errorf("{}: {}", what, e.what());
    }
}

}  // namespace trevask
