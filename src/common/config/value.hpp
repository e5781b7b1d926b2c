#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/core/duration.hpp"

namespace trevask::config {

// A configuration value as the sources produce it: nothing, a boolean, an integer, a floating
// number, text, a duration, a list or a map with lower-case keys.
class Value {
 public:
    using List = std::vector<Value>;
    using Map = std::map<std::string, Value>;

    Value() = default;
    Value(bool v) : v_(v) {}
    Value(int v) : v_(static_cast<int64_t>(v)) {}
    Value(int64_t v) : v_(v) {}
    Value(double v) : v_(v) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(Duration v) : v_(v) {}
    Value(List v) : v_(std::move(v)) {}
    Value(Map v) : v_(std::move(v)) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool IsMap() const { return std::holds_alternative<Map>(v_); }

    template <class T>
    const T* As() const {
        return std::get_if<T>(&v_);
    }
    template <class T>
    T* As() {
        return std::get_if<T>(&v_);
    }

    // The value's default text form: text as is, numbers as digits, booleans as true/false,
    // durations as duration text, lists as "[a b]", maps as "map[k:v]".
    std::string Text() const;

    friend bool operator==(const Value&, const Value&) = default;

 private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Duration, List, Map> v_;
};

}  // namespace trevask::config
