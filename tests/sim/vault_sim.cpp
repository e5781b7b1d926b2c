/*
 * Keeps secrets in a map, answers Vault-style requests for them, and turns what was read into
 * rendered templates and env variables. HTTP requests and ReadSecret both go through handle, which
 * records the request and then applies the outage, token and method rules before it touches the
 * map. One mutex guards the secrets, the outage flag and the recorded requests.
 * RenderSecretTemplate does not depend on the simulator: it gets secrets through a reader
 * function, which may wrap ReadSecret, and ParseEnvFile can split its output into variables.
 */
#include "tests/sim/vault_sim.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "common/core/json.hpp"
#include "common/core/strings.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;

// With no errors the body is {"errors": []}, the form used for a 404.
void vaultErrors(Reply& reply, int status, std::vector<std::string> errors) {
    reply.JSON(status, json{{"errors", std::move(errors)}});
}

// Joins the segments from index from on: {"v1", "secret", "data", "a", "b"} with from = 3 gives
// "a/b".
std::string joinSegments(const std::vector<std::string>& segments, size_t from) {
    std::string out;
    for (size_t i = from; i < segments.size(); i++) {
        if (!out.empty()) {
            out += '/';
        }
        out += segments[i];
    }
    return out;
}

std::string nowRFC3339() {
    auto nanos = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::time_t t = static_cast<std::time_t>(nanos);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A status from a health query parameter such as sealedcode=299, or the fallback.
int healthCode(const RecordedRequest& req, std::string_view name, int fallback) {
    auto text = req.Query(name);
    if (!text || text->empty()) {
        return fallback;
    }
    int code = 0;
    for (char c : *text) {
        // The bound is tested before the multiplication, so code never exceeds 9999 and cannot
        // overflow. A non-digit anywhere makes the whole parameter count as absent.
        if (c < '0' || c > '9' || code > 999) {
            return fallback;
        }
        code = code * 10 + (c - '0');
    }
    return code;
}

}  // namespace

VaultSim::VaultSim() : VaultSim(Options{}) {}

VaultSim::VaultSim(Options options) : options_(std::move(options)) {
    // The handler uses the other members through this, so the server starts only here, when they
    // are all constructed. handle waits for mu_, hence the worker dispatch.
    server_ =
        ServeSimulator([this](const RecordedRequest& req, Reply& reply) { handle(req, reply); },
                       http::Dispatch::kWorker, 2);
}

VaultSim::~VaultSim() {
    // Stopped first, while the mutex and the maps that handle uses still exist.
    server_->Stop();
}

std::string VaultSim::URL() const {
    return server_->URL();
}

void VaultSim::Put(const std::string& path, json fields) {
    std::lock_guard lock(mu_);
    // A new entry starts at version 0, so the first Put makes version 1 and a second one to the
    // same path version 2. After Delete the count starts over.
    Secret& secret = secrets_[path];
    secret.fields = std::move(fields);
    secret.version++;
    secret.created_time = nowRFC3339();
}

bool VaultSim::Delete(const std::string& path) {
    std::lock_guard lock(mu_);
    return secrets_.erase(path) > 0;
}

void VaultSim::SetOutage(bool down) {
    std::lock_guard lock(mu_);
    outage_ = down;
}

std::vector<RecordedRequest> VaultSim::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void VaultSim::ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

Result<std::optional<json>> VaultSim::ReadSecret(const std::string& token,
                                                 const std::string& data_path) {
    // Builds by hand what the server would have recorded and calls handle directly, so tokens,
    // outages and recording work as they do over HTTP. "secret/data/a/b" becomes the segments v1,
    // secret, data, a, b.
    RecordedRequest req{.method = "GET", .target = "/v1/" + data_path};
    req.segments.push_back("v1");
    for (const std::string& part : Split(data_path, "/")) {
        req.segments.push_back(part);
    }
    req.headers.Set("X-Vault-Token", token);
    Reply reply;
    handle(req, reply);
    // handle also answers 404 for a path whose second part is neither data nor metadata, so that
    // reads as an absent secret too.
    if (reply.status == 404) {
        return std::optional<json>();
    }
    if (reply.status != 200) {
        return Errorf("vault answered {} for {}: {}", reply.status, data_path, reply.body);
    }
    auto doc = ParseJSON(reply.body);
    if (!doc) {
        return doc.error();
    }
    // The outer "data" is the envelope of the answer and holds the metadata as well; the inner one
    // holds the secret's own fields.
    const json* data = FindMember(*doc, "data");
    const json* fields = data == nullptr ? nullptr : FindMember(*data, "data");
    if (fields == nullptr) {
        return Errorf("vault answered no data for {}", data_path);
    }
    return std::optional<json>(*fields);
}

