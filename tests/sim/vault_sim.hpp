#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"
#include "tests/sim/sim_server.hpp"

namespace trevask::sim {

// An in-process Vault speaking the part of Vault's HTTP API the platform and Nomad use:
//   GET /v1/sys/health                      its *code query parameters replace the statuses
//   GET /v1/<mount>/data/<path>             a KV version 2 secret: {"data": {"data", "metadata"}}
//   PUT|POST /v1/<mount>/data/<path>        writes {"data": {...}} as a new version
//   DELETE /v1/<mount>/data/<path>          deletes the secret
//   LIST /v1/<mount>/metadata/<path>        (or GET with list=true) the names under the path,
//                                           a folder with a trailing "/"; 404 when none
// Any first path segment is a mount. Requests other than health must carry X-Vault-Token:
// the full token may do everything, the list token may only list metadata; anything else
// answers 403 {"errors": ["permission denied"]}. During an outage every request answers 503
// as a sealed Vault does. Every request is recorded. Thread-safe.
class VaultSim {
 public:
    struct Options {
        std::string token = "root-token";
        std::string list_token;  // may only list; empty: no such token
        // Secrets ("<mount>/<path>", as Put takes them) the list token may also read, as a
        // service's policy grants it read on its own settings.
        std::vector<std::string> list_token_reads;
    };

    VaultSim();
    explicit VaultSim(Options options);
    ~VaultSim();
    VaultSim(const VaultSim&) = delete;
    VaultSim& operator=(const VaultSim&) = delete;

    std::string URL() const;  // "http://127.0.0.1:<port>"

    // path is "<mount>/<path>" without "data/", e.g. "secret/trevask/servers/s-1/api_key";
    // fields is the secret's object of fields, e.g. {"value": "..."}.
    void Put(const std::string& path, nlohmann::json fields);
    bool Delete(const std::string& path);
    // While set, Vault answers every request as a sealed Vault does.
    void SetOutage(bool down);

    // Reads a secret as consul-template does, with a path of the form "<mount>/data/<path>":
    // its fields, nullopt when absent, an error for another answer. Recorded like a request.
    Result<std::optional<nlohmann::json>> ReadSecret(const std::string& token,
                                                     const std::string& data_path);

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();

 private:
    struct Secret {
        nlohmann::json fields;
        int version = 0;
        std::string created_time;
    };

    void handle(const RecordedRequest& req, Reply& reply);
    void answerHealth(const RecordedRequest& req, Reply& reply) const;  // Requires mu_.
    void list(const std::string& mount, const std::string& path,
              Reply& reply) const;  // Requires mu_.

    const Options options_;
    mutable std::mutex mu_;
    std::map<std::string, Secret> secrets_;  // Guarded by mu_; by "<mount>/<path>".
    bool outage_ = false;                    // Guarded by mu_.
    std::vector<RecordedRequest> requests_;  // Guarded by mu_.
    std::unique_ptr<testing::TestHTTPServer> server_;
};

// Reads a secret for a template: its fields, nullopt when absent, an error otherwise.
using SecretReader =
    std::function<Result<std::optional<nlohmann::json>>(const std::string& data_path)>;

// Why a template could not be rendered yet: a secret it reads is absent. Nomad keeps the task
// waiting for it; the payload of the error RenderSecretTemplate returns then.
struct MissingSecret {
    std::string path;
};

// Renders the part of consul-template's language that secret templates use: literal text,
//   {{ with secret "<mount>/data/<path>" }} ... {{ end }}
//   {{ .Data.data.value }}  {{ .Data.data.value | toJSON }}  {{ .Data.data | toJSON }}
// (spaces inside the braces optional). Any other action fails with an error naming it. A
// secret that is absent fails with the MissingSecret payload, "Missing: vault.read(<path>)".
Result<std::string> RenderSecretTemplate(std::string_view text, const SecretReader& read);

// Parses an env file as Nomad reads a template's output with env = true: KEY=value lines,
// blank lines and "#" comments skipped, an optional "export ", values bare (trimmed),
// 'single-quoted' (as they are) or "double-quoted" (with JSON's escapes).
Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text);

}  // namespace trevask::sim
