/*
 * Turns log records into text lines and hands them to a sink. IoCore's write gathers the caller
 * text and, if wanted, a stack trace, builds the whole line in a buffer of its thread in one of
 * two layouts, and passes it on in a single call. Context fields are encoded once, when With
 * derives a core, and are then copied as ready text into each record. The only state that changes
 * between records is per thread: the line buffer and the cached second.
 */
#include "common/logger/core.hpp"

#include <ctime>

namespace trevask::logger {
namespace {

std::string_view colorOf(Level level) {
    switch (level) {
        case Level::kDebug:
            return "\x1b[35m";
        case Level::kInfo:
            return "\x1b[34m";
        case Level::kWarn:
            return "\x1b[33m";
        // Errors and whatever other levels are not named above share red.
        default:
            return "\x1b[31m";
    }
}

void appendLevel(std::string& out, Level level, bool color) {
    if (color) {
        out.append(colorOf(level)).append(LevelText(level)).append("\x1b[0m");
    } else {
        out.append(LevelText(level));
    }
}

// Expects 0 to 99, since each digit is computed as a single character.
void appendTwo(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Local date, time and offset of one second, cached per thread: localtime_r is the costliest
// step of an enabled record otherwise.
struct SecondCache {
    // A start value that no real time has, so that the first record of a thread fills the cache.
    int64_t unix = INT64_MIN;
    std::string prefix;  // "2025-03-01T14:05:09"
    std::string zone;    // "Z" or "+0100"
};

}  // namespace

std::string ShortCaller(const SourceLocation& loc) {
    std::string_view path = loc.file_name();
    size_t last = path.rfind('/');
    // With a slash only at position 0 there is no directory to keep, and last - 1 must not go
    // below zero.
    if (last != std::string_view::npos && last > 0) {
        size_t prev = path.rfind('/', last - 1);
        if (prev != std::string_view::npos) {
            // For "/app/http/server.cpp", last is 9 and prev is 4, which leaves "http/server.cpp".
            // A path with fewer than two slashes stays whole.
            path.remove_prefix(prev + 1);
        }
    }
    std::string out(path);
    out.push_back(':');
    out += std::to_string(loc.line());
    return out;
}

void AppendLogTime(std::string& out, const Time& t) {
    thread_local SecondCache cache;
    // Records within the same second reuse both texts, so a change of the local zone shows from
    // the next second on.
    if (cache.unix != t.Unix()) {
        std::time_t secs = static_cast<std::time_t>(t.Unix());
        std::tm tm{};
        localtime_r(&secs, &tm);
        // localtime_r supplies only the offset; the calendar fields come from Time shifted by it.
        CivilTime c = Time::FromUnix(t.Unix()).In(static_cast<int32_t>(tm.tm_gmtoff)).Civil();
        cache.prefix = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                   c.day, c.hour, c.minute, c.second);
        long off = tm.tm_gmtoff;
        if (off == 0) {
            cache.zone.assign(1, 'Z');
        } else {
            char sign = off < 0 ? '-' : '+';
            long abs = off < 0 ? -off : off;
            // An offset of -12600 seconds gives sign '-', 12600 / 3600 = 3 and 210 % 60 = 30, so
            // "-0330". The sign is taken off first because division would otherwise leave negative
            // parts.
            cache.zone = fmt::format("{}{:02d}{:02d}", sign, abs / 3600, (abs / 60) % 60);
        }
        cache.unix = t.Unix();
    }
    out += cache.prefix;
    // Cut off, not rounded: 45,678,901 ns gives 45 and is written as ".045".
    int ms = t.Nanosecond() / 1'000'000;
    out.push_back('.');
    out.push_back(static_cast<char>('0' + ms / 100));
    appendTwo(out, ms % 100);
    out += cache.zone;
}

// Leaves this core as it is and returns a new one on the same sink. Context "a":1 with a field b
// of 2 becomes "a":1,"b":2; a repeated key is appended again, not replaced.
std::shared_ptr<const Core> IoCore::With(std::span<const Field> fields) const {
    std::string context = context_json_;
    for (const Field& f : fields) {
        if (!context.empty()) {
            context.push_back(',');
        }
        f.AppendJSON(context);
    }
    return std::make_shared<IoCore>(sink_, encoding_, color_, stack_level_, std::move(context));
}

void IoCore::write(const Record& record, std::span<const Field> fields, bool allow_stack) const {
    // One buffer per thread needs no lock and keeps its capacity from record to record.
    thread_local std::string buf;
    buf.clear();

    // Captured here, so that the trace starts at the logger's caller.
    std::string stack;
    if (allow_stack && record.level >= stack_level_) {
        stack = CaptureStack();
    }
    std::string caller = ShortCaller(record.caller);

    if (encoding_ == Encoding::kJSON) {
        appendJSON(buf, record, caller, fields, stack);
    } else {
        appendConsole(buf, record, caller, fields, stack);
    }
    // Only levels above kError ask the sink for a sync.
    sink_->Write(buf, /*sync=*/record.level > Level::kError);
}

void IoCore::appendJSON(std::string& buf, const Record& record, std::string_view caller,
                        std::span<const Field> fields, std::string_view stack) const {
    buf.append("{\"level\":\"");
    appendLevel(buf, record.level, color_);
    buf.append("\",\"ts\":\"");
    AppendLogTime(buf, record.time);
    buf.push_back('"');
    if (!record.logger_name.empty()) {
        buf.append(",\"logger\":");
        AppendJSONString(buf, record.logger_name);
    }
    buf.append(",\"caller\":");
    AppendJSONString(buf, caller);
    buf.append(",\"msg\":");
    AppendJSONString(buf, record.message);
    // The context holds its inner commas but no leading one, so the comma is added here, and only
    // when there is context; otherwise two would meet.
    if (!context_json_.empty()) {
        buf.push_back(',');
        buf.append(context_json_);
    }
    for (const Field& f : fields) {
        buf.push_back(',');
        f.AppendJSON(buf);
    }
    if (!stack.empty()) {
        buf.append(",\"stacktrace\":");
        AppendJSONString(buf, stack);
    }
    buf.append("}\n");
}

void IoCore::appendConsole(std::string& buf, const Record& record, std::string_view caller,
                           std::span<const Field> fields, std::string_view stack) const {
    AppendLogTime(buf, record.time);
    buf.push_back('\t');
    appendLevel(buf, record.level, color_);
    if (!record.logger_name.empty()) {
        buf.push_back('\t');
        buf.append(record.logger_name);
    }
    buf.push_back('\t');
    buf.append(caller);
    buf.push_back('\t');
    buf.append(record.message);
    // Context and call fields share one pair of braces, which is left out when both are empty.
    if (!context_json_.empty() || !fields.empty()) {
        buf.append("\t{");
        buf.append(context_json_);
        // With context already written, even the first call field needs a comma before it.
        bool first = context_json_.empty();
        for (const Field& f : fields) {
            if (!first) {
                buf.push_back(',');
            }
            first = false;
            f.AppendJSON(buf);
        }
        buf.push_back('}');
    }
    if (!stack.empty()) {
        buf.push_back('\n');
        buf.append(stack);
    }
    buf.push_back('\n');
}

}  // namespace trevask::logger
