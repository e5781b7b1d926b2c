/*
 * Runs HCL text through the parser, the conversion to Nomad's job JSON and the registration
 * checks. One realistic job file feeds both the full conversion test and the validation test,
 * which breaks a converted copy on purpose. The refusal tests are tables of short inputs, each
 * paired with a fragment the error text must contain. Successful results are asserted before they
 * are read, because the value exists only on success and the error only on failure.
 */
#include "tests/sim/hcl.hpp"

#include <gtest/gtest.h>

#include "tests/sim/job_file.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;

// The job file operators write for the docker driver.
constexpr std::string_view kJobFile = R"hcl(
# An MCP server.
job "mcp-trevask-weather-k3x7qv2a" {
  datacenters = ["dc1"]
  type        = "service"

  group "server" {
    network {
      port "http" {}
      port "admin" { static = 9000 }
    }

    task "server" {
      driver = "docker"
      config {
        image              = "ghcr.io/acme/weather:1.2.3"
        ports              = ["http"]
        image_pull_timeout = "5m"
      }
      env {
        PORT = "${NOMAD_PORT_http}"
      }
      resources {
        cpu    = 100
        memory = 128
      }
      service {
        name = "mcp-weather"
        port = "http"
        tags = ["trevask-mcp-server"]
        meta {
          server_name = "weather"
          groups      = "eng,ops"
        }
        check {
          type     = "http"
          path     = "/health"
          interval = "10s"
          timeout  = "2s"
        }
      }
    }
  }
}
)hcl";

// The file sets neither a region nor a count, so "global" and 1 below can come only from the
// defaults filled in by canonicalizing.
TEST(JobFromHCL, ConvertsAJobFileToNomadsJSON) {
    auto job = JobFromHCL(kJobFile, /*canonicalize=*/true);
    ASSERT_TRUE(job) << job.error().Text();
    EXPECT_EQ((*job)["ID"], "mcp-trevask-weather-k3x7qv2a");
    EXPECT_EQ((*job)["Name"], "mcp-trevask-weather-k3x7qv2a");
    EXPECT_EQ((*job)["Region"], "global");
    EXPECT_EQ((*job)["Datacenters"], json::array({"dc1"}));

    const json& group = (*job)["TaskGroups"][0];
    EXPECT_EQ(group["Name"], "server");
    EXPECT_EQ(group["Count"], 1);
    // A port block without "static" lands in DynamicPorts with value 0, while "admin", which sets
    // 9000, goes to ReservedPorts.
    EXPECT_EQ(group["Networks"][0]["DynamicPorts"],
              json::parse(R"([{"Label":"http","Value":0,"To":0,"HostNetwork":"default"}])"));
    EXPECT_EQ(group["Networks"][0]["ReservedPorts"][0]["Value"], 9000);

    const json& task = group["Tasks"][0];
    EXPECT_EQ(task["Driver"], "docker");
    EXPECT_EQ(task["Config"]["image"], "ghcr.io/acme/weather:1.2.3");
    EXPECT_EQ(task["Config"]["ports"], json::array({"http"}));
    EXPECT_EQ(task["Env"]["PORT"], "${NOMAD_PORT_http}");
    EXPECT_EQ(task["Resources"]["CPU"], 100);
    EXPECT_EQ(task["Resources"]["MemoryMB"], 128);
    // No restart block is written at either level, so this compares two defaulted policies: the
    // task must end up with the same one as its group.
    EXPECT_EQ(task["RestartPolicy"], group["RestartPolicy"]);

    const json& service = task["Services"][0];
    EXPECT_EQ(service["Name"], "mcp-weather");
    EXPECT_EQ(service["PortLabel"], "http");
    EXPECT_EQ(service["Tags"], json::array({"trevask-mcp-server"}));
    EXPECT_EQ(service["Meta"], json({{"server_name", "weather"}, {"groups", "eng,ops"}}));
    EXPECT_EQ(service["Checks"][0]["Path"], "/health");
    // Durations become integer nanoseconds: "10s" is 10 * 1,000,000,000.
    EXPECT_EQ(service["Checks"][0]["Interval"], 10'000'000'000);
    EXPECT_TRUE(ValidateJob(*job).empty());
}

// The raw literal hands the backslashes to the parser untouched, so its own escape handling is
// tested and not that of C++.
TEST(HCLParse, StringsAndValues) {
    auto body = hcl::Parse(R"hcl(
a = "quote \" backslash \\ newline \n tab \t e \u00e9"
b = "literal $${x} and %%{y}, runtime ${NOMAD_ALLOC_ID}"
c = [1, -2.5, true, null, "x",]
d = { k = "v", "q" : 2 }
)hcl");
    ASSERT_TRUE(body) << body.error().Text();
    const auto& attrs = body->attributes;
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[0].value, "quote \" backslash \\ newline \n tab \t e \xC3\xA9");
    EXPECT_EQ(attrs[1].value, "literal ${x} and %{y}, runtime ${NOMAD_ALLOC_ID}");
    // The list in the input ends with a comma, which must not add an element.
    EXPECT_EQ(attrs[2].value, json::parse(R"([1, -2.5, true, null, "x"])"));
    // Object items may use "=" or ":" and bare or quoted keys; both forms give plain string keys.
    EXPECT_EQ(attrs[3].value, json::parse(R"({"k": "v", "q": 2})"));
}

