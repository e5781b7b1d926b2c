#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/core/clock.hpp"
#include "common/logger/config.hpp"
#include "common/logger/field.hpp"
#include "common/logger/level.hpp"
#include "common/logger/sink.hpp"
#include "common/logger/source_location.hpp"

namespace trevask::logger {

// What the Logger hands to its core for one record that passed the level check.
struct Record {
    Level level = Level::kInfo;
    Time time;
    std::string_view logger_name;
    SourceLocation caller;
    std::string_view message;
};

class IoCore;

// The part of a Logger that encodes and writes records. Immutable and shared between a logger
// and the loggers derived from it; thread-safe.
class Core {
 public:
    virtual ~Core() = default;

    // Writes (or, for a sampling core, may drop) a record whose level is enabled.
    virtual void Write(const Record& record, std::span<const Field> fields) const = 0;
    // A core whose records also carry the given context fields.
    virtual std::shared_ptr<const Core> With(std::span<const Field> fields) const = 0;
    // The encoding core beneath every sampler, with this core's context fields.
    virtual const IoCore& Base() const = 0;
    virtual Status Sync() const = 0;
};

enum class Encoding { kJSON, kConsole };

// Encodes records as JSON lines or console lines and writes them to a Sink.
class IoCore final : public Core {
 public:
    IoCore(std::shared_ptr<Sink> sink, Encoding encoding, bool color, Level stack_level,
           std::string context_json)
        : sink_(std::move(sink)),
          encoding_(encoding),
          color_(color),
          stack_level_(stack_level),
          context_json_(std::move(context_json)) {}

    void Write(const Record& record, std::span<const Field> fields) const override {
        write(record, fields, /*allow_stack=*/true);
    }
    std::shared_ptr<const Core> With(std::span<const Field> fields) const override;
    const IoCore& Base() const override { return *this; }
    Status Sync() const override { return sink_->Sync(); }

    // Writes without a stack trace, whatever the level (sampling notices).
    void WriteWithoutStack(const Record& record, std::span<const Field> fields) const {
        write(record, fields, /*allow_stack=*/false);
    }

 private:
    void write(const Record& record, std::span<const Field> fields, bool allow_stack) const;
    // The record as one JSON object, or as a console line, appended to buf.
    void appendJSON(std::string& buf, const Record& record, std::string_view caller,
                    std::span<const Field> fields, std::string_view stack) const;
    void appendConsole(std::string& buf, const Record& record, std::string_view caller,
                       std::span<const Field> fields, std::string_view stack) const;

    std::shared_ptr<Sink> sink_;
    Encoding encoding_;
    bool color_;
    Level stack_level_;
    std::string context_json_;  // "k":v,"k2":v2 without braces; empty when none
};

// Called with each record that a sampler drops.
using DropHandler = std::function<void(const Record& dropped)>;

// A core that samples records before handing them to inner: per level and message, within a
// window of `tick` that starts with the first record after the previous window ended, the first
// `initial` records pass, then one in every `thereafter`. Cores derived from it share its counts.
std::shared_ptr<const Core> NewSamplerCore(std::shared_ptr<const Core> inner, Duration tick,
                                           int initial, int thereafter, DropHandler on_drop);

// "dir/file:line" of a source location.
std::string ShortCaller(const SourceLocation& loc);

// The record time as the logs show it: local time with milliseconds and the zone offset
// ("2025-03-01T14:05:09.123+0100", "Z" for UTC).
void AppendLogTime(std::string& out, const Time& t);

// The call stack of the current thread, outside the logger itself.
std::string CaptureStack();

}  // namespace trevask::logger
