/*
 * Sends numbered records through sampled loggers and checks which numbers are written and what
 * stands in for the dropped ones. Emit produces the records, Written reads the surviving numbers
 * back from the capture, and Notices counts the messages that an on-demand sampler writes for its
 * drops. Time comes from a manual clock that stands still unless a test advances it, so a burst
 * falls into one window. Samplers come in two forms: those added to an existing logger write
 * notices, while the one in the Config calls a hook.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/logger/logger.hpp"
#include "tests/logger/logger_fixture.hpp"

namespace trevask::logger {
namespace {

// Must match the logger's own text exactly, because notices are told apart from ordinary records
// by their message alone.
constexpr std::string_view kNotice = "log sampling in effect, dropping similar messages";
// The half second is useful in the window test: a window aligned to whole seconds would give a
// different result there.
const Time kNow = Time::FromUnix(1'740'837'909, 500'000'000);

class SamplingTest : public LoggerFixture {
 protected:
    // The "n" fields of the written records with the given message, in order.
    std::vector<int> Written(std::string_view msg = "m") const {
        // Reads "n" from each match, so it suits only messages whose records carry that field.
        // Notices do not.
        std::vector<int> out;
        for (const auto& r : out_->WithMessage(msg)) {
            out.push_back(r["n"].get<int>());
        }
        return out;
    }
    size_t Notices() const { return out_->WithMessage(kNotice).size(); }

    // Records n = from..to, attributed to the caller of Emit.
    static void Emit(const Logger& log, int from, int to, std::string_view msg = "m",
                     Logger::Loc loc = Logger::Loc::current()) {
        // The range includes both ends. Passing loc on gives all records the caller of Emit;
        // without it they would name the line of the Info call below.
        for (int n = from; n <= to; n++) {
            log.Info(msg, {{"n", n}}, loc);
        }
    }
};

std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; n++) {
        out.push_back(n);
    }
    return out;
}

// With 1250 records in one window, 1 to 1000 pass, then 1100 and 1200. That makes 1002 written and
// 248 dropped, with one notice for each drop.
TEST_F(SamplingTest, HighVolumePresetKeepsTheFirstThousandThenEveryHundredth) {
    Logger base = Make({}, /*isDebug=*/false, kNow).With({{"component", "bus"}});
    Logger sampled = base.WithHighVolumeSampling().With({{"added_later", true}});

    // clang-format off
    Emit(sampled, 1, 1250, "Message received"); const int line = __LINE__;
    // clang-format on

    std::vector<int> want = Range(1, 1000);
    want.push_back(1100);
    want.push_back(1200);
    EXPECT_EQ(Written("Message received"), want);

    EXPECT_EQ(Notices(), 248u);
    // One notice in place of each dropped record: same level, time and caller, the receiver's
    // context only, then the sampler's settings.
    const std::string ts = out_->WithMessage("Message received").at(0)["ts"].get<std::string>();
    // The time is taken from a written record and not spelled out, because the test sets no time
    // zone. The field "added_later" is missing on purpose: it was derived after sampling, so
    // notices do not carry it.
    const std::string want_notice =
        "{\"level\":\"info\",\"ts\":\"" + ts +
        "\",\"caller\":\"logger/sampling_test.cpp:" + std::to_string(line) +
        "\",\"msg\":\"log sampling in effect, dropping similar messages\",\"environment\":\"\","
        "\"component\":\"bus\",\"sampled_message\":\"Message received\",\"initial_count\":1000,"
        "\"thereafter\":100,\"tick\":\"1s\"}";
    for (const std::string& record : Split(out_->Text(), '\n')) {
        if (record.find(kNotice) != std::string::npos) {
            EXPECT_EQ(record, want_notice);
        }
    }

    // The receiver itself is not sampled.
    out_->Clear();
    // Sampling applies to the derived logger alone, so the same burst through its parent is
    // written in full.
    Emit(base, 1, 1250, "Message received");
    EXPECT_EQ(Written("Message received").size(), 1250u);
    EXPECT_EQ(Notices(), 0u);
}