void VaultSim::handle(const RecordedRequest& req, Reply& reply) {
    // Held for the whole request, because answerHealth and list rely on it. The mutex is not
    // recursive, so nothing called from here may use the public methods that lock it again.
    std::lock_guard lock(mu_);
    // Recorded before any check, so refused requests show up in Requests() too.
    requests_.push_back(req);
    const auto& seg = req.segments;
    // Health comes before the outage and token checks: it needs no token, and it has to report the
    // sealed state itself.
    if (seg.size() == 3 && seg[1] == "sys" && seg[2] == "health" && req.method == "GET") {
        return answerHealth(req, reply);
    }
    if (outage_) {
        return vaultErrors(reply, 503, {"Vault is sealed"});
    }
    const std::string token = req.headers.Get("X-Vault-Token");
    // An unset list_token is the empty string, as is the token of a request without the header.
    // The emptiness tests keep those two from matching.
    const bool full = !token.empty() && token == options_.token;
    const bool list_only = !token.empty() && token == options_.list_token;
    // Four segments are the least that name something: v1, the mount, data or metadata, and one
    // part of a path.
    if (seg.size() < 4 || (seg[2] != "data" && seg[2] != "metadata")) {
        return vaultErrors(reply, 404, {});
    }
    const std::string& mount = seg[1];
    const std::string path = joinSegments(seg, 3);
    const bool listing = req.method == "LIST" || (req.method == "GET" && req.HasQuery("list"));
    // Listing is settled before the stricter rule below, since the list token may list under any
    // path but read only the secrets named in its options.
    if (seg[2] == "metadata" && listing) {
        if (!full && !list_only) {
            return vaultErrors(reply, 403, {"permission denied"});
        }
        return list(mount, path, reply);
    }
    // The same form that Put takes, without "data/": a request for /v1/secret/data/a/b looks up
    // "secret/a/b".
    const std::string key = mount + "/" + path;
    const bool readable =
        list_only && seg[2] == "data" && req.method == "GET" &&
        std::ranges::find(options_.list_token_reads, key) != options_.list_token_reads.end();
    // Permission is decided before the lookup, so a caller without the right gets 403 whether or
    // not the secret exists.
    if (!full && !readable) {
        return vaultErrors(reply, 403, {"permission denied"});
    }
    if (seg[2] != "data") {
        return vaultErrors(reply, 405, {"unsupported operation"});
    }
    if (req.method == "GET") {
        auto it = secrets_.find(key);
        if (it == secrets_.end()) {
            return vaultErrors(reply, 404, {});
        }
        const Secret& secret = it->second;
        reply.JSON(200, json{{"request_id", "sim"},
                             {"data",
                              {{"data", secret.fields},
                               {"metadata",
                                {{"created_time", secret.created_time},
                                 {"custom_metadata", nullptr},
                                 {"deletion_time", ""},
                                 {"destroyed", false},
                                 {"version", secret.version}}}}}});
        return;
    }
    if (req.method == "PUT" || req.method == "POST") {
        auto body = ParseJSON(req.body);
        // fields points into body, so body has to live until the copy below. A body that is not
        // JSON, or whose "data" is not an object, ends in the same 400.
        const json* fields = body ? FindMember(*body, "data") : nullptr;
        if (fields == nullptr || !fields->is_object()) {
            return vaultErrors(reply, 400, {"no data provided"});
        }
        Secret& secret = secrets_[key];
        secret.fields = *fields;
        secret.version++;
        secret.created_time = nowRFC3339();
        reply.JSON(200, json{{"data", {{"version", secret.version}}}});
        return;
    }
    if (req.method == "DELETE") {
        // The whole entry goes, its version included, so a later write starts at 1 again. Deleting
        // an absent secret answers 204 as well.
        secrets_.erase(key);
        reply.status = 204;
        return;
    }
    vaultErrors(reply, 405, {"unsupported operation"});
}

void VaultSim::answerHealth(const RecordedRequest& req, Reply& reply) const {
    // sealedcode matters only during an outage: sealedcode=299 then answers 299 instead of 503,
    // with the same body. Otherwise the status is 200.
    reply.JSON(outage_ ? healthCode(req, "sealedcode", 503) : 200,
               json{{"initialized", true},
                    {"sealed", outage_},
                    {"standby", false},
                    {"performance_standby", false},
                    {"replication_performance_mode", "disabled"},
                    {"replication_dr_mode", "disabled"},
                    {"server_time_utc", std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()},
                    {"version", "1.15.0"},
                    {"cluster_name", "vault-cluster-sim"},
                    {"cluster_id", "sim-cluster"}});
}

void VaultSim::list(const std::string& mount, const std::string& path, Reply& reply) const {
    std::string prefix = mount + "/" + path;
    // The closing slash keeps neighbours apart: without it, listing "s-1" would also match the
    // secrets under "s-10".
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    std::set<std::string> keys;
    // The map is sorted, so the keys that share the prefix lie next to each other and the first
    // one without it ends the scan.
    for (auto it = secrets_.lower_bound(prefix); it != secrets_.end(); ++it) {
        if (!it->first.starts_with(prefix)) {
            break;
        }
        std::string rest = it->first.substr(prefix.size());
        size_t slash = rest.find('/');
        // Keeps one level only: "api_key" stays as it is and "nested/cert" becomes "nested/". The
        // set merges a folder that holds several secrets into one name.
        keys.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
    }
    if (keys.empty()) {
        return vaultErrors(reply, 404, {});
    }
    reply.JSON(200, json{{"data", {{"keys", std::vector<std::string>(keys.begin(), keys.end())}}}});
}

