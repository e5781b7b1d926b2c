// Renders the example job template for a set of servers with secrets and writes each job to
// <out dir>/<name>.nomad.hcl, so that HashiCorp's own HCL parser can check them:
//   render_jobs <job template> <out dir>
// Exits 1 when a job cannot be rendered.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "execution/adapters/nomad.hpp"
#include "execution/service/secret_blocks.hpp"

namespace trevask::execution::adapters {
namespace {

// Holds no "{{", so rendering finds no action in it. It is also what run searches for in the
// rendered job.
constexpr std::string_view kMarker = "@@SECRET_BLOCKS@@";

// The template with its {{.SecretBlocks}} action replaced by a literal marker (with the text a
// "{{-" trims before it), so that the rest renders as the service renders it and the blocks go
// in afterwards, as they stand.
std::string markSecretBlocks(std::string text) {
    // Looks at one action after another and replaces the first that qualifies. Without one the
    // text comes back unchanged, and run reports the missing marker.
    for (size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
        size_t close = text.find("}}", at);
        // An action that is never closed ends the search.
        if (close == std::string::npos) {
            break;
        }
        std::string action = text.substr(at + 2, close - at - 2);
        if (action.find(".SecretBlocks") == std::string::npos || action.find("/*") == 0 ||
            action.find("- /*") == 0) {
            continue;
        }
        size_t start = at;
        if (action.starts_with('-')) {
            // The cast is needed because isspace is undefined for negative char values.
            while (start > 0 && std::isspace(static_cast<unsigned char>(text[start - 1]))) {
                start--;
            }
        }
        // The length runs from start through the closing braces. In "x  {{- .SecretBlocks}}" the
        // action opens at 3 and closes at 20, and trimming moves start to 1, so 20 + 2 - 1 = 21
        // characters go and "x@@SECRET_BLOCKS@@" remains.
        text.replace(start, close + 2 - start, kMarker);
        break;
    }
    return text;
}

// One case to render. The file name must differ between cases, since a later job would overwrite
// an earlier one of the same name.
struct Job {
    std::string file;
    std::string server_name;
    std::string server_id;
    service::SecretInjectionSettings settings;
    std::vector<vault::SecretSpec> secrets;
};

// Builds a required secret; a case gives the variable name and the format only where it needs
// them.
vault::SecretSpec secret(std::string name, std::string method, std::string env_name = "",
                         std::string format = "") {
    return vault::SecretSpec{.Name = std::move(name),
                             .Required = true,
                             .Injection = {.Method = std::move(method),
                                           .Format = std::move(format),
                                           .EnvName = std::move(env_name)}};
}

std::vector<Job> jobs() {
    const service::SecretInjectionSettings role{.prefix = "trevask/servers",
                                                .nomad_role = "mcp-servers"};
    const service::SecretInjectionSettings policies{
        .engine_path = "kv", .prefix = "platform/mcp", .nomad_policies = {"mcp-read", "audit"}};
    // The role settings with a policy added, for the case that uses a role and policies together.
    service::SecretInjectionSettings both = role;
    both.nomad_policies = {"mcp-read"};
    return {
        {"no-secrets", "weather", "srv-0", role, {}},
        {"env-file-json-role",
         "weather",
         "srv-1",
         role,
         {secret("api_key", "env", "API_KEY"), secret("tls.cert", "file", "", "raw"),
          secret("creds", "file", "", "json"), secret("proxy_key", "header")}},
        {"policies", "weather", "srv-2", policies, {secret("token", "env", "TOKEN")}},
        {"role-and-policies",
         "weather",
         "srv-3",
         both,
         {secret("a", "env", "A_1"), secret("b", "file")}},
        // Outside text that is valid yet hostile reaches the job through the usual escaping.
        {"hostile-values",
         "we\"ath${er} {{.Image}} %{x}\nend\\",
         "srv_4.x-y",
         role,
         {secret("k.-_", "env", "_K9"), secret("..k", "file", "", "json")}},
    };
}

// Renders every case even after one fails, so that a single run reports all failures, and returns
// 1 if there was any.
int run(const std::string& template_path, const std::filesystem::path& out_dir) {
    std::ifstream in(template_path);
    if (!in) {
        std::cerr << "cannot read " << template_path << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The placeholder is marked before rendering, and the one configuration serves all cases.
    Nomad config{.Datacenter = "dc1",
                 .ImagePullTimeout = "5m",
                 .CPU = 100,
                 .Memory = 256,
                 .JobTemplate = markSecretBlocks(text.str())};
    std::filesystem::create_directories(out_dir);
    int failures = 0;
    for (const Job& job : jobs()) {
        vault::SecretTemplate secrets{.ServerID = job.server_id, .Secrets = job.secrets};
        // The checks run in order and stop at the first failure, whose error is the one printed. A
        // case that fails them is not rendered.
        Status valid = service::ValidateServerID(job.server_id);
        if (valid) {
            valid = service::ValidateSecretTemplate(secrets);
        }
        if (valid) {
            valid = service::ValidateSecretInjectionSettings(job.settings);
        }
        if (!valid) {
            std::cerr << job.file << ": " << valid.error().Text() << "\n";
            failures++;
            continue;
        }
        // The plan is given a list of names beside the template; here it holds every secret of the
        // case.
        std::vector<std::string> listed;
        for (const vault::SecretSpec& secret : job.secrets) {
            listed.push_back(secret.Name);
        }
        // The group names carry a quote and a "${" sequence, so every case also puts such text
        // through the rendering.
        model::MCPInstance instance{.ID = "a1b2c3d4",
                                    .ServerID = job.server_id,
                                    .ServerName = job.server_name,
                                    .Config = {{"identifier", "ghcr.io/acme/weather:1.2.3"}},
                                    .Groups = std::vector<std::string>{"team\"a", "${b}"}};
        auto rendered = renderJobTemplate(instance, config);
        if (!rendered) {
            std::cerr << job.file << ": " << rendered.error().Text() << "\n";
            failures++;
            continue;
        }
        std::string hcl = *rendered;
        size_t marker = hcl.find(kMarker);
        if (marker == std::string::npos) {
            std::cerr << job.file << ": the template has no {{.SecretBlocks}} placeholder\n";
            failures++;
            continue;
        }
        // Done after rendering, so any braces within the blocks are not taken for template
        // actions.
        hcl.replace(marker, kMarker.size(),
                    service::RenderSecretBlocks(job.settings, job.server_id,
                                                service::PlanSecrets(secrets, listed)));
        // The temporary stream is flushed and closed at the end of this statement.
        std::ofstream(out_dir / (job.file + ".nomad.hcl")) << hcl;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace trevask::execution::adapters

int main(int argc, char** argv) {
    // The program name counts as one argument. Wrong usage exits with 2, apart from the 1 of a
    // failed run.
    if (argc != 3) {
        std::cerr << "usage: render_jobs <job template> <out dir>\n";
        return 2;
    }
    return trevask::execution::adapters::run(argv[1], argv[2]);
}
