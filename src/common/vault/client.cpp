#include "common/vault/client.hpp"

#include "common/core/json.hpp"
#include "common/http/api.hpp"

namespace trevask::vault {
namespace {

// Waits between retries, as Vault's own clients do.
constexpr Duration kRetryWait = std::chrono::milliseconds(1000);

bool retryable(const Result<http::ClientResponse>& resp) {
    if (!resp) {
        const auto* transport = As<http::TransportError>(resp.error());
        return transport == nullptr || transport->kind != http::TransportError::Kind::kCanceled;
    }
    return resp->status >= 500 && resp->status != 501;
}

}  // namespace

Client::Client(const Config& config, std::unique_ptr<http::Client> http)
    : config_(config), http_(std::move(http)) {}

Result<http::ClientResponse> Client::get(const Context& ctx,
                                         const std::string& path_and_query) const {
    std::string base = config_.Address;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    http::Headers headers;
    if (!config_.Namespace.empty()) {
        headers.Set("X-Vault-Namespace", config_.Namespace);
    }
    Result<http::ClientResponse> resp = Error::New("no attempt made");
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
