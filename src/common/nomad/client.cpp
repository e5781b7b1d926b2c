#include "common/nomad/client.hpp"

#include <algorithm>
#include <utility>

#include "common/core/json.hpp"

namespace trevask::nomad {
namespace {

// Decodes a JSON list whose elements each decode with fn.
template <class T, class F>
Result<std::vector<T>> decodeList(const nlohmann::json& doc, F fn) {
    std::vector<T> out;
    if (doc.is_null()) {
        return out;
    }
    if (!doc.is_array()) {
        return Errorf("failed to decode Nomad response: expected a list, got {}", doc.type_name());
    }
    out.reserve(doc.size());
    for (const auto& element : doc) {
        auto decoded = fn(element);
        if (!decoded) {
            return decoded.error();
        }
        out.push_back(std::move(*decoded));
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
    auto base = http::BaseURL(config.Address);
    if (!base) {
        return base.error();
    }
    return std::unique_ptr<Client>(new Client(std::move(config), std::move(*base)));
}

Client::Client(ClientConfig config, std::string base_url)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      http_(http::ClientOptions{.timeout = config_.Timeout, .ca_file = config_.CAFile}) {}

http::ClientRequest Client::request(std::string_view method, const std::string& path,
                                    http::QueryParams query) const {
    if (!config_.Region.empty()) {
        query.emplace_back("region", config_.Region);
    }
    http::ClientRequest req{.method = std::string(method),
                            .url = http::WithQuery(base_url_ + path, query)};
    if (!config_.SecretID.empty()) {
        req.headers.Set("X-Nomad-Token", config_.SecretID);
    }
    return req;
}

Result<http::ClientResponse> Client::send(const Context& ctx,
                                          const http::ClientRequest& req) const {
    auto resp = http_.Do(ctx, req);
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    return resp;
}

Result<nlohmann::json> Client::call(const Context& ctx, std::string_view method,
                                    const std::string& path, http::QueryParams query,
                                    const std::string* body) const {
    http::ClientRequest req = request(method, path, std::move(query));
    if (body != nullptr) {
        req.headers.Set("Content-Type", "application/json");
        req.body = *body;
    }
    auto resp = send(ctx, req);
    if (!resp) {
        return resp.error();
    }
    auto doc = ParseJSON(resp->body);
    if (!doc) {
        return Errorf("failed to decode Nomad response from {}: {}", path, doc.error());
    }
    return doc;
}

template <class T>
Result<T> Client::read(const Context& ctx, const std::string& path,
                       Result<T> (*decode)(const nlohmann::json&)) const {
    auto doc = call(ctx, "GET", path, {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    return decode(*doc);
}

Result<std::string> Client::Leader(const Context& ctx) const {
    auto doc = call(ctx, "GET", "/v1/status/leader", {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    if (!doc->is_string()) {
        return Errorf("failed to decode Nomad leader: expected a string, got {}", doc->type_name());
    }
    return doc->get<std::string>();
}

Result<Job> Client::ParseHCL(const Context& ctx, const std::string& hcl, bool canonicalize) const {
    std::string body = nlohmann::json{{"JobHCL", hcl}, {"Canonicalize", canonicalize}}.dump();
    auto doc = call(ctx, "POST", "/v1/jobs/parse", {}, &body);
    if (!doc) {
        return doc.error();
    }
    return DecodeJob(*doc);
}

Result<JobRegisterResponse> Client::Register(const Context& ctx, const Job& job) const {
    std::string body = nlohmann::json{{"Job", job.Raw}}.dump();
    auto doc = call(ctx, "POST", "/v1/jobs", {}, &body);
    if (!doc) {
        return doc.error();
    }
    return DecodeJobRegisterResponse(*doc);
}

Result<Job> Client::Info(const Context& ctx, const std::string& job_id) const {
    auto segment = http::PathSegment("job ID", job_id);
    if (!segment) {
        return segment.error();
    }
    return read(ctx, "/v1/job/" + *segment, DecodeJob);
}

Result<std::vector<JobListStub>> Client::List(const Context& ctx, const std::string& prefix) const {
    http::QueryParams query;
    if (!prefix.empty()) {
        query.emplace_back("prefix", prefix);
    }
    auto doc = call(ctx, "GET", "/v1/jobs", query, nullptr);
    if (!doc) {
        return doc.error();
    }
    auto jobs = decodeList<JobListStub>(*doc, DecodeJobListStub);
    if (jobs) {
        std::stable_sort(jobs->begin(), jobs->end(),
                         [](const auto& a, const auto& b) { return a.ID < b.ID; });
    }
    return jobs;
}

Result<std::string> Client::Deregister(const Context& ctx, const std::string& job_id,
                                       bool purge) const {
    auto segment = http::PathSegment("job ID", job_id);
    if (!segment) {
        return segment.error();
    }
    http::QueryParams query{{"purge", purge ? "true" : "false"}};
    auto doc = call(ctx, "DELETE", "/v1/job/" + *segment, query, nullptr);
    if (!doc) {
        return doc.error();
    }
    if (doc->is_object() && doc->contains("EvalID") && (*doc)["EvalID"].is_string()) {
        return (*doc)["EvalID"].get<std::string>();
    }
    return std::string();
}

Result<std::vector<AllocationListStub>> Client::Allocations(const Context& ctx,
                                                            const std::string& job_id,
                                                            bool all) const {
    auto segment = http::PathSegment("job ID", job_id);
    if (!segment) {
        return segment.error();
    }
    http::QueryParams query{{"all", all ? "true" : "false"}};
    auto doc = call(ctx, "GET", "/v1/job/" + *segment + "/allocations", query, nullptr);
    if (!doc) {
        return doc.error();
    }
    auto allocs = decodeList<AllocationListStub>(*doc, DecodeAllocationListStub);
    if (allocs) {
        // Nomad lists in its own index order; the newest allocation comes first here, as in
        // Nomad's own client.
        std::stable_sort(allocs->begin(), allocs->end(), [](const auto& a, const auto& b) {
            return a.CreateIndex > b.CreateIndex;
        });
    }
    return allocs;
}

Result<Allocation> Client::AllocationInfo(const Context& ctx, const std::string& alloc_id) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    return read(ctx, "/v1/allocation/" + *segment, DecodeAllocation);
}

Result<Node> Client::NodeInfo(const Context& ctx, const std::string& node_id) const {
    auto segment = http::PathSegment("node ID", node_id);
    if (!segment) {
        return segment.error();
    }
    return read(ctx, "/v1/node/" + *segment, DecodeNode);
}

Status Client::RestartAllocation(const Context& ctx, const std::string& alloc_id) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    // An empty object restarts the tasks that run; AllTasks would start finished ones too.
    const std::string body = "{}";
    auto doc = call(ctx, "POST", "/v1/client/allocation/" + *segment + "/restart", {}, &body);
    if (!doc) {
        return doc.error();
    }
    return Ok();
}

namespace {

http::QueryParams logQuery(const std::string& task, const std::string& type,
                           const std::string& origin, int64_t offset, bool follow) {
    return {{"task", task},
            {"type", type},
            {"origin", origin},
            {"offset", std::to_string(offset)},
            {"follow", follow ? "true" : "false"},
            {"plain", "true"}};
}

}  // namespace

Result<std::string> Client::TaskLogs(const Context& ctx, const std::string& alloc_id,
                                     const std::string& task, const std::string& type,
                                     const std::string& origin, int64_t offset) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    auto resp = send(ctx, request("GET", "/v1/client/fs/logs/" + *segment,
                                  logQuery(task, type, origin, offset, false)));
    if (!resp) {
        return resp.error();
    }
    return std::move(resp->body);
}

Result<http::ClientRequest> Client::FollowLogsRequest(const std::string& alloc_id,
                                                      const std::string& task,
                                                      const std::string& type) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    return request("GET", "/v1/client/fs/logs/" + *segment, logQuery(task, type, "end", 0, true));
}

}  // namespace trevask::nomad
