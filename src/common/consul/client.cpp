#include "common/consul/client.hpp"

#include <charconv>
#include <utility>

#include "common/core/json.hpp"

namespace trevask::consul {
namespace {

using nlohmann::json;

// Consul reads wait times as Go duration text; milliseconds keep every value exact enough.
std::string waitText(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

uint64_t parseIndex(const std::string& text) {
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

constexpr auto field = [](const json& doc, const char* name, auto& out) {
    ReadMember(doc, name, out);
};

ServiceEntry decodeEntry(const json& doc) {
    ServiceEntry entry;
    if (auto node = doc.find("Node"); node != doc.end() && !node->is_null()) {
        field(*node, "ID", entry.Node.ID);
        field(*node, "Node", entry.Node.Node);
        field(*node, "Address", entry.Node.Address);
        field(*node, "Datacenter", entry.Node.Datacenter);
        field(*node, "TaggedAddresses", entry.Node.TaggedAddresses);
        field(*node, "Meta", entry.Node.Meta);
    }
    if (auto svc = doc.find("Service"); svc != doc.end() && !svc->is_null()) {
        field(*svc, "ID", entry.Service.ID);
        field(*svc, "Service", entry.Service.Service);
        field(*svc, "Tags", entry.Service.Tags);
        field(*svc, "Address", entry.Service.Address);
        field(*svc, "Port", entry.Service.Port);
        field(*svc, "Meta", entry.Service.Meta);
    }
    if (auto checks = doc.find("Checks"); checks != doc.end() && checks->is_array()) {
        for (const json& c : *checks) {
            HealthCheck& check = entry.Checks.emplace_back();
            field(c, "Node", check.Node);
            field(c, "CheckID", check.CheckID);
            field(c, "Name", check.Name);
            field(c, "Status", check.Status);
            field(c, "Notes", check.Notes);
            field(c, "Output", check.Output);
            field(c, "ServiceID", check.ServiceID);
            field(c, "ServiceName", check.ServiceName);
            field(c, "ServiceTags", check.ServiceTags);
        }
    }
    return entry;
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
      // Every call sets its own deadline, which depends on whether it blocks.
      http_(http::ClientOptions{.timeout = Duration::zero(), .ca_file = config_.CAFile}) {}

Result<Client::Answer> Client::get(const Context& ctx, const std::string& path,
                                   http::QueryParams params, const QueryOptions& options) const {
    Duration limit = config_.Timeout;
    if (options.WaitIndex != 0) {
        params.emplace_back("index", std::to_string(options.WaitIndex));
        // Consul adds up to a sixteenth of the wait time to spread waking clients.
        Duration wait = options.WaitTime > Duration::zero() ? options.WaitTime
                                                            : Duration(std::chrono::minutes(5));
        limit += wait + wait / 16;
    }
    if (options.WaitTime > Duration::zero()) {
        params.emplace_back("wait", waitText(options.WaitTime));
    }

    std::string url = http::WithQuery(base_url_ + path, params);
    http::Headers headers;
    if (!config_.Token.empty()) {
        headers.Set("X-Consul-Token", config_.Token);
    }

    auto [call_ctx, cancel] = WithTimeout(ctx, limit);
    ScopedCancel release(cancel);
    auto resp = http_.Get(call_ctx, url, std::move(headers));
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    Answer answer;
    auto doc = ParseJSON(resp->body);
    if (!doc) {
        return Errorf("failed to decode Consul response from {}: {}", path, doc.error());
    }
    answer.doc = std::move(*doc);
    answer.meta.LastIndex = parseIndex(resp->headers.Get("X-Consul-Index"));
    answer.meta.KnownLeader = resp->headers.Get("X-Consul-KnownLeader") == "true";
    answer.meta.LastContact =
        std::chrono::milliseconds(parseIndex(resp->headers.Get("X-Consul-LastContact")));
    return answer;
}

Result<std::string> Client::Leader(const Context& ctx) const {
    auto answer = get(ctx, "/v1/status/leader", {}, {});
    if (!answer) {
        return answer.error();
    }
    if (!answer->doc.is_string()) {
        return Errorf("failed to decode Consul leader: expected a string, got {}",
                      answer->doc.type_name());
    }
    return answer->doc.get<std::string>();
}

Result<CatalogServices> Client::CatalogServices(const Context& ctx,
                                                const QueryOptions& options) const {
    auto answer = get(ctx, "/v1/catalog/services", {}, options);
    if (!answer) {
        return answer.error();
    }
    consul::CatalogServices out;
    out.Meta = answer->meta;
    if (answer->doc.is_null()) {
        return out;
    }
    if (!answer->doc.is_object()) {
        return Errorf("failed to decode Consul catalog services: expected an object, got {}",
                      answer->doc.type_name());
    }
    auto decoded = DecodeJSON("failed to decode Consul catalog services", [&] {
        for (const auto& service : answer->doc.items()) {
            ReadMember(answer->doc, service.key(), out.Services[service.key()]);
        }
        return true;
    });
    if (!decoded) {
        return decoded.error();
    }
    return out;
}

Result<ServiceHealth> Client::HealthService(const Context& ctx, const std::string& service,
                                            const std::string& tag, bool passing_only,
                                            const QueryOptions& options) const {
    http::QueryParams params;
    if (!tag.empty()) {
        params.emplace_back("tag", tag);
    }
    if (passing_only) {
        params.emplace_back("passing", "1");
    }
    auto segment = http::PathSegment("service name", service);
    if (!segment) {
        return segment.error();
    }
    auto answer = get(ctx, "/v1/health/service/" + *segment, std::move(params), options);
    if (!answer) {
        return answer.error();
    }
    ServiceHealth out;
    out.Meta = answer->meta;
    if (answer->doc.is_null()) {
        return out;
    }
    if (!answer->doc.is_array()) {
        return Errorf("failed to decode Consul service health: expected a list, got {}",
                      answer->doc.type_name());
    }
    auto decoded = DecodeJSON("failed to decode Consul service health", [&] {
        for (const json& element : answer->doc) {
            out.Entries.push_back(decodeEntry(element));
        }
        return true;
    });
    if (!decoded) {
        return decoded.error();
    }
    return out;
}

}  // namespace trevask::consul
