/*
 * Turns calls on Consul's HTTP API into typed results. A read goes through fetch, which adds the
 * blocking parameters and sets the deadline; fetchOK adds the status check and get the JSON
 * parsing, and each caller enters at the layer it needs. Writes go through put, with putBool on
 * top for endpoints that answer true or false. What links one call to the next is carried by the
 * caller: a session ID, or the LastIndex of one answer handed back as the WaitIndex of the next
 * read.
 */
#include "common/consul/client.hpp"

#include <charconv>
#include <utility>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"
#include "common/core/json_records.hpp"

namespace trevask::consul {
namespace {

using nlohmann::json;

// Consul reads wait times as Go duration text; milliseconds keep every value exact enough.
std::string waitText(Duration d) {
    // The cast drops any fraction of a millisecond: 1.5 s becomes "1500ms".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// The result of from_chars is not looked at, because value keeps its 0 when the text is empty,
// does not start with a digit or overflows. Digits followed by other text count up to the first
// other character, so "12x" gives 12.
uint64_t parseIndex(const std::string& text) {
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Reads a document of Consul's as T; null, which Consul answers for nothing, is T's zero value.
template <class T>
Result<T> decode(std::string_view what, const nlohmann::json& doc) {
    return ReadJSONDocument<T>(fmt::format("failed to decode Consul {}", what), doc);
}

}  // namespace

void ReadJSON(JSONReader& in, Node& out) {
    in.Read("ID", out.ID)
        .Read("Node", out.Node)
        .Read("Address", out.Address)
        .Read("Datacenter", out.Datacenter)
        .Read("TaggedAddresses", out.TaggedAddresses)
        .Read("Meta", out.Meta);
}

void ReadJSON(JSONReader& in, AgentService& out) {
    in.Read("ID", out.ID)
        .Read("Service", out.Service)
        .Read("Tags", out.Tags)
        .Read("Address", out.Address)
        .Read("Port", out.Port)
        .Read("Meta", out.Meta);
}

// The full form of a check, with its own copies of the texts, as ServiceEntry holds it.
// HealthState does not come through here: it reads five of these fields as views.
void ReadJSON(JSONReader& in, HealthCheck& out) {
    in.Read("Node", out.Node)
        .Read("CheckID", out.CheckID)
        .Read("Name", out.Name)
        .Read("Status", out.Status)
        .Read("Notes", out.Notes)
        .Read("Output", out.Output)
        .Read("ServiceID", out.ServiceID)
        .Read("ServiceName", out.ServiceName)
        .Read("ServiceTags", out.ServiceTags)
        .Read("ModifyIndex", out.ModifyIndex);
}

// The nested objects are of the types read by the overloads above, so a field added there shows up
// in service entries too.
void ReadJSON(JSONReader& in, ServiceEntry& out) {
    in.Read("Node", out.Node).Read("Service", out.Service).Read("Checks", out.Checks);
}

// The address is turned into a base URL before anything is built, so a bad address gives an error
// and no client. The constructor is private, which is why the pointer is made with new and not
// std::make_unique.
Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
    auto base = http::BaseURL(config.Address);
    if (!base) {
        return base.error();
    }
    return std::unique_ptr<Client>(new Client(std::move(config), std::move(*base)));
}

// http_ takes the CA file from config_, not from the parameter, which has been moved from by then.
// This relies on config_ being declared before http_ in the class.
Client::Client(ClientConfig config, std::string base_url)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      // Every call sets its own deadline, which depends on whether it blocks.
      http_(http::ClientOptions{.timeout = Duration::zero(), .ca_file = config_.CAFile}) {}

// Judges no status, so that GetKey can treat a 404 as an answer. An error from here means that no
// response came back.
Result<http::ClientResponse> Client::fetch(const Context& ctx, const std::string& path,
                                           http::QueryParams params,
                                           const QueryOptions& options) const {
    Duration limit = config_.Timeout;
    // A blocking read is meant to stay open for the whole wait, so its deadline has to lie beyond
    // that. With the default Timeout of 30 s and a WaitTime of 60 s the limit is 30 + 60 + 3.75 =
    // 93.75 s; with no WaitTime it is 30 + 300 + 18.75 = 348.75 s.
    if (options.WaitIndex != 0) {
        params.emplace_back("index", std::to_string(options.WaitIndex));
        // Consul adds up to a sixteenth of the wait time to spread waking clients.
        Duration wait = options.WaitTime > Duration::zero() ? options.WaitTime
                                                            : Duration(std::chrono::minutes(5));
        limit += wait + wait / 16;
    }
    // When WaitTime is zero nothing is sent and Consul applies its own default, the 5 minutes
    // assumed above. The two must agree, or the deadline would cut off reads that are still
    // waiting properly.
    if (options.WaitTime > Duration::zero()) {
        params.emplace_back("wait", waitText(options.WaitTime));
    }
    // Derived from ctx, so the request ends at the limit or with the caller's context, whichever
    // comes first.
    auto [call_ctx, cancel] = WithTimeout(ctx, limit);
    ScopedCancel release(cancel);
    return http_.Get(call_ctx, http::WithQuery(base_url_ + path, params), headers());
}

// A transport error passes through unchanged, while an answer outside 200 to 299 is turned into an
// error built from its status, headers and body.
Result<http::ClientResponse> Client::fetchOK(const Context& ctx, const std::string& path,
                                             http::QueryParams params,
                                             const QueryOptions& options) const {
    auto resp = fetch(ctx, path, std::move(params), options);
    // resp is tested first because there is a status to look at only when a response arrived.
    if (resp && (resp->status < 200 || resp->status > 299)) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    return resp;
}

// Parses the whole body into a document that the caller then decodes into its own type. The
// metadata comes from the headers, so it does not depend on the shape of the body.
Result<Client::Answer> Client::get(const Context& ctx, const std::string& path,
                                   http::QueryParams params, const QueryOptions& options) const {
    auto resp = fetchOK(ctx, path, std::move(params), options);
    if (!resp) {
        return resp.error();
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

// LastContact arrives as a count of milliseconds. A header whose text is no number gives 0, and a
// LastIndex of 0 handed back as WaitIndex makes the next read answer at once instead of blocking.
QueryMeta Client::metaOf(const http::Headers& headers) {
    QueryMeta meta;
    meta.LastIndex = parseIndex(headers.Get("X-Consul-Index"));
    meta.KnownLeader = headers.Get("X-Consul-KnownLeader") == "true";
    meta.LastContact = std::chrono::milliseconds(parseIndex(headers.Get("X-Consul-LastContact")));
    return meta;
}

// Used by fetch and put alike, so reads and writes carry the same token. Without a token the
// header is left out altogether.
http::Headers Client::headers() const {
    http::Headers out;
    if (!config_.Token.empty()) {
        out.Set("X-Consul-Token", config_.Token);
    }
    return out;
}

// Writes do not block on an index, so the plain Timeout is the limit. The status is left to the
// caller, since RenewSession gives 404 a meaning of its own.
Result<http::ClientResponse> Client::put(const Context& ctx, const std::string& path,
                                         const http::QueryParams& params, std::string body) const {
    auto [call_ctx, cancel] = WithTimeout(ctx, config_.Timeout);
    ScopedCancel release(cancel);
    return http_.Put(call_ctx, http::WithQuery(base_url_ + path, params), std::move(body),
                     headers());
}

// A false from Consul is a proper answer, such as a lock that was refused, and comes back as a
// value. Errors are kept for failed requests, other statuses and unreadable bodies.
Result<bool> Client::putBool(const Context& ctx, const std::string& path,
                             const http::QueryParams& params, std::string body) const {
    auto resp = put(ctx, path, params, std::move(body));
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    bool answer = false;
    auto doc = ParseJSON(resp->body);
    // Anything but a JSON boolean is an error, so that a garbled body is not taken for a refusal.
    if (!doc || !ReadJSONValue(*doc, answer)) {
        return Errorf("failed to decode Consul response from {}: expected true or false", path);
    }
    return answer;
}

// The empty check lists are sent on purpose: if NodeChecks were left out, Consul would tie the
// session to the node's serfHealth check by default, and a failing node would end it before its
// TTL.
Result<std::string> Client::CreateSession(const Context& ctx, const SessionEntry& session) const {
    json body = {{"Name", session.Name},         {"TTL", FormatDuration(session.TTL)},
                 {"Behavior", session.Behavior}, {"LockDelay", FormatDuration(session.LockDelay)},
                 {"NodeChecks", json::array()},  {"ServiceChecks", json::array()}};
    auto resp = put(ctx, "/v1/session/create", {}, JSONText(body));
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    auto doc = ParseJSON(resp->body);
    std::string id;
    // A body that is not JSON leaves id empty, just as an empty ID does, so the one test below
    // covers both.
    if (doc) {
        JSONReader(*doc).Read("ID", id);
    }
    if (id.empty()) {
        return Error::New("failed to decode Consul session: no ID in the answer");
    }
    return id;
}

// Callers depend on the difference between false and an error: false means the session is gone for
// good, an error leaves its fate open. Leadership drops the session on the first and keeps trying
// on the second.
Result<bool> Client::RenewSession(const Context& ctx, const std::string& id) const {
    auto segment = http::PathSegment("session ID", id);
    if (!segment) {
        return segment.error();
    }
    auto resp = put(ctx, "/v1/session/renew/" + *segment, {}, "");
    if (!resp) {
        return resp.error();
    }
    // Has to come before the general status test, which would turn the 404 into an error.
    if (resp->status == 404) {
        return false;
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    return true;
}

// The boolean in the answer is dropped; only a failed call is reported.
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
    // The comparison is <= so that an empty last piece is also handed to PathSegment, as with a
    // key that ends in a slash. For "a/b", of size 3, start goes 0, 2, 4 and the loop ends with
    // "/v1/kv/a/b".
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string::npos) {
            end = key.size();
        }
        auto segment = http::PathSegment("key", key.substr(start, end - start));
        if (!segment) {
            // Names the whole key rather than the segment that was turned down, since the key is
            // what the caller knows.
            return Errorf("invalid Consul key {:?}", key);
        }
        path += "/" + *segment;
        start = end + 1;
    }
    return path;
}

}  // namespace

// The session must already exist, as CreateSession returns it. Its ID travels as the acquire
// parameter and value as the body.
Result<bool> Client::AcquireKey(const Context& ctx, const std::string& key,
                                const std::string& session, const std::string& value) const {
    auto path = kvPath(key);
    if (!path) {
        return path.error();
    }
    return putBool(ctx, *path, {{"acquire", session}}, value);
}

// Consul frees the key only for the session that holds it, so the ID must be the one given to
// AcquireKey.
Result<bool> Client::ReleaseKey(const Context& ctx, const std::string& key,
                                const std::string& session) const {
    auto path = kvPath(key);
    if (!path) {
        return path.error();
    }
    return putBool(ctx, *path, {{"release", session}}, "");
}

// Goes to fetch directly, because fetchOK would turn the 404 of an absent key into an error and
// lose the index that the caller needs to wait for the key to appear.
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
    // An empty list is treated like a key that does not exist: no pair, but the metadata is kept.
    if (!answer->is_array() || answer->empty()) {
        return out;
    }
    KVPair pair;
    // Consul sends the value in base64, so it is read into a local first and only the decoded
    // bytes reach the pair.
    std::string value;
    JSONReader in(answer->front());
    in.Read("Key", pair.Key)
        .Read("Value", value)
        .Read("Flags", pair.Flags)
        .Read("LockIndex", pair.LockIndex)
        .Read("Session", pair.Session)
        .Read("CreateIndex", pair.CreateIndex)
        .Read("ModifyIndex", pair.ModifyIndex);
    // The chain of reads above is checked once, here, before anything of the pair is handed out.
    if (Status read = in.Done(); !read) {
        return Errorf("failed to decode Consul key: {}", read.error());
    }
    if (auto raw = Base64Decode(value)) {
        pair.Value = std::move(*raw);
    }
    out.Pair = std::move(pair);
    return out;
}

