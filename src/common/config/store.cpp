/*
 * Keeps configuration from several sources in one nested map and answers typed reads from it,
 * falling back to environment variables. Sources and validators are registered first; Load then
 * merges the sources in registration order, later values winning, and runs the validators. Typed
 * reads fetch a copy of the value through Get and pass it to a conversion function, so they fail
 * only when the key is absent. One mutex guards the shared state: public methods take it, and
 * methods ending in Locked expect the caller to hold it.
 */
#include "common/config/store.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/config/sources.hpp"
#include "common/core/strings.hpp"

namespace trevask::config {
namespace {

// Lower-casing here makes lookups, Set and merging agree on one spelling, so Server.Port and
// server.port are the same key.
std::vector<std::string> splitKey(std::string_view key) {
    return Split(ToLower(key), ".");
}

Error notFound(std::string_view key) {
    return Error::New(fmt::format("configuration key not found: {}", key));
}

// "8.0" and "8.00" read as "8", as a typed read of an integer written with a zero fraction.
std::string_view trimZeroDecimal(std::string_view s) {
    // "8." also becomes "8", whereas ".0" and "8.05" come back unchanged and then fail ParseInt.
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 0) {
        return s;
    }
    for (size_t i = dot + 1; i < s.size(); i++) {
        if (s[i] != '0') {
            return s;
        }
    }
    return s.substr(0, dot);
}

// A floating number truncated toward zero; zero when no int64 holds it (NaN, infinities, or
// beyond +-2^63), where a plain cast would be undefined.
int64_t truncateToInt(double d) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    return d >= -kLimit && d < kLimit ? static_cast<int64_t>(d) : 0;
}

std::optional<std::string> lookupEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // A variable set to an empty string counts as unset, so the search goes on to the next
    // fallback.
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

}  // namespace

// --- conversions ---

