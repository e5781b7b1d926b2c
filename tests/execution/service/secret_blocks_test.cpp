/*
 * Checks how a server's secret template becomes text for its Nomad job: entries, server ID and
 * settings are validated, the entries are planned against the names found in Vault, and the plan
 * is rendered as vault and template blocks. PlanSecrets yields the plan that RenderSecretBlocks
 * takes, so the rendering tests build one from a template and a hand-written list of found names.
 * Most tests compare message or block text. The last one runs the rendered text in a simulated
 * Nomad backed by a simulated Vault and compares hashes of what the task received.
 */
#include "execution/service/secret_blocks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/client.hpp"
#include "tests/sim/nomad_sim.hpp"
#include "tests/sim/vault_sim.hpp"

namespace trevask::execution::service {
namespace {

// With only a name and a method, the entry is optional and has no env name or format, so a case
// spells out just the field it is about.
vault::SecretSpec secret(std::string name, std::string method, std::string env_name = "",
                         std::string format = "", bool required = false) {
    return vault::SecretSpec{.Name = std::move(name),
                             .Required = required,
                             .Injection = {.Method = std::move(method),
                                           .Format = std::move(format),
                                           .EnvName = std::move(env_name)}};
}

vault::SecretTemplate templateOf(std::vector<vault::SecretSpec> secrets) {
    return vault::SecretTemplate{.ServerID = "s-1", .Secrets = std::move(secrets)};
}

// engine_path keeps its default, which the expected paths below show as the leading "secret" in
// secret/data/trevask/servers/s-1/api_key.
SecretInjectionSettings settings() {
    return SecretInjectionSettings{.prefix = "trevask/servers", .nomad_role = "mcp-servers"};
}

// Each case must fail with an error that names both the entry, by its zero-based index, and the
// rule it broke. The cases with two entries expect index 1, so an error that blamed the first
// entry regardless would not pass.
TEST(ValidateSecretTemplateTest, RefusesHostileEntriesNamingTheEntryAndTheRule) {
    // One character over the limit of 128; the accepting test below uses exactly 128.
    const std::string long_name(129, 'a');
    const std::string long_env(129, 'A');
    struct Case {
        std::string what;
        std::vector<vault::SecretSpec> secrets;
        std::string error_part;  // besides "secrets[<index>]"
        size_t index;
    };
    // Methods and formats match by exact case, so "ENV" and "JSON" are refused. The duplicate rule
    // spans methods: a file and an env secret may not share the name k. The last case guards the
    // destinations: an env secret k is written to secrets/k.env, which is also where a file secret
    // named k.env would go.
    const std::vector<Case> cases = {
        {"quote in name", {secret("a\"b", "env", "A")}, "name must be 1 to 128", 0},
        {"interpolation in name", {secret("${x}", "file")}, "name must be", 0},
        {"action in name", {secret("{{x}}", "file")}, "name must be", 0},
        {"newline in name", {secret("a\nb", "file")}, "name must be", 0},
        {"slash in name", {secret("a/b", "file")}, "name must be", 0},
        {"dot", {secret(".", "file")}, "name must be", 0},
        {"dot dot", {secret("ok", "file"), secret("..", "file")}, "name must be", 1},
        {"empty name", {secret("", "header")}, "name must be", 0},
        {"too long name", {secret(long_name, "file")}, "name must be", 0},
        {"duplicate name", {secret("k", "file"), secret("k", "env", "K")}, "earlier secret", 1},
        {"unknown method", {secret("k", "exec")}, "injection method \"exec\"", 0},
        {"method case", {secret("k", "ENV", "K")}, "injection method", 0},
        {"lower-case env", {secret("k", "env", "api_key")}, "env_name \"api_key\" must match", 0},
        {"missing env", {secret("k", "env")}, "env_name", 0},
        {"leading digit env", {secret("k", "env", "1KEY")}, "env_name", 0},
        {"newline env", {secret("k", "env", "A\nB=c")}, "env_name", 0},
        {"interpolation env", {secret("k", "env", "${A}")}, "env_name", 0},
        {"too long env", {secret("k", "env", long_env)}, "env_name", 0},
        {"duplicate env", {secret("a", "env", "K"), secret("b", "env", "K")}, "env_name is", 1},
        {"unknown format", {secret("k", "file", "", "yaml")}, "format \"yaml\"", 0},
        {"format case", {secret("k", "file", "", "JSON")}, "format", 0},
        {"format injection", {secret("k", "file", "", "raw\" }}")}, "format", 0},
        {"file clashes with env file",
         {secret("k", "env", "K"), secret("k.env", "file")},
         "another secret's env file",
         1},
    };
    // A wrongly accepted case ends the whole loop, because status.error() is only read once the
    // ASSERT has shown there is an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status status = ValidateSecretTemplate(templateOf(c.secrets));
        ASSERT_FALSE(status);
        const std::string& text = status.error().Text();
        EXPECT_NE(text.find("secrets[" + std::to_string(c.index) + "]"), std::string::npos) << text;
        EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << "an error is one line: " << text;
    }
}

// Holds the upper limits from the accepted side: a name of 128 characters and an env name of one
// underscore plus 127 letters, also 128. The name A.b_c-9 shows that dots, underscores, hyphens
// and digits are allowed inside a name.
TEST(ValidateSecretTemplateTest, AcceptsEveryKnownFormOfEntry) {
    EXPECT_TRUE(ValidateSecretTemplate(templateOf({
        secret(std::string(128, 'n'), "file"),
        secret("A.b_c-9", "env", std::string("_") + std::string(127, 'Z')),
        secret("raw", "file", "", "raw"),
        secret("json", "file", "", "json"),
        // The proxy's and the uninjected ones carry no env name or format to check.
        secret("h", "header", "", "Bearer {{x}}"),
        secret("q", "query"),
        secret("none", ""),
    })));
    // A template without entries is valid, so a server that needs no secrets passes the same
    // check.
    EXPECT_TRUE(ValidateSecretTemplate(templateOf({})));
}

// The server ID becomes one segment of the Vault path, as s-1 does in trevask/servers/s-1, so a
// slash or a dot-dot in it would lead to another server's secrets.
TEST(ValidateSecretTemplateTest, ServerIDsFollowTheNameRule) {
    EXPECT_TRUE(ValidateServerID("0b6f2c3e-7f6a-4b1e-9f3e-6c1d2a3b4c5d"));
    for (std::string_view bad : {"", ".", "..", "a/b", "a\"b", "${x}", "a b", "x\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ValidateServerID(bad));
    }
    EXPECT_FALSE(ValidateServerID(std::string(129, 'a')));
}

// Valid settings need a well-formed prefix and at least one way to get Vault access: a role or a
// list of policies.
TEST(SecretInjectionSettingsTest, NeedsValidPathsAndARoleOrPolicies) {
    // Default settings mean injection is off, which is a different state from being invalid.
    EXPECT_FALSE(SecretInjectionSettings{}.Enabled());
    EXPECT_TRUE(ValidateSecretInjectionSettings(settings()));
    EXPECT_TRUE(
        ValidateSecretInjectionSettings({.prefix = "p", .nomad_policies = {"mcp-read", "other"}}));
    EXPECT_FALSE(ValidateSecretInjectionSettings({.prefix = "p"}));
    // A list holding one empty policy name does not count as having policies.
    EXPECT_FALSE(ValidateSecretInjectionSettings({.prefix = "p", .nomad_policies = {""}}));
    // The doubled slash makes an empty path segment; the next check refuses a dot-dot segment in
    // the same place.
    EXPECT_FALSE(ValidateSecretInjectionSettings({.prefix = "a//b", .nomad_role = "r"}));
    EXPECT_FALSE(ValidateSecretInjectionSettings({.prefix = "a/../b", .nomad_role = "r"}));
    EXPECT_FALSE(ValidateSecretInjectionSettings(
        {.engine_path = "secret\"", .prefix = "p", .nomad_role = "r"}));
}

// Env and file entries go into the plan whether found or not, and the missing ones are also listed
// by name. Entries with another method or none are skipped.
TEST(PlanSecretsTest, KeepsTheTemplatesOrderAndSortsOutWhatVaultLacks) {
    auto tmpl = templateOf({
        secret("b_required", "env", "B", "", true),
        secret("header_key", "header"),
        secret("a_required", "file", "", "", true),
        secret("optional", "file", "", "json"),
        secret("present", "env", "PRESENT", "", true),
        secret("untargeted", ""),
    });
    // header_key is in the list and still ends up skipped, so the method decides before presence
    // does. Vault marks a folder in a listing with a trailing slash, and folder/ matches no entry.
    SecretPlan plan = PlanSecrets(tmpl, {"present", "header_key", "folder/"});

    ASSERT_EQ(plan.secrets.size(), 4u);
    // ordered_json keeps the fields in the order they were added, so the comparison can be on
    // exact text. The target is the variable's name for env entries and the path below secrets/
    // for file entries.
    EXPECT_EQ(
        nlohmann::ordered_json(plan.secrets).dump(),
        R"([{"name":"b_required","method":"env","target":"B","found":false},)"
        R"({"name":"a_required","method":"file","target":"secrets/a_required","found":false},)"
        R"({"name":"optional","method":"file","target":"secrets/optional","found":false},)"
        R"({"name":"present","method":"env","target":"PRESENT","found":true}])");
    // b_required comes before a_required because the template has them that way round; sorting the
    // names would fail here and in the message below.
    EXPECT_EQ(plan.missing_required, (std::vector<std::string>{"b_required", "a_required"}));
    EXPECT_EQ(plan.missing_optional, (std::vector<std::string>{"optional"}));
    EXPECT_EQ(plan.skipped, (std::vector<std::string>{"header_key", "untargeted"}));
    EXPECT_TRUE(plan.needs_blocks);
    EXPECT_EQ(MissingRequiredMessage(plan), "missing required secrets: b_required, a_required");

    // A template with only a header secret needs nothing from the job: no blocks, nothing missing
    // and an empty rendering, even though Vault listed nothing.
    SecretPlan proxy_only = PlanSecrets(templateOf({secret("h", "header")}), {});
    EXPECT_FALSE(proxy_only.needs_blocks);
    EXPECT_EQ(MissingRequiredMessage(proxy_only), "");
    EXPECT_EQ(RenderSecretBlocks(settings(), "s-1", proxy_only), "");
}

// Compares the whole rendering, including its leading line break and indentation, since the text
// is placed directly behind a closing brace of the job's task.
TEST(RenderSecretBlocksTest, WritesAVaultBlockAndOneTemplatePerFoundSecret) {
    auto tmpl = templateOf({
        secret("api_key", "env", "API_KEY"),
        secret("cert", "file"),
        secret("creds", "file", "", "json"),
        secret("missing", "env", "MISSING"),
    });
    // "missing" is not among the found names, so it must leave no template block behind.
    SecretPlan plan = PlanSecrets(tmpl, {"api_key", "cert", "creds"});
    // An env secret becomes a file of NAME=value lines that Nomad loads because env is true.
    // toJSON quotes the value there, so a line break inside it cannot start another variable. A
    // raw file gets the value as it is, and a json file gets it as a JSON string. The data/
    // segment after the engine path is how a version 2 key-value engine addresses reads.
    EXPECT_EQ(RenderSecretBlocks(settings(), "s-1", plan),
              R"(

      vault {
        role        = "mcp-servers"
        change_mode = "restart"
      }

      template {
        data        = "{{ with secret \"secret/data/trevask/servers/s-1/api_key\" }}API_KEY={{ .Data.data.value | toJSON }}\n{{ end }}"
        destination = "secrets/api_key.env"
        env         = true
        change_mode = "restart"
      }

      template {
        data        = "{{ with secret \"secret/data/trevask/servers/s-1/cert\" }}{{ .Data.data.value }}{{ end }}"
        destination = "secrets/cert"
        change_mode = "restart"
      }

      template {
        data        = "{{ with secret \"secret/data/trevask/servers/s-1/creds\" }}{{ .Data.data.value | toJSON }}{{ end }}"
        destination = "secrets/creds"
        change_mode = "restart"
      })");
    // When no secret was found the vault block is dropped too, not only the templates.
    EXPECT_EQ(RenderSecretBlocks(settings(), "s-1", PlanSecrets(tmpl, {})), "");
}

// Role and policies are separate lines of the vault block, and each is written only if it is set.
TEST(RenderSecretBlocksTest, TakesTheRoleThePoliciesOrBoth) {
    SecretPlan plan = PlanSecrets(templateOf({secret("k", "file")}), {"k"});
    SecretInjectionSettings s{
        .engine_path = "kv", .prefix = "p", .nomad_policies = {"read-a", "read-b"}};
    std::string policies = RenderSecretBlocks(s, "id", plan);
    EXPECT_NE(policies.find("        policies    = [\"read-a\", \"read-b\"]\n"), std::string::npos)
        << policies;
    EXPECT_EQ(policies.find("role"), std::string::npos);
    // Engine path, prefix, server ID and secret name are joined in that order: kv, data, p, id, k.
    EXPECT_NE(policies.find(R"(with secret \"kv/data/p/id/k\")"), std::string::npos);

    s.nomad_role = "r";
    std::string both = RenderSecretBlocks(s, "id", plan);
    EXPECT_LT(both.find("role        = \"r\""), both.find("policies    = ["));
}

TEST(RenderSecretBlocksTest, EscapesEveryTextEvenPastValidation) {
    // Settings come from the operator and are validated at start; the server ID is checked
    // before rendering. The escaping holds without either.
    SecretInjectionSettings s{
        .prefix = "p", .nomad_role = "r\"\n}\n${x}%{y}", .nomad_policies = {"a\\\"b"}};
    // The plan itself is ordinary; only the settings and the server ID below carry characters that
    // mean something to HCL or to Go templates.
    SecretPlan plan = PlanSecrets(templateOf({secret("k", "file")}), {"k"});
    std::string out = RenderSecretBlocks(s, "x\" }}{{ .Data }}${NOMAD_TOKEN}", plan);
    // The quote and the line breaks become backslash escapes, and the openers ${ and %{ are
    // doubled to $${ and %%{, which HCL reads as plain text.
    EXPECT_NE(out.find(R"(role        = "r\"\n}\n$${x}%%{y}")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(policies    = ["a\\\"b"])"), std::string::npos) << out;
    // Go-quoted, then HCL-quoted: the quote stays inside the action's string literal.
    EXPECT_NE(out.find(R"(p/x\\\" }}{{ .Data }}$${NOMAD_TOKEN}/k\")"), std::string::npos) << out;
    // Looks at each ${ in the output and requires another $ before it. Searching on from at + 1
    // moves past the match just checked, so the loop ends.
    for (size_t at = out.find("${"); at != std::string::npos; at = out.find("${", at + 1)) {
        EXPECT_TRUE(at > 0 && out[at - 1] == '$') << "an open interpolation at " << at;
    }
}

// The check has to follow the template's own syntax. Trim markers and inner spaces still count as
// the placeholder, a longer field name does not, and a comment ends at its closing marker, so a }}
// inside it is skipped. An action or comment that is never closed gives false.
TEST(TemplateHasSecretBlocksTest, FindsThePlaceholderOutsideComments) {
    struct Case {
        std::string_view text;
        bool has;
    };
    for (const Case& c : std::vector<Case>{
             {"task {\n{{.SecretBlocks}}\n}", true},
             {"{{- .SecretBlocks -}}", true},
             {"{{  .SecretBlocks  }}", true},
             {"{{/* {{.SecretBlocks}} goes here */}}", false},
             {"{{- /* a }} in a comment */ -}} {{.SecretBlocks}}", true},
             {"{{.SecretBlocksX}}", false},
             {"{{.Secret}}", false},
             {"SecretBlocks", false},
             {"{{.SecretBlocks", false},
             {"{{/* never closed {{.SecretBlocks}}", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TemplateHasSecretBlocks(c.text), c.has);
    }
}

// The rendered blocks in a job that Nomad runs: the values reach the task, through Nomad's own
// reads, exactly as stored.
TEST(RenderSecretBlocksTest, NomadDeliversTheValuesToTheTask) {
    // Both simulators get the same token, since the simulated Nomad reads the secrets from Vault
    // itself.
    sim::VaultSim vault({.token = "nomad-token"});
    sim::NomadSim nomad({.vault = &vault, .vault_token = "nomad-token"});
    // The value mixes a quote, a line break, both HCL openers, a template action and a final
    // backslash, each of which would change or break the text if one layer of quoting were wrong.
    const std::string api_key = "k=\"1\"\n${x} {{ .Data }} %{y}\\";
    const std::string creds = "{\"user\": \"u\"}\n";
    // Stored without the data/ segment that the rendered read path contains.
    vault.Put("secret/trevask/servers/s-1/api_key", {{"value", api_key}});
    vault.Put("secret/trevask/servers/s-1/creds", {{"value", creds}});
    vault.Put("secret/trevask/servers/s-1/raw", {{"value", creds}});
    auto tmpl =
        templateOf({secret("api_key", "env", "API_KEY"), secret("creds", "file", "", "json"),
                    secret("raw", "file"), secret("absent", "env", "ABSENT")});
    const std::string blocks =
        RenderSecretBlocks(settings(), "s-1", PlanSecrets(tmpl, {"api_key", "creds", "raw"}));
    // fmt::format reads braces in the job text, so literal ones are doubled. The blocks come in as
    // an argument, and their own braces are left alone.
    auto job = nomad.RunJobHCL(fmt::format(R"hcl(
job "mcp-trevask-s-1" {{
  datacenters = ["dc1"]
  group "server" {{
    network {{
      port "http" {{}}
    }}
    task "server" {{
      driver = "docker"
      config {{
        image = "ghcr.io/acme/weather:1.2.3"
        ports = ["http"]
      }}{}
    }}
  }}
}}
)hcl",
                                           blocks));
    ASSERT_TRUE(job) << job.error().Text();
    ASSERT_TRUE(nomad.WaitForPlacement(*job, std::chrono::seconds(10)));
    auto alloc = nomad.Allocation(nomad.AllocationIDs(*job).at(0));
    ASSERT_EQ((*alloc)["ClientStatus"], "running") << (*alloc)["ClientDescription"];
    const int port = (*alloc)["AllocatedResources"]["Shared"]["Ports"][0]["Value"].get<int>();

    http::Client client;
    auto report = client.Get(Context::Background(),
                             fmt::format("http://127.0.0.1:{}/_test/environment", port));
    ASSERT_TRUE(report && report->status == 200);
    auto doc = nlohmann::json::parse(report->body);
    // Values are compared as SHA-256 hashes. Equality with the whole object also proves that
    // ABSENT, which was not found, did not become an empty variable.
    EXPECT_EQ(doc["env"], (nlohmann::json{{"API_KEY", sim::SHA256Hex(api_key)}}));
    // The json format writes the stored text as one JSON string, quotes and escapes included, so
    // the hash is taken over the dumped string and not over creds itself.
    EXPECT_EQ(doc["files"]["secrets/creds"], sim::SHA256Hex(nlohmann::json(creds).dump()));
    EXPECT_EQ(doc["files"]["secrets/raw"], sim::SHA256Hex(creds));
    EXPECT_EQ(doc["files"].size(), 3u) << doc.dump();  // with secrets/api_key.env
}

}  // namespace
}  // namespace trevask::execution::service
