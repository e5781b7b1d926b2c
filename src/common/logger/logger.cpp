/*
 * Turns each logging call into a record and passes it down a chain of cores. NewLogger puts an
 * optional sampler on top of an IoCore, which holds one Sink; a call that passes the level check
 * is stamped in write() and handed to the outermost core. Deriving a logger swaps the core or the
 * name and shares the rest, so the parent stays as it was. Loggers from NewLogger and NewNop read
 * one process-wide atomic level, and SetLevel on one of them changes it for the others too.
 */
#include "common/logger/logger.hpp"

#include <cstdlib>

#include "common/core/trace_context.hpp"
#include "common/logger/core.hpp"

namespace trevask::logger {
namespace {

// A core that drops everything, for NewNop.
class NopCore final : public Core {
 public:
    void Write(const Record&, std::span<const Field>) const override {}
    std::shared_ptr<const Core> With(std::span<const Field>) const override {
        return std::make_shared<NopCore>();
    }
    // Base() must return a real IoCore, because the drop notice in WithCustomSampling writes
    // through it. This one has a sink without destinations, so such a notice goes nowhere.
    const IoCore& Base() const override {
        static const IoCore base(
            std::make_shared<Sink>(std::vector<std::shared_ptr<Destination>>{},
                                   std::vector<std::shared_ptr<Destination>>{}),
            Encoding::kJSON, false, Level::kFatal, "");
        return base;
    }
    Status Sync() const override { return Ok(); }
};

std::string initialContext(const Config& cfg) {
    // Every record carries "environment", also when empty; an initial field of that name
    // replaces it. The initial fields are written sorted by key, "environment" among them.
    std::map<std::string, nlohmann::json> fields = cfg.InitialFields;
    fields.try_emplace("environment", cfg.Environment);
    std::string context;
    for (const auto& [key, value] : fields) {
        // The comma goes in before every field but the first, so the text neither starts nor ends
        // with one.
        if (!context.empty()) {
            context.push_back(',');
        }
        Field(key, value).AppendJSON(context);
    }
    return context;
}

}  // namespace

// A function-local static is built on first use, so loggers created during static initialisation
// of other units find it ready. Relaxed access is enough throughout, since the level guards no
// other data.
std::atomic<int8_t>& GlobalAtomicLevel() {
    static std::atomic<int8_t> level{static_cast<int8_t>(Level::kInfo)};
    return level;
}

// The level cell and the clock are raw pointers that the logger does not own; both must outlive it
// and every logger derived from it.
Logger::Logger(std::shared_ptr<const Core> core, std::shared_ptr<const Config> cfg,
               std::atomic<int8_t>* level, const Clock* clock, std::string name)
    : core_(std::move(core)),
      cfg_(std::move(cfg)),
      level_(level),
      clock_(clock),
      name_(std::move(name)) {}

// Does not check the level; callers do that first. The clock is read once here, and a sampler
// counts its windows by this same time.
void Logger::write(Level level, std::string_view msg, std::span<const Field> fields, Loc loc,
                   std::span<const Field> extra) const {
    Record record{level, clock_->Now(), name_, loc, msg};
    if (extra.empty()) {
        core_->Write(record, fields);
        return;
    }
    // The fields are copied only when there are extra ones, which go last; the ordinary path
    // passes the caller's span straight through.
    std::vector<Field> all(fields.begin(), fields.end());
    all.insert(all.end(), extra.begin(), extra.end());
    core_->Write(record, all);
}

void Logger::severe(std::string_view name, std::string_view msg, Fields fields, Loc loc) const {
    if (!Enabled(Level::kFatal)) {
        return;
    }
    // The three severe names share kFatal, so this field is what tells them apart. It can be a
    // local because write() is done with the span when it returns.
    const Field level_field("level", name);
    write(Level::kFatal, msg, fields, loc, std::span<const Field>(&level_field, 1));
}

// The process ends even when the level check suppresses the record. Sync comes before the exit,
// and its failure is ignored because nothing could act on it any more.
void Logger::Fatal(std::string_view msg, Fields fields, Loc loc) const {
    if (Enabled(Level::kFatal)) {
        write(Level::kFatal, msg, fields, loc, {});
    }
    (void)Sync();
    // Records are written unbuffered, so nothing is lost by skipping static destructors, which
    // could otherwise race with the threads that are still running.
    std::_Exit(1);
}

Logger Logger::derive(std::shared_ptr<const Core> core) const {
    return Logger(std::move(core), cfg_, level_, clock_, name_);
}

Logger Logger::With(Fields fields) const {
    // The span only views the caller's list, which is gone after the calling expression, so a core
    // that keeps fields has to copy them inside With.
    return With(std::span<const Field>(fields.begin(), fields.size()));
}

Logger Logger::With(std::span<const Field> fields) const {
    if (fields.empty()) {
        return *this;
    }
    return derive(core_->With(fields));
}

Logger Logger::WithContext(const Context& ctx) const {
    const SpanContext* span = ctx.Value(kSpanContextKey);
    if (span == nullptr || !span->IsValid()) {
        return *this;
    }
    std::string trace_id = span->TraceIDHex();
    std::string span_id = span->SpanIDHex();
    return With({{"trace_id", trace_id}, {"span_id", span_id}});
}

Logger Logger::WithError(const ::trevask::Error& err) const {
    if (!err) {
        return *this;
    }
    return With({{"error", err}});
}

Logger Logger::WithRequest(std::string_view request_id, std::string_view method,
                           std::string_view path) const {
    return With({{"request.id", request_id}, {"request.method", method}, {"request.path", path}});
}

Logger Logger::WithUser(std::string_view user_id, std::string_view user_name) const {
    return With({{"user.id", user_id}, {"user.name", user_name}});
}

Logger Logger::Named(std::string_view name) const {
    // An empty name would otherwise leave a trailing dot. Named("api") on an unnamed logger gives
    // "api", and Named("db") on that gives "api.db".
    if (name.empty()) {
        return *this;
    }
    Logger named = *this;
    named.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
    return named;
}

// The new sampler wraps the current core, so on a logger that is already sampled a record must
// pass the new sampler first and then the older one. Each call starts its own counts.
Logger Logger::WithCustomSampling(const SamplerConfig& cfg) const {
    if (!cfg.Enabled) {
        return *this;
    }
    // Each dropped record is replaced by one notice, written beneath every sampler with the
    // context this logger has now. The lambda keeps that core alive.
    std::shared_ptr<const Core> receiver = core_;
    DropHandler notice = [receiver, cfg](const Record& dropped) {
        const Field fields[] = {{"sampled_message", dropped.message},
                                {"initial_count", cfg.Initial},
                                {"thereafter", cfg.Thereafter},
                                {"tick", cfg.Tick}};
        // The copy keeps the level, time, name and caller of the dropped record, so the notice
        // points at the call that was suppressed.
        Record record = dropped;
        record.message = "log sampling in effect, dropping similar messages";
        // Going through the receiver's Write instead could count the notice in an older sampler
        // and drop it in turn.
        receiver->Base().WriteWithoutStack(record, fields);
    };
    return derive(NewSamplerCore(core_, cfg.Tick, cfg.Initial, cfg.Thereafter, std::move(notice)));
}

Logger Logger::WithSampling(int initial, int thereafter, Duration tick) const {
    return WithCustomSampling({.Enabled = true,
                               .Initial = initial,
                               .Thereafter = thereafter,
                               .Tick = tick,
                               .MinLevel = "info",
                               .LogSampledOut = true});
}

Logger Logger::WithHighVolumeSampling() const {
    return WithCustomSampling(HighVolumeSamplerConfig());
}

// With these numbers, 1500 equal messages within one second give 1005 records: the first 1000,
// then numbers 1100, 1200, 1300, 1400 and 1500.
SamplerConfig HighVolumeSamplerConfig() {
    return {.Enabled = true,
            .Initial = 1000,
            .Thereafter = 100,
            .Tick = std::chrono::seconds(1),
            .MinLevel = "info",
            .LogSampledOut = true};
}

Status Logger::SetLevel(std::string_view level) {
    std::string lower;
    for (char c : level) {
        // The cast to unsigned char is required: std::tolower is undefined for negative values
        // other than EOF, which a plain char can hold.
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    auto parsed = ParseLevel(lower);
    // Stricter than ParseLevel, which takes the empty text as info. Levels above error are refused
    // too, so this call cannot silence error records.
    if (lower.empty() || !parsed || *parsed > Level::kError) {
        return Error::New(
            fmt::format("invalid log level: {}. Must be one of: debug, info, warn, error", level));
    }
    level_->store(static_cast<int8_t>(*parsed), std::memory_order_relaxed);
    // The config is shared with copies and derived loggers, so it is copied and replaced, not
    // edited. Their GetConfig() keeps the old level text, while the level itself changes for them
    // as well.
    auto cfg = std::make_shared<Config>(*cfg_);
    cfg->Level = lower;
    cfg_ = std::move(cfg);
    return Ok();
}

std::string Logger::GetLevel() const {
    // Reads the shared cell and not the config, so a change made through another logger shows
    // here.
    return std::string(LevelText(static_cast<Level>(level_->load(std::memory_order_relaxed))));
}

Status Logger::Sync() const {
    return core_->Sync();
}

void Logger::Log(const Context& ctx, int level, std::string_view msg,
                 const std::map<std::string, nlohmann::json>& data, Loc loc) const {
    Level target = Level::kDebug;
    switch (level) {
        case 2:
            target = Level::kError;
            break;
        case 3:
            target = Level::kWarn;
            break;
        case 4:
            target = Level::kInfo;
            break;
        default:
            break;
    }
    // Checked before the fields are built, so a suppressed query costs no allocation. The private
    // write() below then needs no second check.
    if (!Enabled(target)) {
        return;
    }
    std::vector<Field> fields;
    fields.reserve(data.size());
    for (const auto& [key, value] : data) {
        fields.emplace_back(key, value);
    }
    WithContext(ctx).write(target, msg, fields, loc, {});
}

Result<Logger> NewLogger(const Config& cfg, bool isDebug) {
    return NewLogger(cfg, isDebug, {});
}

Result<Logger> NewLogger(const Config& cfg, bool isDebug, Options options) {
    auto level = ParseLevel(cfg.Level);
    if (!level) {
        return level.error();
    }
    // Loggers that already exist on this cell follow the new level from here on.
    GlobalAtomicLevel().store(static_cast<int8_t>(*level), std::memory_order_relaxed);

    auto open =
        [](const std::vector<std::string>& names,
           const std::string& fallback) -> Result<std::vector<std::shared_ptr<Destination>>> {
        std::vector<std::shared_ptr<Destination>> out;
        // An empty list stands for the fallback alone. The conditional yields a temporary vector,
        // which the range-for keeps alive for the whole loop.
        for (const std::string& name : names.empty() ? std::vector{fallback} : names) {
            auto dest = OpenDestination(name);
            if (!dest) {
                // Returning here releases the destinations opened so far, and files among them are
                // closed by their destructors.
                return dest.error();
            }
            out.push_back(*dest);
        }
        return out;
    };
    // Destinations given in the options win, and the configured names are then not opened at all.
    if (options.outputs.empty()) {
        auto outputs = open(cfg.Output, "stdout");
        if (!outputs) {
            return outputs.error();
        }
        options.outputs = std::move(*outputs);
    }
    if (options.error_outputs.empty()) {
        auto error_outputs = open(cfg.ErrorOutput, "stderr");
        if (!error_outputs) {
            return error_outputs.error();
        }
        options.error_outputs = std::move(*error_outputs);
    }

    auto sink =
        std::make_shared<Sink>(std::move(options.outputs), std::move(options.error_outputs));
    // The IoCore is the bottom of the chain; the level passed here is the lowest one that gets a
    // stack trace, not a filter on records.
    std::shared_ptr<const Core> core = std::make_shared<IoCore>(
        sink, isDebug ? Encoding::kConsole : Encoding::kJSON, /*color=*/isDebug,
        isDebug ? Level::kWarn : Level::kError, initialContext(cfg));
    if (cfg.Sampling) {
        // Without a hook the handler stays empty and the sampler drops records silently.
        DropHandler on_drop;
        if (SamplingHook hook = cfg.Sampling->Hook) {
            on_drop = [hook](const Record& dropped) {
                std::string caller = ShortCaller(dropped.caller);
                Entry entry{dropped.level, dropped.time,    dropped.logger_name,
                            caller,        dropped.message, {}};
                // The second argument is empty because a drop handler receives the record without
                // its fields.
                hook(entry, {});
            };
        }
        core = NewSamplerCore(core, std::chrono::seconds(1), cfg.Sampling->Initial,
                              cfg.Sampling->Thereafter, std::move(on_drop));
    }
    // The config is copied, so the caller's may go away; a clock from the options is only pointed
    // to and must outlive the logger.
    return Logger(std::move(core), std::make_shared<const Config>(cfg), &GlobalAtomicLevel(),
                  options.clock != nullptr ? options.clock : &SystemClock());
}

// Discards records but is otherwise an ordinary logger: SetLevel on it changes the process-wide
// level, and Fatal still ends the process.
Logger NewNop() {
    static const auto cfg = std::make_shared<const Config>();
    return Logger(std::make_shared<NopCore>(), cfg, &GlobalAtomicLevel(), &SystemClock());
}

}  // namespace trevask::logger