std::optional<int64_t> ParseInt(std::string_view text, int base) {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Base 0 reads the base from the prefix: "0x1f" is 31, "0b101" is 5 and "017" is octal 15.
    // With an explicit base no prefix is removed.
    if (base == 0) {
        base = 10;
        if (s.size() > 1 && s[0] == '0') {
            char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
            if (p == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else if (p == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (p == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else {
                base = 8;
                s.remove_prefix(1);
            }
        }
    }
    // Catches a lone sign and a prefix without digits, such as "-" or "0x".
    if (s.empty()) {
        return std::nullopt;
    }
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
    // The whole text must be consumed, so "12a" fails. A second sign fails too, because from_chars
    // takes no minus for an unsigned type.
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (neg) {
        // The negative range reaches one further than the positive one. For -9223372036854775808,
        // u is kMax + 1 and is returned as INT64_MIN directly, since negating it as int64_t would
        // overflow.
        if (u > kMax + 1) {
            return std::nullopt;
        }
        return u == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(u);
    }
    if (u > kMax) {
        return std::nullopt;
    }
    return static_cast<int64_t>(u);
}

std::optional<double> ParseFloat(std::string_view text) {
    std::string_view s = text;
    // from_chars does not accept a leading plus sign. It does accept "inf" and "nan", so callers
    // may receive a value that is not finite.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Never fails: text that is no integer gives 0. The double 1.5 gives 1, but the text "1.5" gives
// 0, because only a zero fraction is trimmed from text.
int64_t ToInt(const Value& v) {
    if (auto i = v.As<int64_t>()) {
        return *i;
    }
    if (auto d = v.As<double>()) {
        return truncateToInt(*d);
    }
    if (auto b = v.As<bool>()) {
        return *b ? 1 : 0;
    }
    if (auto d = v.As<Duration>()) {
        return d->count();
    }
    if (auto s = v.As<std::string>()) {
        return ParseInt(trimZeroDecimal(*s)).value_or(0);
    }
    return 0;
}

bool ToBool(const Value& v) {
    if (auto b = v.As<bool>()) {
        return *b;
    }
    if (auto i = v.As<int64_t>()) {
        return *i != 0;
    }
    if (auto d = v.As<double>()) {
        return *d != 0;
    }
    if (auto d = v.As<Duration>()) {
        return d->count() != 0;
    }
    if (auto s = v.As<std::string>()) {
        // "yes" is not in this list; it counts as true only where TypeEnvValue has already made it
        // a boolean.
        return *s == "1" || *s == "t" || *s == "T" || *s == "TRUE" || *s == "true" || *s == "True";
    }
    return false;
}

double ToFloat(const Value& v) {
    if (auto d = v.As<double>()) {
        return *d;
    }
    if (auto i = v.As<int64_t>()) {
        return static_cast<double>(*i);
    }
    if (auto b = v.As<bool>()) {
        return *b ? 1 : 0;
    }
    if (auto s = v.As<std::string>()) {
        return ParseFloat(*s).value_or(0);
    }
    return 0;
}

// Numbers are taken as a count of Duration's own ticks, not as seconds, so a setting meant in
// seconds needs a unit, as in "30s".
Duration ToDuration(const Value& v) {
    if (auto d = v.As<Duration>()) {
        return *d;
    }
    if (auto i = v.As<int64_t>()) {
        return Duration(*i);
    }
    if (auto d = v.As<double>()) {
        return Duration(truncateToInt(*d));
    }
    if (auto s = v.As<std::string>()) {
        // Text with a unit is duration text; bare digits count nanoseconds.
        bool has_unit = s->find_first_of("nsuµmh") != std::string::npos;
        // "250" is parsed as "250ns", while "5m" is parsed as it stands. Text that still does not
        // parse gives zero.
        auto parsed = ParseDuration(has_unit ? *s : *s + "ns");
        return parsed ? *parsed : Duration::zero();
    }
    return Duration::zero();
}

std::string ToString(const Value& v) {
    return v.Text();
}

// Plain text is split at white space, not at commas: "a b" gives two items and "a,b" gives one.
// Values that are neither a list nor text give an empty result.
std::vector<std::string> ToStringSlice(const Value& v) {
    std::vector<std::string> out;
    if (auto list = v.As<Value::List>()) {
        for (const Value& item : *list) {
            out.push_back(item.Text());
        }
    } else if (auto s = v.As<std::string>()) {
        size_t i = 0;
        while (i < s->size()) {
            while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) {
                i++;
            }
            size_t start = i;
            while (i < s->size() && !std::isspace(static_cast<unsigned char>((*s)[i]))) {
                i++;
            }
            if (i > start) {
                out.push_back(s->substr(start, i - start));
            }
        }
    }
    return out;
}

Value::Map ToStringMap(const Value& v) {
    if (auto map = v.As<Value::Map>()) {
        return *map;
    }
    return {};
}

// Creates the missing levels on the way down and replaces a non-map value that stands in the path:
// setting server.port when server holds text discards that text. parts must not be empty, as its
// last element names the entry to write.
void SetNested(Value::Map& root, const std::vector<std::string>& parts, Value value) {
    Value::Map* current = &root;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        Value& next = (*current)[parts[i]];
        if (!next.IsMap()) {
            next = Value::Map{};
        }
        current = next.As<Value::Map>();
    }
    (*current)[parts.back()] = std::move(value);
}

// --- LayeredConfig ---

std::optional<Value> LayeredConfig::getLocked(std::string_view key) const {
    std::vector<std::string> parts = splitKey(key);
    const Value::Map* current = &store_;
    for (size_t i = 0; i < parts.size(); i++) {
        // Leaving this loop early means the key is not in the store, and the search continues with
        // the environment. That covers a missing part as well as a path that runs through a value
        // that is not a map.
        auto it = current->find(parts[i]);
        if (it == current->end()) {
            break;
        }
        if (i + 1 == parts.size()) {
            if (it->second.IsNull()) {
                break;  // "key:" with no value in a file: as if the key were absent
            }
            return it->second;
        }
        current = it->second.As<Value::Map>();
        if (current == nullptr) {
            break;
        }
    }
    std::string lowered = ToLower(key);
    // An explicit binding is tried before the derived name. Both return the raw text, which the
    // typed readers convert.
    if (auto bound = env_bindings_.find(lowered); bound != env_bindings_.end()) {
        if (auto v = lookupEnv(bound->second)) {
            return Value(*v);
        }
    }
    // With the prefix "MCP", server.port becomes MCP_SERVER_PORT; without a prefix it becomes
    // SERVER_PORT.
    std::string name = env_prefix_.empty() ? lowered : env_prefix_ + "_" + lowered;
    for (char& c : name) {
        if (c == '.') {
            c = '_';
        }
    }
    if (auto v = lookupEnv(ToUpper(name))) {
        return Value(*v);
    }
    return std::nullopt;
}

// Returns a copy, so the caller can use the value after the lock is released.
std::optional<Value> LayeredConfig::Get(std::string_view key) const {
    std::shared_lock lock(mutex_);
    return getLocked(key);
}

// True as well for a key that only an environment variable supplies, and false for one that a file
// leaves null.
bool LayeredConfig::IsSet(std::string_view key) const {
    return Get(key).has_value();
}

Result<std::string> LayeredConfig::String(std::string_view key) const {
    auto v = Get(key);
    if (!v) {
        return notFound(key);
    }
    return ToString(*v);
}

Result<int64_t> LayeredConfig::Int(std::string_view key) const {
    auto v = Get(key);
    if (!v) {
        return notFound(key);
    }
    return ToInt(*v);
}

Result<int64_t> LayeredConfig::Int64(std::string_view key) const {
    return Int(key);
}

Result<double> LayeredConfig::Float64(std::string_view key) const {
    auto v = Get(key);
    if (!v) {
        return notFound(key);
    }
    return ToFloat(*v);
}

Result<bool> LayeredConfig::Bool(std::string_view key) const {
    auto v = Get(key);
    if (!v) {
        return notFound(key);
    }
    return ToBool(*v);
}

Result<trevask::Duration> LayeredConfig::Duration(std::string_view key) const {
    auto v = Get(key);
    if (!v) {
        return notFound(key);
    }
    return ToDuration(*v);
}

Result<std::vector<std::string>> LayeredConfig::StringSlice(std::string_view key) const {
    auto v = Get(key);
    if (!v) {
        return notFound(key);
    }
    return ToStringSlice(*v);
}

Result<Value::Map> LayeredConfig::StringMap(std::string_view key) const {
    auto v = Get(key);
    if (!v) {
        return notFound(key);
    }
    return ToStringMap(*v);
}

// Only records the source; its values appear after the next Load, and a source registered later
// overrides earlier ones.
void LayeredConfig::RegisterSource(std::shared_ptr<Source> source) {
    std::unique_lock lock(mutex_);
    sources_.push_back(std::move(source));
}

// A validator also makes its key mandatory, because validateLocked reports a key without a value
// as an error.
void LayeredConfig::AddValidator(std::string key, std::shared_ptr<Validator> validator) {
    std::unique_lock lock(mutex_);
    validators_[ToLower(key)].push_back(std::move(validator));
}

// Does not run the validators. A later Load overwrites the value if a source supplies the same
// key.
void LayeredConfig::Set(std::string_view key, Value value) {
    std::unique_lock lock(mutex_);
    SetNested(store_, splitKey(key), std::move(value));
}

void LayeredConfig::mergeLocked(const Value::Map& values, const std::vector<std::string>& path) {
    // Leaf by leaf, so that a section from a later source extends the same section of an
    // earlier one instead of replacing it. The path is kept as parts: an empty part (the
    // variable MCP__SERVER_HOST scans as the key ".server.host") must not vanish and land on
    // server.host, which that variable reaches only through the automatic lookup.
    for (const auto& [key, value] : values) {
        std::vector<std::string> parts = path;
        for (std::string& part : splitKey(key)) {
            parts.push_back(std::move(part));
        }
        // An empty section matches neither branch, so it cannot wipe out what an earlier source
        // put there. A null is written, however: "port:" in a later file hides the earlier port,
        // and reads then turn to the environment.
        if (const Value::Map* nested = value.As<Value::Map>(); nested && !nested->empty()) {
            mergeLocked(*nested, parts);
        } else if (!value.IsMap()) {
            SetNested(store_, parts, value);
        }
    }
}

Status LayeredConfig::loadFileLocked(const FileSource& source) {
    auto tree = source.ReadTree();
    if (!tree) {
        return tree.error();
    }
    mergeLocked(*tree, {});
    return Ok();
}

Status LayeredConfig::loadEnvLocked(EnvSource& source) {
    // The prefix and the bindings are kept beyond this load because getLocked uses them for its
    // fallbacks on each read. With several environment sources, the last prefix that is not empty
    // applies.
    if (!source.Prefix().empty()) {
        env_prefix_ = source.Prefix();
    }
    for (const auto& [key, variable] : source.Mapping()) {
        env_bindings_[ToLower(key)] = variable;
    }
    Value::Map values;
    if (auto loaded = source.Load(values); !loaded) {
        return loaded;
    }
    mergeLocked(values, {});
    return Ok();
}

Status LayeredConfig::Load() {
    // Held exclusively for the whole load, so readers never see a half-merged store. A source or
    // validator must not call back into this object, as it would wait on the same mutex.
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Source>> sources = sources_;
    // Merges onto what the store already holds, without clearing it. The first failing source ends
    // the load, and what earlier sources merged remains.
    for (const auto& source : sources) {
        Status loaded;
        // File sources go through ReadTree, not Load, so that a dotenv name stays one key;
        // environment sources need their prefix and mapping recorded first.
        if (auto* file = dynamic_cast<FileSource*>(source.get())) {
            loaded = loadFileLocked(*file);
        } else if (auto* env = dynamic_cast<EnvSource*>(source.get())) {
            loaded = loadEnvLocked(*env);
        } else {
            Value::Map values;
            loaded = source->Load(values);
            if (loaded) {
                mergeLocked(values, {});
            }
        }
        if (!loaded) {
            return Wrap("failed to load from source", loaded.error());
        }
    }
    if (auto valid = validateLocked(); !valid) {
        return Wrap("validation failed after loading configuration", valid.error());
    }
    return Ok();
}

Status LayeredConfig::validateLocked() const {
    for (const auto& [key, validators] : validators_) {
        // Uses getLocked because Load calls this with the mutex held, and Get would try to lock it
        // again. A value from an environment fallback satisfies the check too.
        auto value = getLocked(key);
        if (!value) {
            return Error::New(
                fmt::format("configuration key not found during validation: {}", key));
        }
        for (const auto& validator : validators) {
            if (auto valid = validator->Validate(*value); !valid) {
                return Errorf("validation failed for key '{}': {}", key, valid.error());
            }
        }
    }
    return Ok();
}

Status LayeredConfig::Validate() const {
    std::shared_lock lock(mutex_);
    return validateLocked();
}

}  // namespace trevask::config
