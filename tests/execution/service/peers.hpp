#pragma once

// The tests' way into the service's classes: each peer is a friend of its class and reaches the
// steps and the state that the class keeps to itself.

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "execution/service/execution.hpp"

namespace trevask::execution::service {

class ExecutionServicePeer {
 public:
    static std::string ApprovalEventKey(const model::ServerUpdatedEvent& event) {
        return ExecutionService::approvalEventKey(event);
    }
    static bool MarkIfNotRecent(ExecutionService& service, const std::string& event_key) {
        return service.markIfNotRecent(event_key);
    }
    // The approvals the service remembers.
    static std::set<std::string> Processed(const ExecutionService& service) {
        std::shared_lock lock(service.event_mutex_);
        std::set<std::string> keys;
        for (const auto& [key, at] : service.processed_events_) {
            keys.insert(key);
        }
        return keys;
    }
};

}  // namespace trevask::execution::service
