#pragma once

// The tests' way into the runtime: the peer is a friend of ExecutionRuntime and reaches what it
// keeps to itself.

#include <memory>

#include "execution/runtime/runtime.hpp"

namespace trevask::execution::runtime {

class ExecutionRuntimePeer {
 public:
    static std::shared_ptr<adapters::ConsulMonitor> Monitor(const ExecutionRuntime& runtime) {
        return runtime.monitor();
    }
    static Outbox& Events(ExecutionRuntime& runtime) { return *runtime.outbox_; }
};

}  // namespace trevask::execution::runtime
