#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/logger/config.hpp"
#include "common/logger/field.hpp"
#include "common/logger/level.hpp"
#include "common/logger/sink.hpp"
#include "common/logger/source_location.hpp"

namespace trevask::logger {

class Core;

// Overrides for NewLogger, for tests and benchmarks: destinations in place of the configured
// names, and the clock that stamps records.
struct Options {
    std::vector<std::shared_ptr<Destination>> outputs;
    std::vector<std::shared_ptr<Destination>> error_outputs;
    const Clock* clock = nullptr;
};

// The structured logger every component receives. A value: copies and derived loggers share the
// destinations and the process-wide level, and never change their parent. Thread-safe; writing
// blocks only on the destinations' lock and the write itself.
//
//   log.Info("Instance provisioned", {{"server_name", name}, {"job_id", id}});
class Logger {
 public:
    using Fields = std::initializer_list<Field>;
    using Loc = SourceLocation;

    void Debug(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
        if (Enabled(Level::kDebug)) {
            write(Level::kDebug, msg, fields, loc, {});
        }
    }
    void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
        if (Enabled(Level::kInfo)) {
            write(Level::kInfo, msg, fields, loc, {});
        }
    }
    void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
        if (Enabled(Level::kWarn)) {
            write(Level::kWarn, msg, fields, loc, {});
        }
    }
    void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
        if (Enabled(Level::kError)) {
            write(Level::kError, msg, fields, loc, {});
        }
    }
    // Written at the fatal level with an extra field "level"; the process goes on.
    void Critical(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
        severe("critical", msg, fields, loc);
    }
    void Alert(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
        severe("alert", msg, fields, loc);
    }
    void Emergency(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
        severe("emergency", msg, fields, loc);
    }
    // Writes at the fatal level, then ends the process with status 1.
    [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                            Loc loc = Loc::current()) const;

    // The same, on the logger derived with WithContext(ctx).
    void DebugCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                  Loc loc = Loc::current()) const {
        WithContext(ctx).Debug(msg, fields, loc);
    }
    void InfoCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                 Loc loc = Loc::current()) const {
        WithContext(ctx).Info(msg, fields, loc);
    }
    void WarnCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                 Loc loc = Loc::current()) const {
        WithContext(ctx).Warn(msg, fields, loc);
    }
    void ErrorCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                  Loc loc = Loc::current()) const {
        WithContext(ctx).Error(msg, fields, loc);
    }
    void CriticalCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                     Loc loc = Loc::current()) const {
        WithContext(ctx).Critical(msg, fields, loc);
    }
    void AlertCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                  Loc loc = Loc::current()) const {
        WithContext(ctx).Alert(msg, fields, loc);
    }
    void EmergencyCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                      Loc loc = Loc::current()) const {
        WithContext(ctx).Emergency(msg, fields, loc);
    }
    [[noreturn]] void FatalCtx(const Context& ctx, std::string_view msg, Fields fields = {},
                               Loc loc = Loc::current()) const {
        WithContext(ctx).Fatal(msg, fields, loc);
    }

    // Writes at any level, "dpanic" and "panic" included (they do not unwind here).
    void Write(Level level, std::string_view msg, std::span<const Field> fields,
               Loc loc = Loc::current()) const {
        if (Enabled(level)) {
            write(level, msg, fields, loc, {});
        }
    }

    // Derivation: a new logger with more context; the receiver is unchanged.
    Logger With(Fields fields) const;
    Logger With(std::span<const Field> fields) const;
    // Adds trace_id and span_id when ctx carries a valid span; otherwise the receiver itself.
    Logger WithContext(const Context& ctx) const;
    // Adds the field "error"; for no error, the receiver itself.
    Logger WithError(const ::trevask::Error& err) const;
    Logger WithRequest(std::string_view request_id, std::string_view method,
                       std::string_view path) const;
    Logger WithUser(std::string_view user_id, std::string_view user_name) const;
    // Names the logger "name", or "parent.name" under a named parent.
    Logger Named(std::string_view name) const;

    // Sampling (a new logger; the receiver stays unsampled).
    Logger WithCustomSampling(const SamplerConfig& cfg) const;
    Logger WithSampling(int initial, int thereafter, Duration tick) const;
    Logger WithHighVolumeSampling() const;

    // Sets the process-wide level ("debug", "info", "warn" or "error", any case).
    Status SetLevel(std::string_view level);
    // The process-wide level's name.
    std::string GetLevel() const;
    bool Enabled(Level level) const {
        return static_cast<int8_t>(level) >= level_->load(std::memory_order_relaxed);
    }
    const std::string& Name() const { return name_; }
    const Config& GetConfig() const { return *cfg_; }

    Status Sync() const;

    // Adapter for a database client's query tracer: levels 2 error, 3 warn, 4 info, anything
    // else debug; every entry of data becomes one field.
    void Log(const Context& ctx, int level, std::string_view msg,
             const std::map<std::string, nlohmann::json>& data, Loc loc = Loc::current()) const;

    Logger(std::shared_ptr<const Core> core, std::shared_ptr<const Config> cfg,
           std::atomic<int8_t>* level, const Clock* clock, std::string name = {});

 private:
    void write(Level level, std::string_view msg, std::span<const Field> fields, Loc loc,
               std::span<const Field> extra) const;
    void severe(std::string_view name, std::string_view msg, Fields fields, Loc loc) const;
    Logger derive(std::shared_ptr<const Core> core) const;

    std::shared_ptr<const Core> core_;
    std::shared_ptr<const Config> cfg_;
    std::atomic<int8_t>* level_;  // The process-wide level cell.
    const Clock* clock_;
    std::string name_;
};

// Builds a logger: the configured level becomes the process-wide level, records go to the
// configured destinations as console lines (isDebug, with colours and stack traces from warn)
// or JSON lines (stack traces from error).
Result<Logger> NewLogger(const Config& cfg, bool isDebug);
Result<Logger> NewLogger(const Config& cfg, bool isDebug, Options options);

// A logger that discards every record.
Logger NewNop();

// The process-wide level cell, "info" until the first NewLogger.
std::atomic<int8_t>& GlobalAtomicLevel();

}  // namespace trevask::logger
