// The cost of a log record: one below the level (the level check alone) and one written
// with five fields to a destination that discards it, in both encodings.
//
//   flock /tmp/trevask-build.lock ./build/bench/logger/logger_bench
#include <benchmark/benchmark.h>

#include "common/logger/logger.hpp"

namespace trevask::logger {
namespace {

class Discard final : public Destination {
 public:
    Status Write(std::string_view data) override {
        benchmark::DoNotOptimize(data.data());
        return Ok();
    }
    Status Sync() override { return Ok(); }
};

Logger makeLogger(std::string level, bool isDebug) {
    Options options;
    options.outputs = {std::make_shared<Discard>()};
    options.error_outputs = {std::make_shared<Discard>()};
    Config cfg;
    cfg.Level = std::move(level);
    cfg.Environment = "production";
    return *NewLogger(cfg, isDebug, options);
}

void writeFiveFields(const Logger& log, const Error& err, const std::string& server) {
    log.Info("Instance provisioned", {{"server_name", server},
                                      {"instance_id", 42},
                                      {"elapsed", std::chrono::milliseconds(1500)},
                                      {"error", err},
                                      {"healthy", true}});
}

void BM_BelowLevel(benchmark::State& state) {
    const Logger log = makeLogger("error", /*isDebug=*/false);
    for (auto _ : state) {
        log.Info("Instance provisioned");
    }
}
BENCHMARK(BM_BelowLevel);

void BM_BelowLevelFiveFields(benchmark::State& state) {
    const Logger log = makeLogger("error", /*isDebug=*/false);
    const Error err = Error::New("nomad unreachable");
    const std::string server = "weather-server";
    for (auto _ : state) {
        writeFiveFields(log, err, server);
    }
}
BENCHMARK(BM_BelowLevelFiveFields);

void BM_EnabledFiveFields(benchmark::State& state, bool isDebug) {
    const Logger log = makeLogger("info", isDebug).With({{"component", "launcher"}});
    const Error err = Error::New("nomad unreachable");
    const std::string server = "weather-server";
    for (auto _ : state) {
        writeFiveFields(log, err, server);
    }
}
BENCHMARK_CAPTURE(BM_EnabledFiveFields, json, false);
BENCHMARK_CAPTURE(BM_EnabledFiveFields, console, true);

}  // namespace
}  // namespace trevask::logger

BENCHMARK_MAIN();
