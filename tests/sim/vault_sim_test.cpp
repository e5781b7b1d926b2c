/*
 * Checks the simulated Vault, the template and env file functions, and the way a Nomad job uses
 * them together. The first tests send requests to a VaultSim or call the text functions with a
 * small reader of their own. The NomadVaultTest cases submit a job with three templates to a
 * NomadSim that is given a VaultSim, then compare the allocation's state with what the secrets
 * allow and look at the requests the Vault recorded. Each test builds its own simulators, so
 * stored secrets and recorded requests do not carry over.
 */
#include "tests/sim/vault_sim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/sim/nomad_sim.hpp"
#include "tests/sim/sim_test_client.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;

// A request carrying a Vault token.
Fetched fetchAs(const std::string& url, const std::string& token, const std::string& method) {
    http::Headers headers;
    headers.Set("X-Vault-Token", token);
    return Fetch(url, method, std::move(headers));
}

TEST(VaultSimTest, ServesKVSecretsToTheFullTokenAndNamesToTheListToken) {
    VaultSim vault({.token = "nomad", .list_token = "service"});
    // The three secrets cover what a listing of s-1 must sort out: a direct name, a deeper one
    // that shrinks to a folder, and one in s-2 that must not appear.
    vault.Put("secret/trevask/servers/s-1/api_key", {{"value", "k1"}});
    vault.Put("secret/trevask/servers/s-1/nested/cert", {{"value", "c"}});
    vault.Put("secret/trevask/servers/s-2/api_key", {{"value", "other"}});
    const std::string base = vault.URL() + "/v1/secret/";

    Fetched read = fetchAs(base + "data/trevask/servers/s-1/api_key", "nomad", "GET");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.doc["data"]["data"], (json{{"value", "k1"}}));
    // The one Put above made version 1; reading does not change it.
    EXPECT_EQ(read.doc["data"]["metadata"]["version"], 1);

    Fetched listed = fetchAs(base + "metadata/trevask/servers/s-1?list=true", "service", "GET");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.doc["data"]["keys"], (json{"api_key", "nested/"}));
    // The list token gets names only, so the stored value must not occur anywhere in the answer.
    EXPECT_EQ(listed.body.find("k1"), std::string::npos);

    struct Case {
        std::string what, path, token;
        int status;
    };
    // The 403 rows fail on the token before the secret is looked up; the 404 rows have a
    // sufficient token and find nothing.
    for (const Case& c : std::vector<Case>{
             {"list token reads a value", "data/trevask/servers/s-1/api_key", "service", 403},
             {"no token", "data/trevask/servers/s-1/api_key", "", 403},
             {"wrong token", "metadata/trevask/servers/s-1?list=true", "guess", 403},
             {"absent secret", "data/trevask/servers/s-1/nope", "nomad", 404},
             {"empty folder", "metadata/trevask/servers/s-9?list=true", "service", 404},
         }) {
        SCOPED_TRACE(c.what);
        Fetched got = fetchAs(base + c.path, c.token, "GET");
        EXPECT_EQ(got.status, c.status);
        // The 404 answers carry an empty error list, so only the refusals are compared with this
        // body.
        if (c.status == 403) {
            EXPECT_EQ(got.doc, (json{{"errors", {"permission denied"}}}));
        }
    }

    EXPECT_TRUE(vault.Delete("secret/trevask/servers/s-1/api_key"));
    EXPECT_EQ(fetchAs(base + "data/trevask/servers/s-1/api_key", "nomad", "GET").status, 404);
    ASSERT_FALSE(vault.Requests().empty());
    // Put and Delete change the map directly and are not recorded, so the first entry is the first
    // HTTP read, with its target as sent.
    EXPECT_EQ(vault.Requests().front().target, "/v1/secret/data/trevask/servers/s-1/api_key");
}

TEST(VaultSimTest, AnOutageSealsEveryAnswer) {
    // Built with the default options, whose full token is "root-token"; the reads below depend on
    // it.
    VaultSim vault;
    vault.Put("secret/a/b", {{"value", "v"}});
    EXPECT_EQ(Fetch(vault.URL() + "/v1/sys/health").doc["sealed"], false);
    vault.SetOutage(true);
    EXPECT_EQ(Fetch(vault.URL() + "/v1/sys/health").status, 503);
    // The caller chooses the status of a sealed Vault, while an ordinary read still gets 503 in
    // the next check.
    EXPECT_EQ(Fetch(vault.URL() + "/v1/sys/health?sealedcode=299").status, 299);
    EXPECT_EQ(fetchAs(vault.URL() + "/v1/secret/data/a/b", "root-token", "GET").status, 503);
    // The 503 comes back as an error. An absent secret would instead be a successful result
    // holding nullopt, which is why the later check tests both read and *read.
    EXPECT_FALSE(vault.ReadSecret("root-token", "secret/data/a/b"));
    vault.SetOutage(false);
    auto read = vault.ReadSecret("root-token", "secret/data/a/b");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, (json{{"value", "v"}}));
}

