// The cost of a log record: one below the level (the level check alone), one written with five
// fields to a destination that discards it, in both encodings, and a warn record with its stack
// trace as the service writes it (console, development flag), with its 99th percentile.
//
//   flock /tmp/trevask-build.lock ./build/bench/logger/logger_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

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

// A refused request's record: warn, so it carries a stack trace. Each iteration is timed on its
// own so that the 99th percentile shows beside the mean; the first iterations warm the
// symbol cache, as the first refusals of a running service do.
void BM_WarnWithStackTrace(benchmark::State& state) {
    const Logger log = makeLogger("info", /*isDebug=*/true);
    const Error err = Error::New("token is malformed");
    for (int i = 0; i < 100; i++) {
        log.Warn("Token validation failed", {{"path", "/v1/instances"}, {"error", err}});
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        log.Warn("Token validation failed", {{"path", "/v1/instances"}, {"error", err}});
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_WarnWithStackTrace);

}  // namespace
}  // namespace trevask::logger

BENCHMARK_MAIN();