TEST(HCLParse, RefusesWhatItCannotRepresent) {
    const struct {
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"a = <<EOF\nx\nEOF\n", "input.hcl:1,5: Unsupported heredoc"},
        {"a = \"%{ if true }x%{ endif }\"\n", "Unsupported template directive"},
        {"a = b\n", "input.hcl:1,5: Variables not allowed"},
        {"a = upper(\"x\")\n", "Function calls not allowed"},
        {"a = \"open\n", "Unterminated template string"},
        {"a = \"\\q\"\n", "Invalid escape sequence"},
        {"a = 1 + 2\n", "Unsupported expression"},
        {"a = 1\na = 2\n", "input.hcl:2,1: Attribute redefined"},
        {"job \"x\" {\n", "Unclosed configuration block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto body = hcl::Parse(c.text);
        // Must be fatal, since error() is read next. A failure here also ends the test before the
        // remaining cases run.
        ASSERT_FALSE(body);
        EXPECT_NE(body.error().Text().find(c.want), std::string::npos) << body.error().Text();
    }
}

TEST(JobFromHCL, RefusesWhatNomadRefuses) {
    const struct {
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"job \"x\" {\n  colour = \"red\"\n}\n",
         "input.hcl:2,3: Unsupported argument; An argument named \"colour\" is not expected here."},
        {"job \"x\" {\n  group \"g\" {\n    widget {}\n  }\n}\n",
         "Unsupported block type; Blocks of type \"widget\" are not expected here."},
        {"job {\n}\n", "Missing name for job"},
        {"variable \"x\" {}\n", "Blocks of type \"variable\" are not expected here."},
        {"job \"x\" {\n  priority = \"high\"\n}\n",
         "Inappropriate value for attribute "
         "\"priority\": number required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto job = JobFromHCL(c.text, true);
        ASSERT_FALSE(job);
        EXPECT_NE(job.error().Text().find(c.want), std::string::npos) << job.error().Text();
    }
}

TEST(ValidateJob, ChecksWhatNomadChecksAtRegistration) {
    auto job = JobFromHCL(kJobFile, true);
    ASSERT_TRUE(job);
    // A reference into the job, so the edits below change what ValidateJob sees.
    json& service = (*job)["TaskGroups"][0]["Tasks"][0]["Services"][0];
    // 4 + 60 = 64 characters, one more than the 63 an RFC 1123 label allows.
    service["Name"] = "mcp-" + std::string(60, 'a');
    // The group's network declares only "http" and "admin".
    service["PortLabel"] = "grpc";
    (*job)["ID"] = "has space";
    auto errs = ValidateJob(*job);
    // All three faults must be reported in one pass, and the count must hold before the entries
    // are indexed.
    ASSERT_EQ(errs.size(), 3u);
    EXPECT_EQ(errs[0], "Job ID contains a space");
    EXPECT_NE(errs[1].find("Service name must be valid per RFC 1123"), std::string::npos);
    EXPECT_EQ(errs[2], "port label \"grpc\" referenced by services mcp-" + std::string(60, 'a') +
                           " does not exist");
}

}  // namespace
}  // namespace trevask::sim
