/*
 * Keeps the latest probe result and a count of consecutive failures per job ID in one map, and
 * turns a result into JSON. Put and Retain change the map under the exclusive lock. Get and Read
 * share the lock: Get copies the record out, while Read lends it for the length of its callback.
 */
#include "execution/service/mcp_health.hpp"

#include <algorithm>

namespace trevask::execution::service {

MCPHealth::MCPHealth(Health settings) : settings_(std::move(settings)) {}

void MCPHealth::Put(const std::string& job_id, model::MCPProbeResult result) {
    std::unique_lock lock(mu_);
    auto& record = records_[job_id];
    // A result without error text resets the count, so fail, fail, success, fail ends at 1. This
    // must come before the move below, which takes the contents of result.
    record.consecutive_failures = result.Error.empty() ? 0 : record.consecutive_failures + 1;
    record.last = std::move(result);
}

std::optional<MCPHealth::Record> MCPHealth::Get(const std::string& job_id) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(job_id);
    if (it == records_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void MCPHealth::Read(const std::string& job_id,
                     const std::function<void(const Record*)>& read) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(job_id);
    // The shared lock is still held while read runs, which keeps the pointer valid; a later Put or
    // Retain may change or erase the record.
    read(it == records_.end() ? nullptr : &it->second);
}

std::vector<std::string> MCPHealth::Retain(const std::set<std::string>& job_ids) {
    std::vector<std::string> gone;
    std::unique_lock lock(mu_);
    std::erase_if(records_, [&](const auto& entry) {
        if (job_ids.contains(entry.first)) {
            return false;
        }
        gone.push_back(entry.first);
        return true;
    });
    std::sort(gone.begin(), gone.end());
    return gone;
}

bool MCPHealth::Unhealthy(const Record& record) const {
    return settings_.RequireMCP && record.consecutive_failures >= kMCPFailuresUnhealthy;
}

void MCPHealth::WriteView(JSONWriter& out, const model::MCPProbeResult& result) {
    out.BeginObject().Key("capabilities").BeginArray();
    for (const std::string& capability : result.Capabilities) {
        out.String(capability);
    }
    out.EndArray();
    out.Key("checked_at").Timestamp(result.CheckedAt);
    if (!result.Error.empty()) {
        out.Key("error").String(result.Error);
    }
    out.Key("protocol_version").String(result.ProtocolVersion);
    out.Key("server_info").BeginObject();
    out.Key("name").String(result.ServerName).Key("version").String(result.ServerVersion);
    out.EndObject();
    // An absent count is written as null, so it stays distinct from a count of 0.
    out.Key("tools_count");
    if (result.ToolsCount) {
        out.Int(*result.ToolsCount);
    } else {
        out.Null();
    }
    out.EndObject();
}

// Parses WriteView's text back, so both forms have the same fields in the same order.
nlohmann::ordered_json MCPHealth::View(const model::MCPProbeResult& result) {
    std::string text;
    JSONWriter out(text);
    WriteView(out, result);
    return nlohmann::ordered_json::parse(text);
}

}  // namespace trevask::execution::service