// Past the initial count, record n is written when n - initial is a multiple of thereafter. For
// 2/3 that gives 5, 8 and 11 after 1 and 2, so 7 of 12 are dropped. A thereafter of 0 drops all
// the rest, and an initial count of 20 is never used up.
TEST_F(SamplingTest, InitialAndThereafter) {
    const struct {
        int initial;
        int thereafter;
        std::vector<int> want;
    } cases[] = {
        {2, 3, {1, 2, 5, 8, 11}}, {3, 0, {1, 2, 3}},    {0, 0, {}},
        {0, 4, {4, 8, 12}},       {1, 1, Range(1, 12)}, {20, 5, Range(1, 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.initial << "/" << c.thereafter);
        out_->Clear();
        // A new sampler for each case starts its counts at zero, although the clock shows the same
        // instant every time.
        Logger log = Make({}, /*isDebug=*/false, kNow).WithSampling(c.initial, c.thereafter, 1s);
        Emit(log, 1, 12);
        EXPECT_EQ(Written(), c.want);
        EXPECT_EQ(Notices(), 12 - c.want.size());
    }
}

// The clock never moves, yet a window of length zero has already ended when the next record
// arrives. Each record is therefore the first of its window and passes.
TEST_F(SamplingTest, ZeroTickStartsAWindowWithEveryRecord) {
    Logger log = Make({}, /*isDebug=*/false, kNow).WithSampling(1, 0, 0s);
    Emit(log, 1, 12);
    EXPECT_EQ(Written(), Range(1, 12));
    EXPECT_EQ(Notices(), 0u);
}

TEST_F(SamplingTest, WindowStartsWithTheFirstRecordAfterTheLastEnded) {
    Logger log = Make({}, /*isDebug=*/false, kNow).WithSampling(2, 0, 1s);
    Emit(log, 1, 3);             // window [t, t+1s): 1 and 2 written
    LastClock().Advance(1s);     // at the end of the window: a new one starts
    Emit(log, 4, 4);             // n = 1
    LastClock().Advance(999ms);  // still inside the new window
    Emit(log, 5, 6);             // n = 2 written, n = 3 dropped
    EXPECT_EQ(Written(), (std::vector<int>{1, 2, 4, 5}));
}

// The count is kept per pair of level and message. Info "a", warn "a" and info "b" each have their
// own allowance of one, while a child shares the counts of its parent under whatever name it logs.
TEST_F(SamplingTest, CountsPerLevelAndMessageSharedByDerivedLoggers) {
    Logger sampled = Make({}, /*isDebug=*/false, kNow).WithSampling(1, 0, 1s);
    Logger child = sampled.With({{"child", true}}).Named("child");
    sampled.Info("a", {{"n", 1}});
    sampled.Warn("a", {{"n", 2}});
    sampled.Info("b", {{"n", 3}});
    child.Info("a", {{"n", 4}});  // counted with the parent's info "a": dropped
    child.Warn("c", {{"n", 5}});

    EXPECT_EQ(Written("a"), (std::vector<int>{1, 2}));
    EXPECT_EQ(Written("b"), (std::vector<int>{3}));
    EXPECT_EQ(Written("c"), (std::vector<int>{5}));
    auto notices = out_->WithMessage(kNotice);
    ASSERT_EQ(notices.size(), 1u);
    // The notice bears the name of the logger whose record was dropped, even though it leaves out
    // that logger's later fields.
    EXPECT_EQ(notices[0]["logger"], "child");
    EXPECT_EQ(notices[0]["sampled_message"], "a");
    EXPECT_FALSE(notices[0].contains("child"));  // fields derived after sampling stay off
    EXPECT_FALSE(notices[0].contains("n"));      // and so do the dropped record's own
}

// Error records carry a trace outside development mode, so a notice at the same level would
// normally get one too. It must not, while the written record keeps its own.
TEST_F(SamplingTest, NoticesKeepTheLevelAndNeverCarryAStackTrace) {
    Logger sampled = Make({}, /*isDebug=*/false, kNow).WithSampling(1, 0, 1s);
    sampled.Error("failed", {{"n", 1}});
    sampled.Error("failed", {{"n", 2}});
    auto notices = out_->WithMessage(kNotice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["level"], "error");
    EXPECT_FALSE(notices[0].contains("stacktrace"));
    EXPECT_TRUE(out_->WithMessage("failed").at(0).contains("stacktrace"));
}

// The settings would drop 19 of the 20 records if Enabled were ignored.
TEST_F(SamplingTest, DisabledReturnsTheReceiverUnsampled) {
    Logger log = Make({}, /*isDebug=*/false, kNow)
                     .WithCustomSampling({.Enabled = false, .Initial = 1, .Tick = 1s});
    Emit(log, 1, 20);
    EXPECT_EQ(Written(), Range(1, 20));
    EXPECT_EQ(Notices(), 0u);
}

// The level is checked before the sampler counts. Records 1 to 3 are refused at warn and use up
// nothing, so 4 is the first in the window and passes, and 5 is the single drop.
TEST_F(SamplingTest, RecordsBelowTheLevelAreNotCounted) {
    Logger log = Make({}, /*isDebug=*/false, kNow);
    Logger sampled = log.WithSampling(1, 0, 1s);
    ASSERT_TRUE(log.SetLevel("warn").has_value());
    Emit(sampled, 1, 3);
    ASSERT_TRUE(log.SetLevel("info").has_value());
    Emit(sampled, 4, 5);
    EXPECT_EQ(Written(), (std::vector<int>{4}));
    EXPECT_EQ(Notices(), 1u);
}

// Sampling set in the Config reports its drops to the hook and writes no notice. Records 3, 4, 6,
// 7, 9 and 10 are dropped, hence six equal entries.
TEST_F(SamplingTest, ConfiguredSamplingCallsTheHookForDroppedRecords) {
    std::mutex mu;
    std::vector<std::string> hooked;  // "level message caller fields"
    auto sampling = std::make_shared<SamplingConfig>();
    sampling->Initial = 2;
    sampling->Thereafter = 3;
    // The hook refers to mu and hooked, which are declared before the logger and so outlive it.
    sampling->Hook = [&](const Entry& entry, std::span<const Field> fields) {
        std::lock_guard lock(mu);
        hooked.push_back(fmt::format("{} {} {} {} {}", LevelText(entry.level), entry.message,
                                     entry.caller, entry.logger_name, fields.size()));
    };
    Logger log = Make({.Sampling = sampling}, /*isDebug=*/false, kNow).Named("svc");

    // clang-format off
    Emit(log, 1, 11); const int line = __LINE__;
    // clang-format on

    EXPECT_EQ(Written(), (std::vector<int>{1, 2, 5, 8, 11}));
    EXPECT_EQ(Notices(), 0u);
    // The closing 0 is the number of fields: the hook receives none here, although each dropped
    // record was logged with "n".
    const std::string want = "info m logger/sampling_test.cpp:" + std::to_string(line) + " svc 0";
    EXPECT_EQ(hooked, std::vector<std::string>(6, want));

    // The configured window is one second.
    out_->Clear();
    // In the old window record 12 would be dropped, since 12 - 2 is not a multiple of 3. That it
    // passes shows that a new window has begun.
    LastClock().Advance(1s);
    Emit(log, 12, 12);
    EXPECT_EQ(Written(), (std::vector<int>{12}));
}

// The on-demand sampler drops 2 to 4 and writes a notice for each. If the configured sampler
// decided first, it would swallow those records and the on-demand one would see only record 1,
// leaving no notices.
TEST_F(SamplingTest, OnDemandSamplerDecidesFirstAndNoticesBypassEverySampler) {
    auto sampling = std::make_shared<SamplingConfig>();
    sampling->Initial = 1;
    Logger configured = Make({.Sampling = sampling}, /*isDebug=*/false, kNow);
    Logger sampled = configured.WithSampling(1, 0, 1s);
    Emit(sampled, 1, 4);
    EXPECT_EQ(Written(), (std::vector<int>{1}));
    // The configured sampler would let only one notice through.
    EXPECT_EQ(Notices(), 3u);
}

}  // namespace
}  // namespace trevask::logger
