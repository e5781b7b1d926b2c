#include "common/nomad/client.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace trevask::nomad {
namespace {

// Accepts "http://host:port", "https://host:port" or a bare "host:port".
Result<std::string> baseURL(std::string_view address) {
    std::string_view rest = address;
    std::string scheme = "http";
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        scheme = std::string(rest.substr(0, sep));
        rest.remove_prefix(sep + 3);
    }
    while (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    if (scheme != "http" && scheme != "https") {
        return Errorf("invalid address \"{}\": unsupported scheme \"{}\"", address, scheme);
    }
    if (rest.empty()) {
        return Errorf("invalid address \"{}\": no host", address);
    }
    return scheme + "://" + std::string(rest);
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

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

struct Client::Query {
    std::vector<std::pair<std::string, std::string>> params;
};

Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
    auto base = baseURL(config.Address);
    if (!base) {
        return base.error();
    }
    return std::unique_ptr<Client>(new Client(std::move(config), std::move(*base)));
}

Client::Client(ClientConfig config, std::string base_url)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      http_(http::ClientOptions{.timeout = config_.Timeout, .ca_file = config_.CAFile}) {}

Result<nlohmann::json> Client::call(const Context& ctx, std::string_view method, std::string path,
                                    const Query& query, const std::string* body) const {
    std::string url = base_url_ + path;
    auto params = query.params;
    if (!config_.Region.empty()) {
        params.emplace_back("region", config_.Region);
    }
    for (size_t i = 0; i < params.size(); i++) {
        url += i == 0 ? '?' : '&';
        url += http::PercentEncode(params[i].first);
        url += '=';
        url += http::PercentEncode(params[i].second);
    }

    http::ClientRequest req{.method = std::string(method), .url = std::move(url)};
    if (!config_.SecretID.empty()) {
        req.headers.Set("X-Nomad-Token", config_.SecretID);
    }
    if (body != nullptr) {
        req.headers.Set("Content-Type", "application/json");
        req.body = *body;
    }
    auto resp = http_.Do(ctx, req);
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        std::string text = trimmed(resp->body);
        return Error::WithPayload(
            APIError{resp->status, text},
            fmt::format("Unexpected response code: {} ({})", resp->status, text));
    }
    auto doc = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        return Errorf("failed to decode Nomad response from {}: invalid JSON", path);
    }
    return doc;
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
    auto doc = call(ctx, "GET", "/v1/job/" + http::PercentEncode(job_id), {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    return DecodeJob(*doc);
}

Result<std::vector<JobListStub>> Client::List(const Context& ctx, const std::string& prefix) const {
    Query query;
    if (!prefix.empty()) {
        query.params.emplace_back("prefix", prefix);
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
    Query query{{{"purge", purge ? "true" : "false"}}};
    auto doc = call(ctx, "DELETE", "/v1/job/" + http::PercentEncode(job_id), query, nullptr);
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
    Query query{{{"all", all ? "true" : "false"}}};
    auto doc =
        call(ctx, "GET", "/v1/job/" + http::PercentEncode(job_id) + "/allocations", query, nullptr);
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
    auto doc = call(ctx, "GET", "/v1/allocation/" + http::PercentEncode(alloc_id), {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    return DecodeAllocation(*doc);
}

Result<Node> Client::NodeInfo(const Context& ctx, const std::string& node_id) const {
    auto doc = call(ctx, "GET", "/v1/node/" + http::PercentEncode(node_id), {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    return DecodeNode(*doc);
}

}  // namespace trevask::nomad
