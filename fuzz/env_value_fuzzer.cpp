// Types arbitrary environment values and checks the rules that decide the type.
#include <cstdint>
#include <string_view>

#include "common/config/sources.hpp"
#include "common/config/store.hpp"

namespace {

using trevask::config::Value;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

bool isBoolWord(std::string_view s) {
    return s == "true" || s == "yes" || s == "1" || s == "false" || s == "no" || s == "0";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace trevask;
    using namespace trevask::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Value v = TypeEnvValue(text);

    if (text.empty()) {
        check(v == Value(""));
    } else if (isBoolWord(text)) {
        check(v.As<bool>() != nullptr);
    } else if (text.find(',') == std::string_view::npos) {
        // The first parser that accepts the text decides; text stays text only when none does.
        if (const int64_t* i = v.As<int64_t>()) {
            check(ParseInt(text, 10) == *i);
        } else if (const double* d = v.As<double>()) {
            check(!ParseInt(text, 10) && ParseFloat(text).has_value());
            check(*d == *ParseFloat(text) || *d != *d);  // NaN is not equal to itself
        } else if (const Duration* dur = v.As<Duration>()) {
            auto parsed = ParseDuration(text);
            check(!ParseFloat(text) && parsed.has_value() && *parsed == *dur);
        } else {
            const std::string* s = v.As<std::string>();
            check(s != nullptr && *s == text);
            check(!ParseInt(text, 10) && !ParseFloat(text) && !ParseDuration(text));
        }
    } else {
        const Value::List* list = v.As<Value::List>();
        check(list != nullptr);
        size_t pieces = 1;
        for (char c : text) {
            pieces += c == ',' ? 1 : 0;
        }
        check(list->size() <= pieces);
        // Every element has the same type: all integers, all floats or all text.
        for (const Value& item : *list) {
            const Value& first = list->front();
            check((item.As<int64_t>() != nullptr) == (first.As<int64_t>() != nullptr));
            check((item.As<double>() != nullptr) == (first.As<double>() != nullptr));
            check((item.As<std::string>() != nullptr) == (first.As<std::string>() != nullptr));
        }
        if (!list->empty() && list->front().As<std::string>() != nullptr) {
            check(list->size() == pieces);  // text lists keep their empty pieces
        }
    }

    // The typed reads accept whatever the environment gave.
    (void)ToInt(v);
    (void)ToBool(v);
    (void)ToFloat(v);
    (void)ToDuration(v);
    (void)ToStringSlice(v);
    (void)v.Text();
    return 0;
}