TEST(SecretTemplateTest, RendersTheSecretSubsetAndRefusesTheRest) {
    // The value holds what could upset a later step: a newline, quotes, a ${x} and a {{y}} that
    // would fail as an unsupported action if the output were scanned again.
    const json fields = {{"value", "line\n\"q\" ${x} {{y}}"}};
    // Knows a single path and reports any other as absent, not as an error.
    SecretReader read = [&](const std::string& path) -> Result<std::optional<json>> {
        if (path == "secret/data/p/k") {
            return std::optional<json>(fields);
        }
        return std::optional<json>();
    };
    // toJSON writes the newline in the value as an escape, so KEY stays on one line and
    // ParseEnvFile can restore the exact text.
    auto env = RenderSecretTemplate(
        R"({{ with secret "secret/data/p/k" }}KEY={{ .Data.data.value | toJSON }}
{{ end }})",
        read);
    ASSERT_TRUE(env) << env.error().Text();
    auto parsed = ParseEnvFile(*env);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->at("KEY"), "line\n\"q\" ${x} {{y}}");

    // Actions without inner spaces, literal text around and between them, and the bare value next
    // to the whole object as JSON.
    auto raw = RenderSecretTemplate(
        R"(a{{with secret "secret/data/p/k"}}{{.Data.data.value}}|{{ .Data.data | toJSON }}{{end}}b)",
        read);
    ASSERT_TRUE(raw);
    std::string expected = "a";
    expected += fields["value"].get<std::string>();
    expected += "|";
    expected += fields.dump();
    expected += "b";
    EXPECT_EQ(*raw, expected);

    auto missing = RenderSecretTemplate(R"({{ with secret "secret/data/p/gone" }}{{ end }})", read);
    ASSERT_FALSE(missing);
    // The payload, not the message, marks the error as a missing secret.
    ASSERT_NE(As<MissingSecret>(missing.error()), nullptr);
    EXPECT_EQ(missing.error().Text(), "Missing: vault.read(secret/data/p/gone)");

    // In order: a field outside a secret, an unknown action, braces that never close, a secret
    // without its end, a path without quotes, and an end with nothing open.
    for (std::string_view bad : {
             R"({{ .Data.data.value }})",
             R"({{ with secret "secret/data/p/k" }}{{ env "HOME" }}{{ end }})",
             R"({{ with secret "secret/data/p/k" }}{{ .Data.data.value)",
             R"({{ with secret "secret/data/p/k" }})",
             R"({{ with secret secret/data/p/k }}{{ end }})",
             R"({{ end }})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(RenderSecretTemplate(bad, read));
    }
}

TEST(SecretTemplateTest, ReadsEnvFilesAsNomadDoes) {
    auto env = ParseEnvFile("# comment\n\nA=plain value \nexport B='it''s'\nC=\"x\\ty\\u0041\"\n");
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ(*env, (std::map<std::string, std::string>{
                        {"A", "plain value"}, {"B", "it''s"}, {"C", "x\tyA"}}));
    EXPECT_FALSE(ParseEnvFile("NOEQUALS\n"));
    // An opening quote without its partner is an error; the value is not taken as bare text.
    EXPECT_FALSE(ParseEnvFile("A=\"unterminated\n"));
}

// A job whose task reads three secrets through Nomad's Vault integration.
constexpr std::string_view kSecretJob = R"hcl(
job "mcp-trevask-secrets" {
  datacenters = ["dc1"]
  group "server" {
    network {
      port "http" {}
    }
    task "server" {
      driver = "docker"
      config {
        image = "ghcr.io/acme/weather:1.2.3"
        ports = ["http"]
      }
      env {
        PORT = "${NOMAD_PORT_http}"
      }
      vault {
        role        = "mcp-servers"
        change_mode = "restart"
      }
      template {
        data        = "{{ with secret \"secret/data/srv/s-1/api_key\" }}API_KEY={{ .Data.data.value | toJSON }}\n{{ end }}"
        destination = "secrets/api_key.env"
        env         = true
        change_mode = "restart"
      }
      template {
        data        = "{{ with secret \"secret/data/srv/s-1/cert\" }}{{ .Data.data.value }}{{ end }}"
        destination = "secrets/cert"
      }
      template {
        data        = "{{ with secret \"secret/data/srv/s-1/creds\" }}{{ .Data.data.value | toJSON }}{{ end }}"
        destination = "secrets/creds"
      }
    }
  }
}
)hcl";

// Pairs a Vault with a Nomad that holds its full token. The tests store secrets first and then
// submit the job, since its templates are read when the task starts.
class NomadVaultTest : public ::testing::Test {
 protected:
    std::string firstAllocation(const std::string& job_id) {
        // The ASSERT macros work only in functions that return void, so failures are noted with
        // EXPECT and an empty ID is returned when there is no allocation.
        EXPECT_TRUE(nomad_.WaitForPlacement(job_id, std::chrono::seconds(10)));
        auto ids = nomad_.AllocationIDs(job_id);
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? "" : ids.front();
    }

    // Declared before nomad_, which gets a pointer to it: members are destroyed in reverse order,
    // so the Vault outlives its user.
    VaultSim vault_{{.token = "nomad-token"}};
    NomadSim nomad_{{.vault = &vault_, .vault_token = "nomad-token"}};
};

