/*
 * Limits repeated messages by passing the first few in each time window and then every so many
 * after that. SamplerCore asks Counters about each record, then forwards it to the inner core or
 * hands it to the drop handler. Cores derived through With share one Counters object, so loggers
 * with different context still count the same message together. Counting uses atomics and takes no
 * lock.
 */
#include <array>
#include <atomic>

#include "common/logger/core.hpp"

namespace trevask::logger {
namespace {

// Counts per level and per 12-bit hash of the message: two messages may share a count now
// and then, which only makes sampling a little stricter for them.
class Counters {
 public:
    // Counts the record and tells whether it is to be written.
    bool Admit(Level level, std::string_view message, const Time& time, Duration tick, int initial,
               int thereafter) {
        Counter& c = counters_[levelIndex(level)][hash(message) % kPerLevel];
        uint64_t n = c.IncrementCheckReset(time.UnixNano(), tick.count());
        // A negative initial counts as zero; cast directly, it would become a huge number and
        // admit everything.
        auto first = static_cast<uint64_t>(initial < 0 ? 0 : initial);
        if (n <= first) {
            return true;
        }
        // Zero or less drops the rest of the window, and testing it first avoids a modulo by zero.
        // With initial 2 and thereafter 3, records 1, 2, 5, 8 and 11 are written.
        return thereafter > 0 && (n - first) % static_cast<uint64_t>(thereafter) == 0;
    }

 private:
    static constexpr size_t kLevels = 7;
    static constexpr size_t kPerLevel = 4096;

    struct Counter {
        // End of the current window in nanoseconds. Zero lies in the past, so the first record
        // opens a window.
        std::atomic<int64_t> reset_at{0};
        std::atomic<uint64_t> count{0};

        uint64_t IncrementCheckReset(int64_t now, int64_t tick) {
            int64_t reset_after = reset_at.load(std::memory_order_acquire);
            // The end is exclusive: with a one-second tick, a window opened at 10 s still counts a
            // record at 10.9 s, and one at 11 s opens the next.
            if (reset_after > now) {
                return count.fetch_add(1, std::memory_order_acq_rel) + 1;
            }
            // The count is reset before the new end is published; otherwise a writer seeing the
            // new window could still add to the old count.
            count.store(1, std::memory_order_release);
            if (!reset_at.compare_exchange_strong(reset_after, now + tick,
                                                  std::memory_order_acq_rel)) {
                // Another writer started the new window at the same moment and set the count
                // to 1 as well; this record counts in that window.
                return count.fetch_add(1, std::memory_order_acq_rel) + 1;
            }
            return 1;
        }
    };

    static size_t levelIndex(Level level) {
        // Maps kDebug (-1) to 0 and kFatal (5) to 6; the clamp keeps any other value inside the
        // table.
        auto i = static_cast<int>(level) - static_cast<int>(Level::kDebug);
        return static_cast<size_t>(std::clamp(i, 0, static_cast<int>(kLevels) - 1));
    }

    static uint32_t hash(std::string_view s) {
        // FNV-1a, 32 bits.
        uint32_t h = 2166136261u;
        for (char c : s) {
            // Without the cast, a negative char would widen with its high bits set and change more
            // than the low byte.
            h ^= static_cast<uint8_t>(c);
            h *= 16777619u;
        }
        return h;
    }

    // Held inline: 7 x 4096 counters of two 8-byte atomics are about 448 KiB for each sampler
    // created, so the object belongs on the heap.
    std::array<std::array<Counter, kPerLevel>, kLevels> counters_;
};

class SamplerCore final : public Core {
 public:
    SamplerCore(std::shared_ptr<const Core> inner, std::shared_ptr<Counters> counters,
                Duration tick, int initial, int thereafter, DropHandler on_drop)
        : inner_(std::move(inner)),
          counters_(std::move(counters)),
          tick_(tick),
          initial_(initial),
          thereafter_(thereafter),
          on_drop_(std::move(on_drop)) {}

    void Write(const Record& record, std::span<const Field> fields) const override {
        if (counters_->Admit(record.level, record.message, record.time, tick_, initial_,
                             thereafter_)) {
            inner_->Write(record, fields);
        } else if (on_drop_) {
            // Runs on the logging thread inside Write, so a slow handler delays the caller.
            on_drop_(record);
        }
    }

    std::shared_ptr<const Core> With(std::span<const Field> fields) const override {
        return std::make_shared<SamplerCore>(inner_->With(fields), counters_, tick_, initial_,
                                             thereafter_, on_drop_);
    }

    // Nested samplers pass this on until the IoCore at the bottom answers.
    const IoCore& Base() const override { return inner_->Base(); }
    Status Sync() const override { return inner_->Sync(); }

 private:
    std::shared_ptr<const Core> inner_;
    std::shared_ptr<Counters> counters_;
    Duration tick_;
    int initial_;
    int thereafter_;
    DropHandler on_drop_;
};

}  // namespace

std::shared_ptr<const Core> NewSamplerCore(std::shared_ptr<const Core> inner, Duration tick,
                                           int initial, int thereafter, DropHandler on_drop) {
    return std::make_shared<SamplerCore>(std::move(inner), std::make_shared<Counters>(), tick,
                                         initial, thereafter, std::move(on_drop));
}

}  // namespace trevask::logger
