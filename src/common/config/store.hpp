#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/value.hpp"
#include "common/core/result.hpp"

namespace trevask::config {

// A source of configuration values: fills the given map.
class Source {
 public:
    virtual ~Source() = default;
    virtual Status Load(Value::Map& into) = 0;
};

// A check run on one key after loading.
class Validator {
 public:
    virtual ~Validator() = default;
    virtual std::string Description() const = 0;
    virtual Status Validate(const Value& value) const = 0;
};

// The store interface that section readers take. Typed reads convert what the sources gave
// (see the To* functions below); only an absent key is an error.
class Config {
 public:
    virtual ~Config() = default;
    virtual std::optional<Value> Get(std::string_view key) const = 0;
    virtual bool IsSet(std::string_view key) const = 0;
    virtual Result<std::string> String(std::string_view key) const = 0;
    virtual Result<int64_t> Int(std::string_view key) const = 0;
    virtual Result<int64_t> Int64(std::string_view key) const = 0;
    virtual Result<double> Float64(std::string_view key) const = 0;
    virtual Result<bool> Bool(std::string_view key) const = 0;
    virtual Result<trevask::Duration> Duration(std::string_view key) const = 0;
    virtual Result<std::vector<std::string>> StringSlice(std::string_view key) const = 0;
    virtual Result<Value::Map> StringMap(std::string_view key) const = 0;
    virtual void RegisterSource(std::shared_ptr<Source> source) = 0;
    virtual Status Load() = 0;
    virtual Status Validate() const = 0;
};

class FileSource;
class EnvSource;

// Values laid in layers: each source in registration order sets its values over the earlier
// ones. Keys are case-insensitive and nested with "."; a key that no source set is looked up
// in the environment as PREFIX_KEY (upper case, "." as "_"), the prefix being that of the
// environment source once it has loaded. Reads take a shared lock, loading an exclusive one.
class LayeredConfig final : public Config {
 public:
    LayeredConfig() = default;

    std::optional<Value> Get(std::string_view key) const override;
    bool IsSet(std::string_view key) const override;
    Result<std::string> String(std::string_view key) const override;
    Result<int64_t> Int(std::string_view key) const override;
    Result<int64_t> Int64(std::string_view key) const override;
    Result<double> Float64(std::string_view key) const override;
    Result<bool> Bool(std::string_view key) const override;
    Result<trevask::Duration> Duration(std::string_view key) const override;
    Result<std::vector<std::string>> StringSlice(std::string_view key) const override;
    Result<Value::Map> StringMap(std::string_view key) const override;
    void RegisterSource(std::shared_ptr<Source> source) override;
    Status Load() override;
    Status Validate() const override;

    void AddValidator(std::string key, std::shared_ptr<Validator> validator);
    // Sets one key, creating the sections on its path.
    void Set(std::string_view key, Value value);

 private:
    std::optional<Value> getLocked(std::string_view key) const;
    Status loadFileLocked(const FileSource& source);
    Status loadEnvLocked(EnvSource& source);
    void mergeLocked(const Value::Map& values, const std::vector<std::string>& path);
    Status validateLocked() const;

    mutable std::shared_mutex mutex_;
    Value::Map store_;  // Guarded by mutex_.
    std::map<std::string, std::vector<std::shared_ptr<Validator>>>
        validators_;                                   // Guarded by mutex_.
    std::vector<std::shared_ptr<Source>> sources_;     // Guarded by mutex_.
    std::string env_prefix_;                           // Guarded by mutex_.
    std::map<std::string, std::string> env_bindings_;  // Guarded by mutex_.
};

// Conversions of the typed reads. A value that cannot be converted gives the zero value.
int64_t ToInt(const Value& v);
bool ToBool(const Value& v);
double ToFloat(const Value& v);
Duration ToDuration(const Value& v);
std::string ToString(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);
Value::Map ToStringMap(const Value& v);

// Parses an integer with Go's base prefixes ("0x", "0o", "0b", a leading "0" for octal).
std::optional<int64_t> ParseInt(std::string_view text, int base = 0);
// Parses a floating number; the whole text must be used.
std::optional<double> ParseFloat(std::string_view text);

// Sets key (split at ".") in a nested map, replacing non-map values on the way.
void SetNested(Value::Map& root, const std::vector<std::string>& parts, Value value);

}  // namespace trevask::config