TEST_F(NomadVaultTest, TheTaskStartsWithTheSecretsItsTemplatesRead) {
    // Quotes, a dollar expression and a newline all have to survive the trip through template, env
    // file and environment.
    const std::string key = "k3y with \"quotes\", ${dollar} and\na newline";
    vault_.Put("secret/srv/s-1/api_key", {{"value", key}});
    vault_.Put("secret/srv/s-1/cert", {{"value", "-----BEGIN-----\nabc\n"}});
    vault_.Put("secret/srv/s-1/creds", {{"value", "p\"w"}});
    auto job = nomad_.RunJobHCL(kSecretJob);
    ASSERT_TRUE(job) << job.error().Text();
    EXPECT_EQ((*nomad_.Job(*job))["TaskGroups"][0]["Tasks"][0]["Vault"]["Role"], "mcp-servers");

    std::string alloc_id = firstAllocation(*job);
    auto alloc = nomad_.Allocation(alloc_id);
    ASSERT_EQ((*alloc)["ClientStatus"], "running") << (*alloc)["ClientDescription"];
    // The port is read from the allocation, where the job's "http" label was given its number.
    const int port = (*alloc)["AllocatedResources"]["Shared"]["Ports"][0]["Value"].get<int>();
    Fetched report = Fetch(fmt::format("http://127.0.0.1:{}/_test/environment", port));
    ASSERT_EQ(report.status, 200);
    // The report holds SHA-256 digests instead of values, so the expected texts are hashed here,
    // and the plain key must not occur in the body.
    EXPECT_EQ(report.doc["env"]["API_KEY"], SHA256Hex(key));
    EXPECT_EQ(report.doc["env"]["PORT"], SHA256Hex("${NOMAD_PORT_http}"));
    EXPECT_EQ(report.doc["files"]["secrets/cert"], SHA256Hex("-----BEGIN-----\nabc\n"));
    // This template is not an env file, so nothing decodes the JSON: the file keeps the outer
    // quotes and the backslash of "p\"w".
    EXPECT_EQ(report.doc["files"]["secrets/creds"], SHA256Hex("\"p\\\"w\""));
    EXPECT_EQ(report.body.find("k3y"), std::string::npos);

    // Nomad read the values with its own token; nobody listed or read anything else.
    std::vector<std::string> paths;
    for (const RecordedRequest& req : vault_.Requests()) {
        EXPECT_EQ(req.headers.Get("X-Vault-Token"), "nomad-token");
        paths.push_back(req.target);
    }
    // One read for each template, in the order the job file lists them.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/secret/data/srv/s-1/api_key",
                                               "/v1/secret/data/srv/s-1/cert",
                                               "/v1/secret/data/srv/s-1/creds"}));
}

TEST_F(NomadVaultTest, AMissingSecretHoldsTheAllocationPending) {
    // The creds secret is left out, so the first two templates can be rendered and the third
    // cannot.
    vault_.Put("secret/srv/s-1/api_key", {{"value", "k"}});
    vault_.Put("secret/srv/s-1/cert", {{"value", "c"}});
    auto job = nomad_.RunJobHCL(kSecretJob);
    ASSERT_TRUE(job) << job.error().Text();
    const std::string alloc_id = nomad_.AllocationIDs(*job).at(0);
    // The start was tried once its description tells why the task waits.
    std::optional<json> alloc;
    // Up to 1000 tries with 10 ms between them, about ten seconds. If the description is still
    // empty then, the checks below fail.
    for (int i = 0; i < 1000; i++) {
        alloc = nomad_.Allocation(alloc_id);
        if (!(*alloc)["ClientDescription"].get<std::string>().empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((*alloc)["ClientStatus"], "pending");
    // The text after "Template: " is the message RenderSecretTemplate gives for an absent secret,
    // with its path.
    EXPECT_EQ((*alloc)["ClientDescription"],
              "Template: Missing: vault.read(secret/data/srv/s-1/creds)");
}

TEST_F(NomadVaultTest, ATemplateWithoutAVaultBlockFailsTheAllocation) {
    std::string job_file(kSecretJob);
    // Cuts from the vault block up to the first template block. The search texts include the
    // indentation, so they have to change along with the layout of kSecretJob.
    const size_t start = job_file.find("      vault {");
    job_file.erase(start, job_file.find("      template {") - start);
    vault_.Put("secret/srv/s-1/api_key", {{"value", "k"}});
    auto job = nomad_.RunJobHCL(job_file);
    ASSERT_TRUE(job) << job.error().Text();
    auto alloc = nomad_.Allocation(firstAllocation(*job));
    EXPECT_EQ((*alloc)["ClientStatus"], "failed");
    EXPECT_NE((*alloc)["ClientDescription"].get<std::string>().find("no Vault token"),
              std::string::npos);
    // The missing token must stop the task before it asks the Vault for anything, even though the
    // first secret exists.
    EXPECT_TRUE(vault_.Requests().empty());
}

}  // namespace
}  // namespace trevask::sim
