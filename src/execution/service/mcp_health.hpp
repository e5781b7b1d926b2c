#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/core/json_writer.hpp"
#include "execution/config/config.hpp"
#include "execution/model/mcp_answer.hpp"

namespace trevask::execution::service {

// The last probe of each hosted instance, by job ID, and how many failed in a row. Written by
// the prober, read by the API. Thread-safe.
class MCPHealth {
 public:
    struct Record {
        model::MCPProbeResult last;
        int consecutive_failures = 0;
    };

    // The settings as the configuration gives them, its defaults applied.
    explicit MCPHealth(Health settings);

    void Put(const std::string& job_id, model::MCPProbeResult result);
    std::optional<Record> Get(const std::string& job_id) const;
    // Calls read with the instance's record, or null when there is none, without copying it;
    // read must be short and must not call back into this object.
    void Read(const std::string& job_id, const std::function<void(const Record*)>& read) const;
    // Forgets the instances not in job_ids; returns those forgotten, in ID order.
    std::vector<std::string> Retain(const std::set<std::string>& job_ids);
    // True when MCP is required and the instance's last probes failed too often in a row.
    bool Unhealthy(const Record& record) const;
    // {"capabilities", "checked_at", "error"?, "protocol_version", "server_info", "tools_count"}.
    static nlohmann::ordered_json View(const model::MCPProbeResult& result);
    // The same view written straight to text, for views of many instances.
    static void WriteView(JSONWriter& out, const model::MCPProbeResult& result);

    const Health& Settings() const { return settings_; }

 private:
    const Health settings_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Record> records_;  // Guarded by mu_.
};

}  // namespace trevask::execution::service
