/*
 * Drives loggers into memory captures, temporary files, stderr and purpose-built destinations,
 * then compares the text that comes out with the expected records. Make supplies loggers tied to a
 * manual clock and a capture, so time and output are predictable; tests that need files, stderr or
 * a special destination call NewLogger themselves. Two pieces of state outlive a logger and shape
 * the tests: the level is shared by the process and reset by NewLogger, and the formatted second
 * is cached per thread. Tests that pin a local time therefore use instants of their own, such as
 * kNow plus one or three hours.
 */
#include "common/logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/core/trace_context.hpp"
#include "common/logger/core.hpp"
#include "tests/logger/logger_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::logger {
namespace {

using testing::LogCapture;
using testing::TempDir;

// 2025-03-01T14:05:09.123456789Z
const Time kNow = Time::FromUnix(1'740'837'909, 123'456'789);

class LoggerTest : public LoggerFixture {};

TEST_F(LoggerTest, JSONRecordIsExact) {
    ScopedTimeZone zone("<+01>-1");
    Logger log = Make({.Environment = "test"}, /*isDebug=*/false, kNow);
    Error err = Error::New("boom");

    // clang-format off
    log.Info("Instance provisioned", {{"server_name", "s1"}, {"attempt", 3}, {"elapsed", 1500ms}, {"error", err}, {"ok", true}}); const int line = __LINE__;
    // clang-format on

    EXPECT_EQ(out_->Text(),
              "{\"level\":\"info\",\"ts\":\"2025-03-01T15:05:09.123+0100\",\"caller\":\"logger/"
              "logger_test.cpp:" +
                  std::to_string(line) +
                  "\",\"msg\":\"Instance provisioned\",\"environment\":\"test\",\"server_name\":"
                  "\"s1\",\"attempt\":3,\"elapsed\":\"1.5s\",\"error\":\"boom\",\"ok\":true}\n");
}

// Pins the tab-separated console form: time, coloured level, logger name, caller, message, then
// the fields as one JSON object. One hour after kNow is 15:05:09 UTC, and 3:30 behind that is
// 11:35:09. The extra hour also keeps this second apart from the one the JSON test has already
// formatted in another zone.
TEST_F(LoggerTest, ConsoleRecordIsExact) {
    ScopedTimeZone zone("<-0330>3:30");
    Logger log = Make({.Environment = "dev"}, /*isDebug=*/true, kNow.Add(1h)).Named("nomad");

    // clang-format off
    log.Info("Job registered", {{"job_id", "mcp-trevask-a-1"}}); const int line = __LINE__;
    // clang-format on

    EXPECT_EQ(out_->Text(),
              "2025-03-01T11:35:09.123-0330\t\x1b[34minfo\x1b[0m\tnomad\tlogger/"
              "logger_test.cpp:" +
                  std::to_string(line) +
                  "\tJob registered\t{\"environment\":\"dev\",\"job_id\":\"mcp-"
                  "trevask-a-1\"}\n");
}

// An empty message still takes its column, which is why two tabs stand in front of the JSON
// object.
TEST_F(LoggerTest, ConsoleRecordWithInitialFieldsOnly) {
    ScopedTimeZone zone("UTC");
    Logger log = Make({}, /*isDebug=*/true, kNow.Add(2h));
    log.Info("");  // the initial fields alone still make a JSON object
    EXPECT_TRUE(out_->Text().ends_with("\t\t{\"environment\":\"\"}\n")) << out_->Text();
}

// Compares the same seven levels with colour codes in development mode and as bare text otherwise.
// Write only emits the record: the loop runs on past kPanic and kFatal, whereas Fatal ends the
// process.
TEST_F(LoggerTest, LevelColoursInDevelopmentMode) {
    const struct {
        Level level;
        std::string_view want;
    } cases[] = {
        {Level::kDebug, "\x1b[35mdebug\x1b[0m"},   {Level::kInfo, "\x1b[34minfo\x1b[0m"},
        {Level::kWarn, "\x1b[33mwarn\x1b[0m"},     {Level::kError, "\x1b[31merror\x1b[0m"},
        {Level::kDPanic, "\x1b[31mdpanic\x1b[0m"}, {Level::kPanic, "\x1b[31mpanic\x1b[0m"},
        {Level::kFatal, "\x1b[31mfatal\x1b[0m"},
    };
    // Both loggers must ask for "debug". The level belongs to the process, so the second Make
    // would otherwise raise it for the first logger as well and the debug case would write
    // nothing.
    Logger colour = Make({.Level = "debug"}, /*isDebug=*/true, kNow);
    auto plain_out = std::make_shared<LogCapture>();
    Logger plain = Make({.Level = "debug"}, /*isDebug=*/false, kNow, plain_out);
    for (const auto& c : cases) {
        SCOPED_TRACE(LevelText(c.level));
        out_->Clear();
        plain_out->Clear();
        colour.Write(c.level, "m", {});
        plain.Write(c.level, "m", {});
        // Column 0 is the time and column 1 the level. A stack trace after the record does not
        // move them.
        EXPECT_EQ(Split(out_->Text(), '\t').at(1), c.want);
        EXPECT_EQ(plain_out->Records().at(0)["level"], LevelText(c.level));
    }
}

// Covers zones ahead of and behind UTC, offsets that are not whole hours, and the epoch. UTC is
// written as "Z" and not as "+0000".
TEST(AppendLogTime, LocalTimeWithMillisecondsAndOffset) {
    // Each case uses its own second: the formatted second is cached per thread.
    const struct {
        // The zone is set inside the loop and restored at the end of each pass, so it has to be in
        // place before AppendLogTime formats the second for the first time.
        const char* zone;
        // Fractions are cut and not rounded: 999'999'999 ns gives .999 and leaves the second at
        // 10. Small ones are padded, so 7'000'000 ns gives .007.
        Time time;
        std::string_view want;
    } cases[] = {
        {"UTC", Time::FromUnix(1'740'837'913, 123'456'789), "2025-03-01T14:05:13.123Z"},
        {"<+01>-1", Time::FromUnix(1'740'837'910, 999'999'999), "2025-03-01T15:05:10.999+0100"},
        {"<-0330>3:30", Time::FromUnix(1'740'837'911), "2025-03-01T10:35:11.000-0330"},
        {"<+0545>-5:45", Time::FromUnix(1'740'837'912, 7'000'000), "2025-03-01T19:50:12.007+0545"},
        {"UTC", Time::FromUnix(0), "1970-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        std::string out;
        AppendLogTime(out, c.time);
        EXPECT_EQ(out, c.want);
    }
}

// The cut comes after the second slash from the end. A path with fewer than two slashes is kept
// whole, which is why "/main.cpp" keeps its leading slash.
TEST(ShortCaller, KeepsTheLastDirectoryAndTheFile) {
    EXPECT_EQ(ShortCaller({"/src/common/logger/core.cpp", 12}), "logger/core.cpp:12");
    EXPECT_EQ(ShortCaller({"main.cpp", 3}), "main.cpp:3");
    EXPECT_EQ(ShortCaller({"/main.cpp", 4}), "/main.cpp:4");
    EXPECT_EQ(ShortCaller({"execution/main.cpp", 5}), "execution/main.cpp:5");
}

// Fixes the order in which fields from different sources reach the record. The key "a" is both
// derived (2) and passed in the call (4), and both are expected, so the check works on the raw
// text: a parsed object would hold one value for the key.
TEST_F(LoggerTest, ContextFieldsThenCallFieldsThenStacktrace) {
    Logger log = Make({.InitialFields = {{"zone", "eu"}, {"app", "x"}}, .Environment = "prod"},
                      /*isDebug=*/false, kNow)
                     .With({{"b", 1}})
                     .With({{"a", 2}});
    log.Error("failed", {{"z", 3}, {"a", 4}});
    const std::string text = out_->Text();
    // The leading comma and the opening quote make this match the field itself and not the word
    // inside some other value.
    const size_t stack = text.find(",\"stacktrace\":\"");
    ASSERT_NE(stack, std::string::npos) << text;
    // Initial fields sorted by key ("environment" among them), derived ones in order, then the
    // call's own; a repeated key is written again.
    EXPECT_NE(text.find("\"msg\":\"failed\",\"app\":\"x\",\"environment\":\"prod\",\"zone\":\"eu\","
                        "\"b\":1,\"a\":2,\"z\":3,\"a\":4,\"stacktrace\":"),
              std::string::npos)
        << text;
    // Nothing may follow the stack trace: its closing quote is followed directly by the end of the
    // object and the newline.
    EXPECT_TRUE(text.ends_with("\"}\n"));
    // The trace starts in the test, not in the logger.
    std::string trace = out_->Records().at(0)["stacktrace"].get<std::string>();
    // TestBody is the method that googletest generates for the body of a test, so its frame proves
    // that the trace reaches the code that logged.
    EXPECT_NE(trace.find("TestBody"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("/common/logger/"), std::string::npos) << trace;
}

// Outside development mode traces begin at error, in development mode at warn. The cases sit on
// both sides of each threshold.
TEST_F(LoggerTest, StacktraceLevelFollowsTheDevelopmentFlag) {
    const struct {
        bool isDebug;
        Level level;
        bool want_stack;
    } cases[] = {
        {false, Level::kWarn, false}, {false, Level::kError, true}, {false, Level::kFatal, true},
        {true, Level::kInfo, false},  {true, Level::kWarn, true},   {true, Level::kError, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.isDebug << " " << LevelText(c.level));
        out_->Clear();
        Logger log = Make({}, c.isDebug, kNow);
        log.Write(c.level, "m", {});
        const std::string text = out_->Text();
        if (c.isDebug) {
            // Console: the trace follows the line on lines of its own.
            const size_t first_newline = text.find('\n');
            // Without a trace the first newline is also the last character of the output. Any
            // later text means that a trace was added.
            EXPECT_EQ(first_newline != text.size() - 1, c.want_stack) << text;
            if (c.want_stack) {
                EXPECT_NE(text.find("TestBody", first_newline), std::string::npos) << text;
            }
        } else {
            EXPECT_EQ(out_->Records().at(0).contains("stacktrace"), c.want_stack) << text;
        }
    }
}

// The environment field is written even when it is empty, and an initial field of the same name
// wins over Config::Environment. The last case shows the sorting: build, environment, region,
// tags.
TEST_F(LoggerTest, EnvironmentAndInitialFields) {
    const struct {
        Config cfg;
        std::string_view want;
    } cases[] = {
        {{}, "\"environment\":\"\"}"},
        {{.Environment = "staging"}, "\"environment\":\"staging\"}"},
        {{.InitialFields = {{"environment", "x"}}, .Environment = "staging"},
         "\"environment\":\"x\"}"},
        {{.InitialFields = {{"region", "eu"}, {"build", 7}, {"tags", {"a", "b"}}}},
         "\"build\":7,\"environment\":\"\",\"region\":\"eu\",\"tags\":[\"a\",\"b\"]}"},
    };
    for (const auto& c : cases) {
        out_->Clear();
        Make(c.cfg, /*isDebug=*/false, kNow).Info("m");
        const std::string text = out_->Text();
        SCOPED_TRACE(text);
        // The expected text starts right after the message and ends with the closing brace, so an
        // extra field on either side of the expected ones fails the case. An info record has no
        // trace that could follow them.
        EXPECT_NE(text.find(",\"msg\":\"m\"," + std::string(c.want)), std::string::npos);
    }
}

// Opens one file that has content and one that does not exist. The first must keep its old line,
// the second must be created with the usual permissions.
TEST(NewLogger, FileDestinationsAppendAndAreCreated) {
    TempDir dir;
    const std::string existing = dir.Write("existing.log", "kept line\n");
    const std::string created = (dir.Path() / "created.log").string();
    // The mode of a new file depends on the process mask, so the mask is fixed while NewLogger
    // opens the files. It is put back before the first assertion, because a failing ASSERT leaves
    // the test at once and would leave the changed mask to later tests.
    const mode_t old_mask = ::umask(022);
    auto log = NewLogger({.Output = {existing, created}}, /*isDebug=*/false);
    ::umask(old_mask);
    ASSERT_TRUE(log.has_value()) << log.error().Text();
    log->Info("first");
    log->Info("second");

    // The files are read while the logger still exists and without a call to Sync, so a record has
    // to be in the file by the time Info returns.
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string old_text = read(existing);
    EXPECT_TRUE(old_text.starts_with("kept line\n{\"level\":\"info\"")) << old_text;
    EXPECT_EQ(Split(old_text, '\n').size(), 4u);  // kept, first, second, and the final ""
    // Both destinations must hold the same bytes, including the time, for which this logger uses
    // no manual clock.
    EXPECT_EQ(read(created), old_text.substr(std::string("kept line\n").size()));

    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    // The mask 0777 drops the file type bits and leaves the permissions for the comparison.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// NewLogger reports a bad configuration as an error value and gives no logger. Missing parent
// directories are not created: "no" does not exist below the temporary directory, so opening the
// file fails for outputs and error outputs alike.
TEST(NewLogger, FailsOnAnUnopenableDestinationOrUnknownLevel) {
    TempDir dir;
    const std::string missing_dir = (dir.Path() / "no" / "such.log").string();
    auto bad_output = NewLogger({.Output = {missing_dir}}, false);
    ASSERT_FALSE(bad_output.has_value());
    EXPECT_EQ(bad_output.error().Text(), "open " + missing_dir + ": No such file or directory");

    auto bad_error_output = NewLogger({.ErrorOutput = {missing_dir}}, false);
    ASSERT_FALSE(bad_error_output.has_value());

    auto bad_level = NewLogger({.Level = "verbose"}, false);
    ASSERT_FALSE(bad_level.has_value());
    EXPECT_EQ(bad_level.error().Text(), "unrecognized level: \"verbose\"");
}

// Empty text means info. Other text must be a full level name in any case, with no trimming and no
// aliases: " info" and "warning" are refused, and the error quotes the text as it was given.
TEST(ParseLevel, NamesInAnyCase) {
    const struct {
        std::string_view in;
        Level want;
    } cases[] = {
        {"", Level::kInfo},         {"info", Level::kInfo},   {"WARN", Level::kWarn},
        {"Warn", Level::kWarn},     {"debug", Level::kDebug}, {"ERROR", Level::kError},
        {"dpanic", Level::kDPanic}, {"PANIC", Level::kPanic}, {"Fatal", Level::kFatal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto level = ParseLevel(c.in);
        ASSERT_TRUE(level.has_value());
        EXPECT_EQ(*level, c.want);
    }
    for (std::string_view bad : {"verbose", "warning", " info", "trace"}) {
        auto level = ParseLevel(bad);
        ASSERT_FALSE(level.has_value()) << bad;
        EXPECT_EQ(level.error().Text(), "unrecognized level: \"" + std::string(bad) + "\"");
    }
}

// A destination that fails every write and sync.
class BrokenDestination final : public Destination {
 public:
    // The two error texts differ so that the test can tell a failed write from a failed sync.
    Status Write(std::string_view) override { return Error::New("disk full"); }
    Status Sync() override { return Error::New("sync refused"); }
};

// The broken destination comes first in the list, so the test also proves that its failure does
// not stop the write to the one after it. Make accepts only a LogCapture as output, hence the
// options built by hand.
TEST_F(LoggerTest, FailingDestinationIsReportedOnTheErrorOutputs) {
    auto errors = std::make_shared<LogCapture>();
    Options options;
    options.outputs = {std::make_shared<BrokenDestination>(), out_};
    options.error_outputs = {errors};
    auto log = NewLogger({}, /*isDebug=*/false, options);
    ASSERT_TRUE(log.has_value());

    log->Info("still written");
    // The healthy destination still gets the record; the failure goes to the error output.
    EXPECT_EQ(out_->Records().at(0)["msg"], "still written");
    EXPECT_NE(errors->Text().find("write error: disk full\n"), std::string::npos) << errors->Text();

    // A failed sync comes back to the caller, unlike the failed write above, which shows up on the
    // error outputs.
    Status synced = log->Sync();
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error().Text(), "sync refused");
}

// Derives every case from the same base before anything is logged, then checks what each one adds.
// The base is logged last: if a derivation had changed it, the added fields would show up there.
TEST_F(LoggerTest, DerivationsAddFieldsAndLeaveTheParentAlone) {
    Logger base = Make({}, /*isDebug=*/false, kNow);
    SpanContext span;
    span.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                     0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
    span.span_id = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
    const Context traced = WithValue(Context::Background(), kSpanContextKey, span);
    // Only the trace id is zeroed and the span id stays valid. WithContext must then add neither
    // field, not just leave out the trace id.
    SpanContext zero_trace = span;
    zero_trace.trace_id = {};
    const Context invalid = WithValue(Context::Background(), kSpanContextKey, zero_trace);
    const Error err = Error::New("nomad unreachable");

    const struct {
        std::string name;
        Logger log;
        // Derived fields must sit between the environment and the call's own field. An empty text
        // means that the derivation adds nothing, as with a context that has no span or an empty
        // Error.
        std::string_view want_fields;  // after "environment"
    } cases[] = {
        {"With", base.With({{"k", "v"}, {"n", 1}}), ",\"k\":\"v\",\"n\":1"},
        {"With null text", base.With({{"k", static_cast<const char*>(nullptr)}}), ",\"k\":\"\""},
        {"WithContext", base.WithContext(traced),
         ",\"trace_id\":\"4bf92f3577b34da6a3ce929d0e0e4736\",\"span_id\":\"00f067aa0ba902b7\""},
        {"WithContext no span", base.WithContext(Context::Background()), ""},
        {"WithContext zero trace id", base.WithContext(invalid), ""},
        {"WithError", base.WithError(err), ",\"error\":\"nomad unreachable\""},
        {"WithError none", base.WithError(Error()), ""},
        {"WithRequest", base.WithRequest("r-1", "POST", "/v1/instances"),
         ",\"request.id\":\"r-1\",\"request.method\":\"POST\",\"request.path\":\"/v1/instances\""},
        {"WithUser", base.WithUser("u-1", "ada"), ",\"user.id\":\"u-1\",\"user.name\":\"ada\""},
        {"chained", base.WithUser("u", "n").With({{"k", 1}}),
         ",\"user.id\":\"u\",\"user.name\":\"n\",\"k\":1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out_->Clear();
        c.log.Info("m", {{"call", 1}});
        EXPECT_NE(out_->Text().find("\"environment\":\"\"" + std::string(c.want_fields) +
                                    ",\"call\":1}\n"),
                  std::string::npos)
            << out_->Text();
    }

    // The environment is the only field left on the base, so none of the ten derivations leaked
    // into it.
    out_->Clear();
    base.Info("m");
    EXPECT_TRUE(out_->Text().ends_with("\"msg\":\"m\",\"environment\":\"\"}\n")) << out_->Text();

    // The context forms derive with WithContext first.
    out_->Clear();
    base.WarnCtx(traced, "m", {{"call", 1}});
    EXPECT_NE(out_->Text().find("\"span_id\":\"00f067aa0ba902b7\",\"call\":1"), std::string::npos)
        << out_->Text();
}

// An empty name changes nothing: "a" followed by "" stays "a" with no trailing full stop, and a
// logger that has no name writes no "logger" key at all.
TEST_F(LoggerTest, NamedJoinsNamesWithAFullStop) {
    ScopedTimeZone zone("UTC");
    Logger base = Make({}, /*isDebug=*/false, kNow.Add(3h));
    const struct {
        std::string_view name;
        Logger log;
    } cases[] = {
        {"a", base.Named("a")},
        {"a.b", base.Named("a").Named("b")},
        {"a", base.Named("a").Named("")},
        {"", base.Named("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out_->Clear();
        c.log.Info("m");
        EXPECT_EQ(c.log.Name(), c.name);
        const std::string text = out_->Text();
        if (c.name.empty()) {
            EXPECT_EQ(text.find("\"logger\""), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(",\"ts\":\"2025-03-01T17:05:09.123Z\",\"logger\":\"" +
                                std::string(c.name) + "\",\"caller\":"),
                      std::string::npos)
                << text;
        }
    }
}

// The level lives in the process and not in the logger, so setting it through one logger changes
// what unrelated and derived loggers write. Config::Level is kept per logger: after
// first.SetLevel, the config of second still says "debug".
TEST_F(LoggerTest, ProcessWideLevel) {
    Logger first = Make({.Level = "debug"}, /*isDebug=*/false, kNow);
    Logger second = Make({.Level = "debug"}, /*isDebug=*/false, kNow).Named("other");
    Logger derived = first.With({{"k", 1}});
    EXPECT_EQ(first.GetLevel(), "debug");

    ASSERT_TRUE(first.SetLevel("ERROR").has_value());
    // The name is stored in lower case, whatever case the caller used.
    EXPECT_EQ(first.GetConfig().Level, "error");
    for (const Logger* log : {&first, &second, &derived}) {
        EXPECT_EQ(log->GetLevel(), "error");
        log->Debug("d");
        log->Info("i");
        log->Warn("w");
        log->Error("e");
    }
    auto records = out_->Records();
    // Three loggers make four calls each. At error only one of the four passes, so 3 of 12 records
    // remain.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r["msg"], "e");
    }

    // SetLevel is stricter than ParseLevel. "fatal", "panic" and the empty text all parse as
    // levels, yet they are refused here, and a refused call leaves the level as it was.
    for (std::string_view bad : {"fatal", "", "panic", "verbose"}) {
        Status set = second.SetLevel(bad);
        ASSERT_FALSE(set.has_value()) << bad;
        EXPECT_EQ(set.error().Text(), "invalid log level: " + std::string(bad) +
                                          ". Must be one of: debug, info, warn, error");
    }
    EXPECT_EQ(first.GetLevel(), "error");
    EXPECT_EQ(second.GetConfig().Level, "debug");

    ASSERT_TRUE(second.SetLevel("Warn").has_value());
    EXPECT_EQ(derived.GetLevel(), "warn");
    // A logger that writes nothing reports the shared level too.
    EXPECT_EQ(NewNop().GetLevel(), "warn");

    // A later NewLogger resets the level of every logger.
    Make({.Level = "info"}, /*isDebug=*/false, kNow);
    EXPECT_EQ(first.GetLevel(), "info");
}

// These severities have no level of their own. The record starts with "fatal" and carries a second
// "level" key after the call's fields, so the test reads the raw text, since a parsed object would
// not show both. Unlike Fatal, the three methods return.
TEST_F(LoggerTest, ExtraSeveritiesWriteAtFatalWithASecondLevel) {
    Logger log = Make({}, /*isDebug=*/false, kNow);
    const Error err = Error::New("e");
    const struct {
        // Default arguments do not carry over to a call through a member pointer, so the loop
        // passes the source location explicitly.
        void (Logger::*write)(std::string_view, Logger::Fields, Logger::Loc) const;
        std::string_view name;
    } cases[] = {
        {&Logger::Critical, "critical"},
        {&Logger::Alert, "alert"},
        {&Logger::Emergency, "emergency"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out_->Clear();
        (log.*c.write)("Redis lost", {{"error", err}}, Logger::Loc::current());
        const std::string text = out_->Text();
        EXPECT_TRUE(text.starts_with("{\"level\":\"fatal\",")) << text;
        EXPECT_NE(
            text.find("\"msg\":\"Redis lost\",\"environment\":\"\",\"error\":\"e\",\"level\":\"" +
                      std::string(c.name) + "\",\"stacktrace\":"),
            std::string::npos)
            << text;
    }
}

// Checks that the record is out before the process ends with status 1. The logger writes to stderr
// because EXPECT_EXIT matches its pattern against the stderr of the child.
TEST(LoggerDeathTest, FatalWritesThenExitsWithStatusOne) {
    // The threadsafe style runs the test program again for the child and does not continue from a
    // plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto log = NewLogger({.Output = {"stderr"}}, /*isDebug=*/false);
            log->Fatal("cannot go on", {{"reason", "test"}});
        },
        ::testing::ExitedWithCode(1), "\"level\":\"fatal\".*\"msg\":\"cannot go on\".*\"reason\"");
    EXPECT_EXIT(
        {
            auto log = NewLogger({.Output = {"stderr"}}, /*isDebug=*/false);
            log->FatalCtx(Context::Background(), "from ctx");
        },
        ::testing::ExitedWithCode(1), "from ctx");
}

// The numbers do not follow severity: 2 is error and 4 is info. Anything outside 2 to 4 becomes
// debug, including unknown values such as 0 and 42, so the logger needs the debug level for those
// cases to be written.
TEST_F(LoggerTest, LogAdapterMapsDatabaseLevels) {
    Logger log = Make({.Level = "debug"}, /*isDebug=*/false, kNow);
    const struct {
        int level;
        std::string_view want;
    } cases[] = {{1, "debug"}, {2, "error"}, {3, "warn"},  {4, "info"},
                 {5, "debug"}, {6, "debug"}, {0, "debug"}, {42, "debug"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        out_->Clear();
        log.Log(Context::Background(), c.level, "query", {{"sql", "SELECT 1"}, {"rows", 1}});
        auto record = out_->Records().at(0);
        EXPECT_EQ(record["level"], c.want);
        EXPECT_EQ(record["sql"], "SELECT 1");
        EXPECT_EQ(record["rows"], 1);
    }
}

// A destination that is not safe for concurrent use on purpose: it appends a record a few
// bytes at a time and yields in between, so two unserialised writers would mix their bytes.
class SlowDestination final : public Destination {
 public:
    Status Write(std::string_view data) override {
        // Steps of seven bytes cut a 16-byte text into 7, 7 and 2, because substr stops at the
        // end. The yield after each piece invites another thread in while the record is half
        // written.
        for (size_t i = 0; i < data.size(); i += 7) {
            text_.append(data.substr(i, 7));
            std::this_thread::yield();
        }
        return Ok();
    }
    Status Sync() override { return Ok(); }
    // Takes no lock, so it may be read only once the writing threads have ended.
    const std::string& Text() const { return text_; }

 private:
    std::string text_;
};

// Four threads log through one logger core into SlowDestination. Whole lines can come out only if
// the logger itself serialises the writes.
TEST(LoggerConcurrency, RecordsNeverInterleave) {
    auto slow = std::make_shared<SlowDestination>();
    Options options;
    options.outputs = {slow};
    auto log = NewLogger({}, /*isDebug=*/false, options);
    ASSERT_TRUE(log.has_value());

    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    // A long payload stretches each record over more than 17 pieces, which gives the threads many
    // chances to collide.
    const std::string payload(120, 'x');
    {
        // The vector dies at the end of this block and jthread joins on destruction, so the text
        // is complete and no longer changing when it is read below.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; t++) {
            // The thread number is copied because the loop variable changes while the threads run.
            // The rest is taken by reference and outlives the joined threads.
            writers.emplace_back([&, t] {
                Logger mine = log->With({{"writer", t}});
                for (int i = 0; i < kRecords; i++) {
                    mine.Info("record", {{"i", i}, {"payload", payload}});
                }
            });
        }
    }
    // Holds the index expected next from each writer. Lines of different writers may mix in any
    // order, but within one writer a lost, repeated or swapped record breaks the count.
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    for (const std::string& line : Split(slow->Text(), '\n')) {
        if (line.empty()) {
            continue;
        }
        auto record = nlohmann::json::parse(line);  // throws on a mixed line
        int writer = record["writer"].get<int>();
        EXPECT_EQ(record["i"], next[writer]++);  // each writer's records in its own order
        lines++;
    }
    EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace trevask::logger
