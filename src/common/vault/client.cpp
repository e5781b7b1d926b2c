/*
 * Talks to Vault over HTTP with GET requests only. NewClient checks the address and builds the
 * client; Health, ListSecrets and ReadSecretField each go through get, which adds the headers and
 * repeats failed attempts, then judge the status before parsing the body as JSON. Secret paths are
 * checked before a request is built, because they are put into the URL unescaped. ReadToken stands
 * apart: it only finds the token, which a caller has to place in Config.Token before the client
 * copies its settings.
 */
#include "common/vault/client.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/core/json.hpp"
#include "common/core/strings.hpp"
#include "common/http/api.hpp"

namespace trevask::vault {
namespace {

// Waits between retries, as Vault's own clients do.
constexpr Duration kRetryWait = std::chrono::milliseconds(1000);

// A cancelled request is final, while other errors, of transport or not, are worth another
// attempt. By status, 500 or 503 is repeated, but 501 and everything below 500 is returned as it
// is.
bool retryable(const Result<http::ClientResponse>& resp) {
    if (!resp) {
        const auto* transport = As<http::TransportError>(resp.error());
        return transport == nullptr || transport->kind != http::TransportError::Kind::kCanceled;
    }
    return resp->status >= 500 && resp->status != 501;
}

constexpr size_t kMaxPathComponent = 128;

}  // namespace

bool IsPathComponent(std::string_view text) {
    if (text.empty() || text.size() > kMaxPathComponent || text == "." || text == "..") {
        return false;
    }
    // The set leaves out '/', '?', '#' and '%', so a checked component can neither add a path
    // level nor start a query.
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool IsComponentPath(std::string_view text) {
    // Takes one component per round: "kv/team" checks "kv", then "team", where find returns npos
    // and substr takes the rest. A leading, trailing or doubled slash leaves an empty component,
    // which fails, as does empty text.
    while (true) {
        size_t slash = text.find('/');
        if (!IsPathComponent(text.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(slash + 1);
    }
}

Client::Client(const Config& config, std::unique_ptr<http::Client> http)
    : config_(config), http_(std::move(http)) {}

Result<http::ClientResponse> Client::get(const Context& ctx,
                                         const std::string& path_and_query) const {
    std::string base = config_.Address;
    // Paths passed in begin with '/', so a trailing slash of the address would otherwise double
    // it.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    http::Headers headers;
    if (!config_.Namespace.empty()) {
        headers.Set("X-Vault-Namespace", config_.Namespace);
    }
    if (!config_.Token.empty()) {
        headers.Set("X-Vault-Token", config_.Token);
    }
    Result<http::ClientResponse> resp = Error::New("no attempt made");
    // The first attempt does not count as a retry: MaxRetries 2 allows three requests, and a
    // negative value still allows one. When the wait is cut short, the result of the last attempt
    // is returned, not a cancellation error.
    for (int attempt = 0; attempt <= std::max(0, config_.MaxRetries); attempt++) {
        if (attempt > 0 && !SleepFor(ctx, kRetryWait)) {
            break;
        }
        resp = http_->Get(ctx, base + path_and_query, headers);
        if (!retryable(resp)) {
            break;
        }
    }
    return resp;
}

Result<HealthResponse> Client::Health(const Context& ctx) const {
    // With its default codes Vault answers 503 when sealed, which get would take for a server
    // error and repeat.
    auto resp = get(ctx,
                    "/v1/sys/health?uninitcode=299&sealedcode=299&standbycode=299"
                    "&drsecondarycode=299&performancestandbycode=299&removedcode=299"
                    "&haunhealthycode=299");
    if (!resp) {
        return resp.error();
    }
    if (resp->status != 200 && resp->status != 299) {
        return Errorf("vault health endpoint returned status {}{}", resp->status,
                      http::RedirectNote(resp->status, resp->headers));
    }
    auto body = ParseJSON(resp->body);
    if (!body) {
        return Wrap("failed to decode vault health response", body.error());
    }
    HealthResponse h;
    JSONReader in(*body);
    // A body such as [] is valid JSON, so it passes ParseJSON and has to be refused here.
    if (!body->is_object()) {
        in.Fail("", fmt::format("is {}, not an object", body->type_name()));
    }
    in.Read("initialized", h.initialized)
        .Read("sealed", h.sealed)
        .Read("standby", h.standby)
        .Read("performance_standby", h.performance_standby)
        .Read("replication_performance_mode", h.replication_performance_mode)
        .Read("replication_dr_mode", h.replication_dr_mode)
        .Read("server_time_utc", h.server_time_utc)
        .Read("version", h.version)
        .Read("cluster_name", h.cluster_name)
        .Read("cluster_id", h.cluster_id);
    return in.Finish("failed to decode vault health response", std::move(h));
}

namespace {

// The failure of a secrets request by its status: 403 says permission denied, any other status
// but 200 is named with its redirect note. 404 is left to the caller.
Status checkSecretsStatus(const http::ClientResponse& resp, std::string_view doing,
                          std::string_view where) {
    if (resp.status == 403) {
        return Errorf("failed to {} at {}: permission denied", doing, where);
    }
    if (resp.status != 200) {
        return Errorf("failed to {} at {}: vault returned status {}{}", doing, where, resp.status,
                      http::RedirectNote(resp.status, resp.headers));
    }
    return Ok();
}

constexpr std::string_view kInvalidSecretPath =
    "invalid vault secret path: each component must be 1 to 128 of A-Z, a-z, 0-9, '_', '.', "
    "'-' and not '.' or '..'";

}  // namespace

Result<std::vector<std::string>> Client::ListSecrets(const Context& ctx, std::string_view mount,
                                                     std::string_view path) const {
    // An empty path is refused as well, so the top level of a mount cannot be listed this way.
    if (!IsComponentPath(mount) || !IsComponentPath(path)) {
        return Error::New(std::string(kInvalidSecretPath));
    }
    const std::string where = fmt::format("{}/metadata/{}", mount, path);
    // Vault takes GET with list=true as LIST; the HTTP client sends the usual methods only.
    auto resp = get(ctx, fmt::format("/v1/{}?list=true", where));
    if (!resp) {
        return Wrap(fmt::format("failed to list vault secrets at {}", where), resp.error());
    }
    // Has to come before checkSecretsStatus, which would turn the 404 into an error.
    if (resp->status == 404) {
        return std::vector<std::string>{};
    }
    if (Status ok = checkSecretsStatus(*resp, "list vault secrets", where); !ok) {
        return ok.error();
    }
    auto body = ParseJSON(resp->body);
    if (!body) {
        return Wrap("failed to decode vault list response", body.error());
    }
    std::vector<std::string> keys;
    JSONReader in(*body);
    in.Object("data", [&](JSONReader& data) { data.Read("keys", keys); });
    return in.Finish("failed to decode vault list response", std::move(keys));
}

Result<std::string> Client::ReadSecretField(const Context& ctx, std::string_view path,
                                            std::string_view field) const {
    // field needs no such check: it is only looked up in the parsed body and never sent.
    if (!IsComponentPath(path)) {
        return Error::New(std::string(kInvalidSecretPath));
    }
    auto resp = get(ctx, fmt::format("/v1/{}", path));
    if (!resp) {
        return Wrap(fmt::format("failed to read vault secret at {}", path), resp.error());
    }
    if (resp->status == 404) {
        return Errorf("failed to read vault secret at {}: not found", path);
    }
    if (Status ok = checkSecretsStatus(*resp, "read vault secret", path); !ok) {
        return ok.error();
    }
    auto body = ParseJSON(resp->body);
    if (!body) {
        // The parser's message may quote the body, which holds the secret.
        return Errorf("failed to decode vault secret at {}", path);
    }
    // KV version 2 nests the fields under data.data, version 1 under data.
    const nlohmann::json* data = FindMember(*body, "data");
    // For {"data":{"data":{"password":"x"}}} data moves to the inner object; for
    // {"data":{"password":"x"}} there is no inner object and it stays on the outer one.
    if (data != nullptr && data->is_object()) {
        if (const nlohmann::json* inner = FindMember(*data, "data");
            inner != nullptr && inner->is_object()) {
            data = inner;
        }
    }
    const nlohmann::json* value = data != nullptr ? FindMember(*data, field) : nullptr;
    std::string text;
    // Numbers, objects and null are refused rather than converted, and the error names only the
    // path and the field.
    if (value == nullptr || !value->is_string() || !ReadJSONValue(*value, text)) {
        return Errorf("vault secret at {} has no text field \"{}\"", path, field);
    }
    return text;
}

Result<std::string> ReadToken(const std::string& token_file) {
    if (const char* env = std::getenv("VAULT_TOKEN"); env != nullptr && *env != '\0') {
        return std::string(env);
    }
    // Having no token is not a failure: get then leaves out the X-Vault-Token header.
    if (token_file.empty()) {
        return std::string();
    }
    std::ifstream in(token_file, std::ios::binary);
    if (!in) {
        return Errorf("failed to read vault token file {}: {}", token_file, std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file sets failbit on content, not badbit on in, so it gives an empty token instead
    // of an error.
    if (in.bad()) {
        return Errorf("failed to read vault token file {}", token_file);
    }
    // A newline at the end of the file would otherwise become part of the header value.
    return std::string(TrimSpace(content.str()));
}

Result<std::unique_ptr<Client>> NewClient(const Config& config) {
    if (config.Address.empty()) {
        return Wrap("failed to create vault client", Error::New("vault address is empty"));
    }
    if (!config.Address.starts_with("http://") && !config.Address.starts_with("https://")) {
        return Wrap("failed to create vault client",
                    Error::New(fmt::format("unsupported vault address {}", config.Address)));
    }
    http::ClientOptions options;
    options.timeout = config.Timeout;
    options.verify_tls = !config.TLSInsecure;
    return std::make_unique<Client>(config, std::make_unique<http::Client>(options));
}

}  // namespace trevask::vault
