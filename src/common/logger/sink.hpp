#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace trevask::logger {

// Where records go. Implementations need not lock: the Sink serialises every call.
class Destination {
 public:
    virtual ~Destination() = default;
    virtual Status Write(std::string_view data) = 0;
    virtual Status Sync() = 0;
};

// Standard output or standard error (not owned), or a file opened for appending.
std::shared_ptr<Destination> StdoutDestination();
std::shared_ptr<Destination> StderrDestination();
// Opens "stdout", "stderr" or a file path (write-only, appending, created with mode 0666).
Result<std::shared_ptr<Destination>> OpenDestination(const std::string& name);

// The destinations of a logger and of every logger derived from it. One lock makes each record
// one uninterrupted write to each destination in turn, so records never interleave.
class Sink {
 public:
    Sink(std::vector<std::shared_ptr<Destination>> outputs,
         std::vector<std::shared_ptr<Destination>> error_outputs)
        : outputs_(std::move(outputs)), error_outputs_(std::move(error_outputs)) {}

    // Writes one whole record. A destination that fails is reported on the error outputs.
    void Write(std::string_view record, bool sync);
    // Flushes every destination; returns the first failure.
    Status Sync();

 private:
    void reportLocked(const std::string& what);

    std::mutex mu_;
    std::vector<std::shared_ptr<Destination>> outputs_;        // Guarded by mu_.
    std::vector<std::shared_ptr<Destination>> error_outputs_;  // Guarded by mu_.
};

}  // namespace trevask::logger
