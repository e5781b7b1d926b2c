#include "common/consul/client.hpp"

#include <charconv>
#include <utility>

#include "common/core/encoding.hpp"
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

ServiceEntry decodeEntry(const json& doc) {
    ServiceEntry entry;
    if (auto node = doc.find("Node"); node != doc.end() && !node->is_null()) {
        ReadMember(*node, "ID", entry.Node.ID);
        ReadMember(*node, "Node", entry.Node.Node);
        ReadMember(*node, "Address", entry.Node.Address);
        ReadMember(*node, "Datacenter", entry.Node.Datacenter);
        ReadMember(*node, "TaggedAddresses", entry.Node.TaggedAddresses);
        ReadMember(*node, "Meta", entry.Node.Meta);
    }
    if (auto svc = doc.find("Service"); svc != doc.end() && !svc->is_null()) {
        ReadMember(*svc, "ID", entry.Service.ID);
        ReadMember(*svc, "Service", entry.Service.Service);
        ReadMember(*svc, "Tags", entry.Service.Tags);
        ReadMember(*svc, "Address", entry.Service.Address);
        ReadMember(*svc, "Port", entry.Service.Port);
        ReadMember(*svc, "Meta", entry.Service.Meta);
    }
    if (auto checks = doc.find("Checks"); checks != doc.end() && checks->is_array()) {
        for (const json& c : *checks) {
            HealthCheck& check = entry.Checks.emplace_back();
            ReadMember(c, "Node", check.Node);
            ReadMember(c, "CheckID", check.CheckID);
            ReadMember(c, "Name", check.Name);
            ReadMember(c, "Status", check.Status);
            ReadMember(c, "Notes", check.Notes);
            ReadMember(c, "Output", check.Output);
            ReadMember(c, "ServiceID", check.ServiceID);
            ReadMember(c, "ServiceName", check.ServiceName);
            ReadMember(c, "ServiceTags", check.ServiceTags);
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

Result<http::ClientResponse> Client::fetch(const Context& ctx, const std::string& path,
                                           http::QueryParams params,
                                           const QueryOptions& options) const {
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
    auto [call_ctx, cancel] = WithTimeout(ctx, limit);
    ScopedCancel release(cancel);
    return http_.Get(call_ctx, http::WithQuery(base_url_ + path, params), headers());
}

Result<Client::Answer> Client::get(const Context& ctx, const std::string& path,
                                   http::QueryParams params, const QueryOptions& options) const {
    auto resp = fetch(ctx, path, std::move(params), options);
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
    answer.meta = metaOf(resp->headers);
    return answer;
}

QueryMeta Client::metaOf(const http::Headers& headers) {
    QueryMeta meta;
    meta.LastIndex = parseIndex(headers.Get("X-Consul-Index"));
    meta.KnownLeader = headers.Get("X-Consul-KnownLeader") == "true";
    meta.LastContact = std::chrono::milliseconds(parseIndex(headers.Get("X-Consul-LastContact")));
    return meta;
}

http::Headers Client::headers() const {
    http::Headers out;
    if (!config_.Token.empty()) {
        out.Set("X-Consul-Token", config_.Token);
    }
    return out;
}

Result<http::ClientResponse> Client::put(const Context& ctx, const std::string& path,
                                         const http::QueryParams& params, std::string body) const {
    auto [call_ctx, cancel] = WithTimeout(ctx, config_.Timeout);
    ScopedCancel release(cancel);
    return http_.Put(call_ctx, http::WithQuery(base_url_ + path, params), std::move(body),
                     headers());
}

Result<bool> Client::putBool(const Context& ctx, const std::string& path,
                             const http::QueryParams& params, std::string body) const {
    auto resp = put(ctx, path, params, std::move(body));
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    auto doc = ParseJSON(resp->body);
    if (!doc || !doc->is_boolean()) {
        return Errorf("failed to decode Consul response from {}: expected true or false", path);
    }
    return doc->get<bool>();
}

Result<std::string> Client::CreateSession(const Context& ctx, const SessionEntry& session) const {
    json body = {{"Name", session.Name},         {"TTL", FormatDuration(session.TTL)},
                 {"Behavior", session.Behavior}, {"LockDelay", FormatDuration(session.LockDelay)},
                 {"NodeChecks", json::array()},  {"ServiceChecks", json::array()}};
    auto resp = put(ctx, "/v1/session/create", {}, body.dump());
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    auto doc = ParseJSON(resp->body);
    std::string id;
    if (doc && doc->is_object()) {
        ReadMember(*doc, "ID", id);
    }
    if (id.empty()) {
        return Error::New("failed to decode Consul session: no ID in the answer");
    }
    return id;
}

Result<bool> Client::RenewSession(const Context& ctx, const std::string& id) const {
    auto segment = http::PathSegment("session ID", id);
    if (!segment) {
        return segment.error();
    }
    auto resp = put(ctx, "/v1/session/renew/" + *segment, {}, "");
    if (!resp) {
        return resp.error();
    }
    if (resp->status == 404) {
        return false;
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    return true;
}

Status Client::DestroySession(const Context& ctx, const std::string& id) const {
    auto segment = http::PathSegment("session ID", id);
    if (!segment) {
        return segment.error();
    }
    auto destroyed = putBool(ctx, "/v1/session/destroy/" + *segment, {}, "");
    if (!destroyed) {
        return destroyed.error();
    }
    return Ok();
}

namespace {

// A key as URL path segments, each percent-encoded: "trevask/execution/leader".
Result<std::string> kvPath(const std::string& key) {
    std::string path = "/v1/kv";
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string::npos) {
            end = key.size();
        }
        auto segment = http::PathSegment("key", key.substr(start, end - start));
        if (!segment) {
            return Errorf("invalid Consul key {:?}", key);
        }
        path += "/" + *segment;
        start = end + 1;
    }
    return path;
}

}  // namespace

Result<bool> Client::AcquireKey(const Context& ctx, const std::string& key,
                                const std::string& session, const std::string& value) const {
    auto path = kvPath(key);
    if (!path) {
        return path.error();
    }
    return putBool(ctx, *path, {{"acquire", session}}, value);
}

Result<bool> Client::ReleaseKey(const Context& ctx, const std::string& key,
                                const std::string& session) const {
    auto path = kvPath(key);
    if (!path) {
        return path.error();
    }
    return putBool(ctx, *path, {{"release", session}}, "");
}

Result<KVRead> Client::GetKey(const Context& ctx, const std::string& key,
                              const QueryOptions& options) const {
    auto path = kvPath(key);
    if (!path) {
        return path.error();
    }
    auto resp = fetch(ctx, *path, {}, options);
    if (!resp) {
        return resp.error();
    }
    KVRead out;
    out.Meta = metaOf(resp->headers);
    // A key that does not exist is answered 404, with the index to block on next.
    if (resp->status == 404) {
        return out;
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    auto answer = ParseJSON(resp->body);
    if (!answer) {
        return Errorf("failed to decode Consul key: {}", answer.error());
    }
    if (!answer->is_array() || answer->empty()) {
        return out;
    }
    const json& doc = answer->front();
    auto decoded = DecodeJSON("failed to decode Consul key", [&] {
        KVPair pair;
        ReadMember(doc, "Key", pair.Key);
        std::string value;
        ReadMember(doc, "Value", value);
        ReadMember(doc, "Flags", pair.Flags);
        ReadMember(doc, "LockIndex", pair.LockIndex);
        ReadMember(doc, "Session", pair.Session);
        ReadMember(doc, "CreateIndex", pair.CreateIndex);
        ReadMember(doc, "ModifyIndex", pair.ModifyIndex);
        if (auto raw = Base64Decode(value)) {
            pair.Value = std::move(*raw);
        }
        out.Pair = std::move(pair);
        return true;
    });
    if (!decoded) {
        return decoded.error();
    }
    return out;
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
