#include "common/core/clock.hpp"

namespace trevask {
namespace {

class RealClock final : public Clock {
 public:
    Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
};

}  // namespace

const Clock& SystemClock() {
    static const RealClock clock;
    return clock;
}

}  // namespace trevask
