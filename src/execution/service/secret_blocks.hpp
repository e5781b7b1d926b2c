#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"
#include "common/vault/secret_template.hpp"
#include "execution/config/config.hpp"

// Secrets reach a hosted server through Nomad's own Vault integration: the job carries a vault
// block and one template block per secret, and Nomad's client renders them from Vault on the
// node. This service only lists the names under the server's path (never a value) and writes
// the blocks, so no secret value passes through it, its logs, its events or the job it
// registers.
namespace trevask::execution::service {

// The injection methods of a secret. "env" and "file" are rendered into the job; "header" and
// "query" belong to the platform's proxy and an empty method means "not injected": this
// service skips all three.
inline constexpr std::string_view kSecretMethodEnv = "env";
inline constexpr std::string_view kSecretMethodFile = "file";
inline constexpr std::string_view kSecretMethodHeader = "header";
inline constexpr std::string_view kSecretMethodQuery = "query";

// The formats of a "file" secret: the value as it is (raw, also when empty) or as a JSON string.
inline constexpr std::string_view kSecretFormatRaw = "raw";
inline constexpr std::string_view kSecretFormatJSON = "json";

// Where the secrets live and what Nomad asks Vault for. A secret is the field "value" of
// <engine_path>/data/<prefix>/<server_id>/<name> in a KV version 2 engine.
struct SecretInjectionSettings {
    std::string engine_path = "secret";
    std::string prefix;  // e.g. "trevask/servers"; injection is off while empty
    std::string nomad_role;
    std::vector<std::string> nomad_policies;

    bool Enabled() const { return !prefix.empty(); }
};

// Checks the settings of an enabled injection: the engine path and the prefix are paths of
// valid components, and a role or at least one policy is set.
Status ValidateSecretInjectionSettings(const SecretInjectionSettings& settings);

// The injection settings of the configuration: the secret engine's path, vault.secrets_prefix,
// vault.nomad_role and vault.nomad_policies.
SecretInjectionSettings SecretInjectionFromConfig(const Config& config);

// A server ID is a component of the secrets' path: 1 to 128 of A-Z, a-z, 0-9, "_", ".", "-",
// and neither "." nor "..".
Status ValidateServerID(std::string_view server_id);

// Checks every entry of a template that comes from outside, and refuses the whole template at
// the first invalid one with an error naming the entry and the rule:
//   name      1 to 128 of A-Z, a-z, 0-9, "_", ".", "-"; not "." or ".."; unique
//   method    "env", "file", "header", "query" or empty (empty: not injected)
//   env_name  for "env": [A-Z_][A-Z0-9_]{0,127}, unique
//   format    for "file": empty, "raw" or "json"
Status ValidateSecretTemplate(const vault::SecretTemplate& secret_template);

// How one secret reaches the server, as an instance shows it.
struct SecretStatus {
    std::string name;
    std::string method;
    std::string target;  // the environment variable, or the file path for "file"
    bool found = false;  // whether Vault had the secret at launch
    std::string format;  // for "file": "raw" or "json"; rendering only, not shown
};

// {"name", "method", "target", "found"}, in that order.
void to_json(nlohmann::ordered_json& out, const SecretStatus& in);

// What a launch does with a server's secrets: the "env" and "file" ones in the template's
// order, and which of them Vault lacks. Secrets of other methods are in skipped only.
struct SecretPlan {
    std::vector<SecretStatus> secrets;
    std::vector<std::string> missing_required;  // the launch fails while any is missing
    std::vector<std::string> missing_optional;  // launched without them; worth a warning
    std::vector<std::string> skipped;           // header, query or no method: not rendered
    bool needs_blocks = false;                  // the template has "env" or "file" secrets
};

// The plan for a validated template, given the names Vault lists under the server's path.
SecretPlan PlanSecrets(const vault::SecretTemplate& secret_template,
                       const std::vector<std::string>& listed);

// "missing required secrets: a, b"; empty when none is missing.
std::string MissingRequiredMessage(const SecretPlan& plan);

// The file a "file" secret is written to, relative to the task's directory.
std::string SecretFilePath(std::string_view name);

// The KV version 2 path Nomad reads a secret from: <engine>/data/<prefix>/<server_id>/<name>.
std::string SecretDataPath(const SecretInjectionSettings& settings, std::string_view server_id,
                           std::string_view name);

// The path this service lists: <prefix>/<server_id>, under <engine>/metadata.
std::string SecretListPath(const SecretInjectionSettings& settings, std::string_view server_id);

// The HCL that replaces {{.SecretBlocks}} inside the task block: a vault block and one
// template block per found "env" or "file" secret; empty when there is none. Every text is
// escaped for an HCL quoted string, so the output is safe to insert as it stands. Expects a
// validated server ID and plan.
std::string RenderSecretBlocks(const SecretInjectionSettings& settings, std::string_view server_id,
                               const SecretPlan& plan);

// Whether a job template places the secret blocks with {{.SecretBlocks}} (trim markers and
// spaces allowed); a placeholder inside a {{/* comment */}} does not count.
bool TemplateHasSecretBlocks(std::string_view job_template);

}  // namespace trevask::execution::service
