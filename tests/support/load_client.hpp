#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace trevask::testing {

// One kind of request in a load run: the exact bytes of the request and the status it must
// get. The request must say what the server needs to frame it (Host, Content-Length).
struct LoadRequest {
    std::string name;
    std::string wire;
    int want_status = 200;
};

// What happened to one kind of request.
struct LoadKindReport {
    uint64_t answered = 0;
    uint64_t unexpected = 0;           // answered with another status, or not at all
    std::map<int, uint64_t> statuses;  // status -> count; 0 for a connection lost mid-request
    std::string first_unexpected;      // the first wrong answer, for the failure message
    std::vector<double> latencies_us;  // from the last byte sent to the answer

    double Percentile(double p) const;
};

struct LoadReport {
    std::map<std::string, LoadKindReport> kinds;
    uint64_t Answered() const;
    uint64_t Unexpected() const;
};

struct LoadOptions {
    int port = 0;
    int connections = 64;
    std::chrono::milliseconds duration{10000};
    uint64_t max_requests = 0;  // stop after this many in all; 0: only the duration ends the run
    // A request that gets no answer within this is counted as unexpected and its connection
    // dropped.
    std::chrono::milliseconds answer_limit{30000};
};

// Keeps `connections` keep-alive connections to a loopback port busy, each on a thread of its
// own, sending the kinds of request in rotation (connection i starts at kind i), until the
// duration passes or max_requests are sent. A connection the server closes is opened again.
// For tests and benchmarks that need a real client against the real binary.
LoadReport RunLoad(const LoadOptions& options, const std::vector<LoadRequest>& kinds);

// The resident set size of a process, in bytes, from /proc; 0 when it cannot be read.
uint64_t ResidentBytes(int pid);

}  // namespace trevask::testing