// --- consul-template's secret subset ---

namespace {

// The text of a Go string literal at the start of text; advances text past it.
std::optional<std::string> goString(std::string_view& text) {
    if (text.empty() || text.front() != '"') {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 1; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\') {
            if (++i == text.size() || (text[i] != '"' && text[i] != '\\')) {
                return std::nullopt;
            }
            c = text[i];
        }
        out += c;
    }
    return std::nullopt;
}

// Strings go out bare, without JSON quotes; other values as JSON, so the number 5 gives 5.
std::string fieldText(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// Works through text once from left to right, cutting off what it has handled. Output goes to out
// and is never scanned again, so braces inside a secret's value stay literal.
Result<std::string> RenderSecretTemplate(std::string_view text, const SecretReader& read) {
    std::string out;
    // One entry per open "with": the secret's fields.
    std::vector<json> scopes;
    while (!text.empty()) {
        size_t open = text.find("{{");
        // Without another "{{", open is npos and this takes all the remaining text.
        out += text.substr(0, open);
        if (open == std::string_view::npos) {
            break;
        }
        size_t close = text.find("}}", open);
        if (close == std::string_view::npos) {
            return Error::New("template: unclosed action");
        }
        std::string_view action = TrimSpace(text.substr(open + 2, close - open - 2));
        // action stays valid after this: it views the caller's characters, and only the view text
        // is shortened.
        text.remove_prefix(close + 2);
        if (action.starts_with("with secret ")) {
            std::string_view rest = TrimSpace(action.substr(12));
            auto path = goString(rest);
            if (!path || !TrimSpace(rest).empty()) {
                return Errorf("template: malformed secret path in {{{{{}}}}}", action);
            }
            auto fields = read(*path);
            // Two separate outcomes: a failed read is passed on with the path added, while a read
            // that found nothing carries the MissingSecret payload, by which a caller can tell the
            // two apart.
            if (!fields) {
                return Wrap(fmt::format("vault.read({})", *path), fields.error());
            }
            if (!*fields) {
                return Error::WithPayload(MissingSecret{*path},
                                          fmt::format("Missing: vault.read({})", *path));
            }
            scopes.push_back(std::move(**fields));
            continue;
        }
        if (action == "end") {
            if (scopes.empty()) {
                return Error::New("template: unexpected {{end}}");
            }
            scopes.pop_back();
            continue;
        }
        if (scopes.empty()) {
            return Errorf("template: unsupported action {{{{{}}}}} outside a secret", action);
        }
        // Only the innermost open secret can be seen; "end" brings the enclosing one back.
        const json& fields = scopes.back();
        const json* value = fields.is_object() ? FindMember(fields, "value") : nullptr;
        if (action == ".Data.data.value") {
            // A missing field does not fail the rendering: it prints "<no value>", as Go templates
            // do, or null through toJSON.
            out += value == nullptr ? "<no value>" : fieldText(*value);
        } else if (action == ".Data.data.value | toJSON") {
            out += value == nullptr ? "null" : value->dump();
        } else if (action == ".Data.data | toJSON") {
            out += fields.dump();
        } else {
            return Errorf("template: unsupported action {{{{{}}}}}", action);
        }
    }
    if (!scopes.empty()) {
        return Error::New("template: unexpected EOF: missing {{end}}");
    }
    return out;
}

// One pass over the lines. A key that occurs twice keeps its last value, and the first bad line
// fails the whole file with its number, counted from 1.
Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text) {
    std::map<std::string, std::string> env;
    int line_number = 0;
    for (const std::string& raw : Split(text, "\n")) {
        line_number++;
        std::string_view line = TrimSpace(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.starts_with("export ")) {
            line = TrimSpace(line.substr(7));
        }
        // The first "=" splits the line, so A=b=c gives A the value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return Errorf("env file line {}: expected KEY=value", line_number);
        }
        std::string key(TrimSpace(line.substr(0, eq)));
        std::string_view value = TrimSpace(line.substr(eq + 1));
        // The text is already cut at line ends, so a value with a newline has to carry it as the
        // escape \n, which is how toJSON writes it.
        if (value.starts_with('"')) {
            auto parsed = ParseJSON(value);
            std::string decoded;
            if (!parsed || !ReadJSONValue(*parsed, decoded)) {
                return Errorf("env file line {}: malformed double-quoted value", line_number);
            }
            env[key] = std::move(decoded);
        } else if (value.starts_with('\'')) {
            // A lone quote both starts and ends with a quote; the size test refuses it.
            if (value.size() < 2 || !value.ends_with('\'')) {
                return Errorf("env file line {}: unterminated single-quoted value", line_number);
            }
            env[key] = std::string(value.substr(1, value.size() - 2));
        } else {
            env[key] = std::string(value);
        }
    }
    return env;
}

}  // namespace trevask::sim