Result<std::string> Client::Leader(const Context& ctx) const {
    // The empty options leave WaitIndex at 0, so this read does not block.
    auto answer = get(ctx, "/v1/status/leader", {}, {});
    if (!answer) {
        return answer.error();
    }
    return decode<std::string>("leader", answer->doc);
}

Result<CatalogServices> Client::CatalogServices(const Context& ctx,
                                                const QueryOptions& options) const {
    auto answer = get(ctx, "/v1/catalog/services", {}, options);
    if (!answer) {
        return answer.error();
    }
    auto services =
        decode<std::map<std::string, std::vector<std::string>>>("catalog services", answer->doc);
    if (!services) {
        return services.error();
    }
    // The name needs its namespace: inside the class, plain CatalogServices means this method.
    return consul::CatalogServices{.Services = std::move(*services), .Meta = answer->meta};
}

// The choice by tag and health is left to Consul through the parameters; the entries are not
// filtered again here.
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
    auto entries = decode<std::vector<ServiceEntry>>("service health", answer->doc);
    if (!entries) {
        return entries.error();
    }
    return ServiceHealth{.Entries = std::move(*entries), .Meta = answer->meta};
}

// Uses fetchOK and not get, which would build a document of the whole answer. The callback runs
// while the body is being read, so an error may come after some checks were already handed out;
// the caller must then treat what it gathered as incomplete.
Result<QueryMeta> Client::HealthState(
    const Context& ctx, const std::string& state, const std::string& filter,
    const QueryOptions& options, const std::function<void(const HealthCheckView&)>& each) const {
    auto segment = http::PathSegment("health state", state);
    if (!segment) {
        return segment.error();
    }
    http::QueryParams params;
    if (!filter.empty()) {
        params.emplace_back("filter", filter);
    }
    auto resp = fetchOK(ctx, "/v1/health/state/" + *segment, std::move(params), options);
    if (!resp) {
        return resp.error();
    }
    QueryMeta meta = metaOf(resp->headers);
    // An unchanged index means the wait ran out: asked with 7 and answered with 7, the method
    // returns without calling each. The test for 0 keeps a first read from being skipped.
    if (options.WaitIndex != 0 && meta.LastIndex == options.WaitIndex) {
        return meta;
    }
    // Read as records, in place: no document, and no copy of the body or of a check's texts.
    // No buffers are kept between reads: the state changes seldom, and a watch of thousands of
    // checks would hold megabytes for it all the while.
    HealthCheckView check;
    // A reference, since the views handed to each point into this text, which stays in resp until
    // the method returns. The last argument of the call tells the reader how many bytes are
    // allocated beyond the text.
    const std::string& body = resp->body;
    Status read = ReadJSONRecordList(
        body,
        [&](JSONRecord& record) {
            // Cleared for each record, so that a field the record lacks does not show the text of
            // the previous check.
            check = {};
            record.Read("Node", check.Node)
                .Read("CheckID", check.CheckID)
                .Read("Status", check.Status)
                .Read("ServiceID", check.ServiceID)
                .Read("ServiceName", check.ServiceName);
            // A record that could not be read is not handed out.
            if (record.Ok()) {
                each(check);
            }
        },
        nullptr, body.capacity() - body.size());
    if (!read) {
        return Errorf("failed to decode Consul health state: {}", read.error());
    }
    return meta;
}

}  // namespace trevask::consul
