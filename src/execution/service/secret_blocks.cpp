/*
 * Turns a server's secret template into the Nomad job text that makes the node fetch the secrets
 * from Vault. The Validate functions check outside text first, PlanSecrets then matches the
 * entries against the names Vault listed, and RenderSecretBlocks writes HCL for those found. That
 * order matters: the planner and the renderer do not check again, and they put names and targets
 * straight into paths and template text. The functions share no state and handle names and paths,
 * not secret values.
 */
#include "execution/service/secret_blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/text/hcl.hpp"
#include "common/vault/client.hpp"

namespace trevask::execution::service {
namespace {

constexpr size_t kMaxEnvName = 128;
// Enough of a rejected name to recognise it in an error.
constexpr size_t kQuotedNameLimit = 64;
constexpr std::string_view kNameRule =
    "must be 1 to 128 of A-Z, a-z, 0-9, '_', '.', '-' and not '.' or '..'";

// A digit is accepted from the second character on, so A1 passes while 1A and a1 fail. The narrow
// alphabet matters because renderTemplateBlock writes the name unquoted in front of the equals
// sign of the env line.
bool isEnvName(std::string_view text) {
    if (text.empty() || text.size() > kMaxEnvName) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool isKnownMethod(std::string_view method) {
    return method.empty() || method == kSecretMethodEnv || method == kSecretMethodFile ||
           method == kSecretMethodHeader || method == kSecretMethodQuery;
}

bool rendersIntoJob(std::string_view method) {
    return method == kSecretMethodEnv || method == kSecretMethodFile;
}

// An outside text in an error: quoted and escaped, so it cannot break a log line, and cut short.
std::string shownText(std::string_view text) {
    // The limit counts bytes of the raw text before escaping: a 65-byte name shows its first 64,
    // with the dots after the closing quote.
    if (text.size() > kQuotedNameLimit) {
        return fmt::format("{:?}...", text.substr(0, kQuotedNameLimit));
    }
    return fmt::format("{:?}", text);
}

// index counts from 0, so the second entry of a template is reported as secrets[1].
Error entryError(size_t index, std::string_view name, std::string_view rule) {
    return Errorf("invalid secret template: secrets[{}] ({}): {}", index, shownText(name), rule);
}

// The file an "env" secret's template writes; its KEY=value line becomes the variable.
std::string envFilePath(std::string_view name) {
    std::string path = SecretFilePath(name);
    path += ".env";
    return path;
}

// Escapes text for a string literal inside a consul-template action.
std::string goStringLiteral(std::string_view text) {
    // Escapes just the quote and the backslash, which is enough for paths whose components follow
    // kNameRule, as those hold no control characters.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// `key = "value"` with the value escaped for an HCL quoted string.
std::string hclAttribute(std::string_view key, std::string_view value) {
    // Keys are padded to 11 characters, the length of change_mode and destination, so that the
    // equals signs line up.
    return fmt::format("        {:<11} = \"{}\"\n", key, text::EscapeHCLString(value));
}

std::string renderVaultBlock(const SecretInjectionSettings& settings) {
    std::string out = "\n\n      vault {\n";
    if (!settings.nomad_role.empty()) {
        out += hclAttribute("role", settings.nomad_role);
    }
    // Role and policies are independent: either may be left out, and both are written when both
    // are set.
    if (!settings.nomad_policies.empty()) {
        out += "        policies    = [";
        for (size_t i = 0; i < settings.nomad_policies.size(); i++) {
            if (i > 0) {
                out += ", ";
            }
            out += '"';
            out += text::EscapeHCLString(settings.nomad_policies[i]);
            out += '"';
        }
        out += "]\n";
    }
    out += hclAttribute("change_mode", "restart");
    out += "      }";
    return out;
}

std::string renderTemplateBlock(const SecretInjectionSettings& settings, std::string_view server_id,
                                const SecretStatus& secret) {
    const bool env = secret.method == kSecretMethodEnv;
    // consul-template's own text; every outside part of it was validated and is quoted again.
    std::string data = "{{ with secret ";
    // With engine path secret, prefix trevask/servers, server weather and secret api_key, the
    // quoted path is "secret/data/trevask/servers/weather/api_key".
    data += goStringLiteral(SecretDataPath(settings, server_id, secret.name));
    data += " }}";
    if (env) {
        // toJSON gives a double-quoted, escaped value, which Nomad's env-file parser reads back
        // exactly, newlines and quotes included.
        data += secret.target;
        // A KV version 2 read nests the stored fields in an inner data object, hence .Data.data
        // before the field value. The line break ends the KEY=value line.
        data += "={{ .Data.data.value | toJSON }}\n";
    } else if (secret.format == kSecretFormatJSON) {
        data += "{{ .Data.data.value | toJSON }}";
    } else {
        data += "{{ .Data.data.value }}";
    }
    data += "{{ end }}";

    std::string out = "\n\n      template {\n";
    // The template text is escaped a second time here, now for HCL: the quotes around the Vault
    // path become \" in the job, and parsing the job restores them before the action is evaluated.
    out += hclAttribute("data", data);
    // For an env secret, target is the variable's name and not a path, so the destination has to
    // be derived from the secret's name.
    out += hclAttribute("destination", env ? envFilePath(secret.name) : secret.target);
    if (env) {
        out += "        env         = true\n";
    }
    // A running process does not see a changed environment variable, so Nomad restarts the task
    // when a new render differs.
    out += hclAttribute("change_mode", "restart");
    out += "      }";
    return out;
}

}  // namespace

Status ValidateSecretInjectionSettings(const SecretInjectionSettings& settings) {
    if (!vault::IsComponentPath(settings.engine_path)) {
        return Errorf("invalid vault secret engine path {}: each part {}",
                      shownText(settings.engine_path), kNameRule);
    }
    if (!vault::IsComponentPath(settings.prefix)) {
        return Errorf("invalid vault secrets prefix {}: each part {}", shownText(settings.prefix),
                      kNameRule);
    }
    if (settings.nomad_role.empty() && settings.nomad_policies.empty()) {
        return Error::New("vault secret injection needs a Nomad role or Nomad policies");
    }
    // An empty policy is refused even when a role is set, because renderVaultBlock writes the list
    // with every entry as it stands.
    for (const std::string& policy : settings.nomad_policies) {
        if (policy.empty()) {
            return Error::New("vault secret injection has an empty Nomad policy");
        }
    }
    return Ok();
}

// A single component holds no slash and is not "..", so the paths built from it stay below this
// server's own part of the prefix.
Status ValidateServerID(std::string_view server_id) {
    if (!vault::IsPathComponent(server_id)) {
        return Errorf("invalid server id {}: it {}", shownText(server_id), kNameRule);
    }
    return Ok();
}

// Each entry is checked against the ones before it, so of two clashing secrets the later is
// reported. env_name is checked for env secrets and format for file secrets; on other methods they
// are ignored.
Status ValidateSecretTemplate(const vault::SecretTemplate& secret_template) {
    std::set<std::string, std::less<>> names;
    std::set<std::string, std::less<>> env_names;
    // Every file a template block writes, so that no two secrets share one.
    std::set<std::string, std::less<>> destinations;
    for (size_t i = 0; i < secret_template.Secrets.size(); i++) {
        const vault::SecretSpec& secret = secret_template.Secrets[i];
        const vault::SecretInjection& injection = secret.Injection;
        if (!vault::IsPathComponent(secret.Name)) {
            return entryError(i, secret.Name, fmt::format("name {}", kNameRule));
        }
        // Names must be unique across all methods, including those not rendered, since the name
        // alone selects a secret under the server's path.
        if (!names.insert(secret.Name).second) {
            return entryError(i, secret.Name, "name is used by an earlier secret");
        }
        if (!isKnownMethod(injection.Method)) {
            return entryError(i, secret.Name,
                              fmt::format("injection method {} is not one of env, file, header, "
                                          "query",
                                          shownText(injection.Method)));
        }
        if (injection.Method == kSecretMethodEnv) {
            if (!isEnvName(injection.EnvName)) {
                // The doubled braces print as {0,127}: one leading character and up to 127 more
                // make the 128 of kMaxEnvName.
                return entryError(i, secret.Name,
                                  fmt::format("env_name {} must match [A-Z_][A-Z0-9_]{{0,127}}",
                                              shownText(injection.EnvName)));
            }
            if (!env_names.insert(injection.EnvName).second) {
                return entryError(i, secret.Name, "env_name is used by an earlier secret");
            }
            // Unique names can still clash here: an env secret called a writes secrets/a.env,
            // which is also the path of a file secret called a.env. Whichever comes second is
            // refused, by this check or by the one for files below.
            if (!destinations.insert(envFilePath(secret.Name)).second) {
                return entryError(i, secret.Name, "its env file is another secret's file");
            }
        }
        if (injection.Method == kSecretMethodFile) {
            const std::string& format = injection.Format;
            if (!format.empty() && format != kSecretFormatRaw && format != kSecretFormatJSON) {
                return entryError(i, secret.Name,
                                  fmt::format("format {} is not one of raw, json (empty: raw)",
                                              shownText(format)));
            }
            if (!destinations.insert(SecretFilePath(secret.Name)).second) {
                return entryError(i, secret.Name, "its file is another secret's env file");
            }
        }
    }
    return Ok();
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
void to_json(nlohmann::ordered_json& out, const SecretStatus& in) {
    out = nlohmann::ordered_json::object();
    out["name"] = in.name;
    out["method"] = in.method;
    out["target"] = in.target;
    out["found"] = in.found;
}

// A missing secret stays in plan.secrets with found false and is also named in one of the missing
// lists. Refusing a launch over missing_required is left to the caller; nothing fails here.
SecretPlan PlanSecrets(const vault::SecretTemplate& secret_template,
                       const std::vector<std::string>& listed) {
    SecretPlan plan;
    for (const vault::SecretSpec& secret : secret_template.Secrets) {
        const std::string& method = secret.Injection.Method;
        if (!rendersIntoJob(method)) {
            plan.skipped.push_back(secret.Name);
            continue;
        }
        // Set before the lookup, so a template whose only env secret is absent from Vault still
        // counts as needing blocks.
        plan.needs_blocks = true;
        const bool env = method == kSecretMethodEnv;
        // A file secret with an empty format is stored as raw. An env secret stores no format,
        // since its value is written through toJSON in any case.
        SecretStatus status{
            .name = secret.Name,
            .method = method,
            .target = env ? secret.Injection.EnvName : SecretFilePath(secret.Name),
            .found = std::find(listed.begin(), listed.end(), secret.Name) != listed.end(),
            .format =
                env ? std::string()
                    : std::string(secret.Injection.Format == kSecretFormatJSON ? kSecretFormatJSON
                                                                               : kSecretFormatRaw),
        };
        // The conditional yields a reference to one of the two lists, so push_back changes the
        // plan itself.
        if (!status.found) {
            (secret.Required ? plan.missing_required : plan.missing_optional)
                .push_back(secret.Name);
        }
        plan.secrets.push_back(std::move(status));
    }
    return plan;
}

std::string MissingRequiredMessage(const SecretPlan& plan) {
    if (plan.missing_required.empty()) {
        return "";
    }
    return fmt::format("missing required secrets: {}", fmt::join(plan.missing_required, ", "));
}

std::string SecretFilePath(std::string_view name) {
    std::string path = "secrets/";
    path += name;
    return path;
}

std::string SecretDataPath(const SecretInjectionSettings& settings, std::string_view server_id,
                           std::string_view name) {
    return fmt::format("{}/data/{}/{}/{}", settings.engine_path, settings.prefix, server_id, name);
}

// Prefix trevask/servers and server weather give trevask/servers/weather, without the engine path
// and data segment that SecretDataPath puts in front.
std::string SecretListPath(const SecretInjectionSettings& settings, std::string_view server_id) {
    return fmt::format("{}/{}", settings.prefix, server_id);
}

std::string RenderSecretBlocks(const SecretInjectionSettings& settings, std::string_view server_id,
                               const SecretPlan& plan) {
    // The template blocks are rendered first, because the vault block is wanted only if at least
    // one secret was found.
    std::string templates;
    for (const SecretStatus& secret : plan.secrets) {
        if (!secret.found) {
            continue;  // Nomad would block the task on a secret Vault lacks
        }
        templates += renderTemplateBlock(settings, server_id, secret);
    }
    if (templates.empty()) {
        return "";
    }
    return renderVaultBlock(settings) + templates;
}

// Walks from action to action instead of searching for the bare name, so that plain text and
// comments cannot match. The placeholder must fill its action: {{- .SecretBlocks -}} counts, {{ if
// .SecretBlocks }} does not. An unclosed comment or action ends the scan with false.
bool TemplateHasSecretBlocks(std::string_view job_template) {
    size_t at = 0;
    while ((at = job_template.find("{{", at)) != std::string_view::npos) {
        size_t inner = at + 2;
        if (inner < job_template.size() && job_template[inner] == '-') {
            inner++;
        }
        while (inner < job_template.size() &&
               (job_template[inner] == ' ' || job_template[inner] == '\t' ||
                job_template[inner] == '\n')) {
            inner++;
        }
        if (job_template.substr(inner).starts_with("/*")) {
            // A comment runs to "*/" and may hold "}}" and placeholders of its own.
            size_t end = job_template.find("*/", inner + 2);
            if (end == std::string_view::npos) {
                return false;
            }
            // Resumes right after the comment's end; the closing braces left over are passed by
            // the next search for "{{".
            at = end + 2;
            continue;
        }
        size_t close = job_template.find("}}", inner);
        if (close == std::string_view::npos) {
            return false;
        }
        std::string_view action = job_template.substr(inner, close - inner);
        // For {{- .SecretBlocks -}} the action is still ".SecretBlocks -" here; dropping the dash
        // leaves a trailing space for the loop below.
        if (action.ends_with('-')) {
            action.remove_suffix(1);
        }
        while (!action.empty() &&
               (action.back() == ' ' || action.back() == '\t' || action.back() == '\n')) {
            action.remove_suffix(1);
        }
        if (action == ".SecretBlocks") {
            return true;
        }
        at = close + 2;
    }
    return false;
}

// Copies the values without checking them. An empty secrets prefix makes Enabled() false;
// otherwise ValidateSecretInjectionSettings has to pass before anything is rendered.
SecretInjectionSettings SecretInjectionFromConfig(const Config& config) {
    return {.engine_path = config.Vault.SecretEngine.Path,
            .prefix = config.Secrets.SecretsPrefix,
            .nomad_role = config.Secrets.NomadRole,
            .nomad_policies = config.Secrets.NomadPolicies};
}

}  // namespace trevask::execution::service
