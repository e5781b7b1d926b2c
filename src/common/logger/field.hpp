#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace trevask::logger {

// One key and typed value of a log record. A Field is a view: it refers to the strings, errors
// and JSON values it was made from, so build fields in the logging call itself and never keep
// them. Derived loggers encode their fields at derivation, so nothing outlives the call.
class Field {
 public:
    enum class Kind : uint8_t {
        kString,
        kInt,
        kBool,
        kDouble,
        kDuration,
        kError,
        kJson,
        kOrderedJson,
        kStrings,
    };

    Field(std::string_view key, std::string_view value) : key_(key), kind_(Kind::kString) {
        str_ = value;
    }
    // A null pointer (std::getenv of an unset variable, say) logs as the empty text.
    Field(std::string_view key, const char* value)
        : Field(key, value != nullptr ? std::string_view(value) : std::string_view()) {}
    Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}

    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view key, T value)
        : key_(key), kind_(Kind::kInt) {
        int_ = static_cast<int64_t>(value);
    }
    Field(std::string_view key, bool value) : key_(key), kind_(Kind::kBool) { bool_ = value; }
    Field(std::string_view key, double value) : key_(key), kind_(Kind::kDouble) { double_ = value; }
    template <class Rep, class Period>
    Field(std::string_view key, std::chrono::duration<Rep, Period> value)
        : key_(key), kind_(Kind::kDuration) {
        int_ = std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
    }
    Field(std::string_view key, const Error& value) : key_(key), kind_(Kind::kError) {
        error_ = &value;
    }
    // Any JSON value: maps, objects, null.
    Field(std::string_view key, const nlohmann::json& value) : key_(key), kind_(Kind::kJson) {
        json_ = &value;
    }
    Field(std::string_view key, const nlohmann::ordered_json& value)
        : key_(key), kind_(Kind::kOrderedJson) {
        ordered_json_ = &value;
    }
    Field(std::string_view key, const std::vector<std::string>& value)
        : key_(key), kind_(Kind::kStrings) {
        strings_ = &value;
    }

    std::string_view Key() const { return key_; }
    Kind GetKind() const { return kind_; }

    // Appends "key":value in JSON to out.
    void AppendJSON(std::string& out) const;
    // The value as plain text (no quotes), for tests and hooks.
    std::string ValueText() const;

 private:
    std::string_view key_;
    Kind kind_;
    union {
        std::string_view str_;
        int64_t int_;
        bool bool_;
        double double_;
        const Error* error_;
        const nlohmann::json* json_;
        const nlohmann::ordered_json* ordered_json_;
        const std::vector<std::string>* strings_;
    };
};

// Appends s to out as a JSON string literal (quotes, escapes, invalid UTF-8 replaced).
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace trevask::logger
