/*
 * Drives the Nomad adapter against simulated Nomad and Consul servers, so launches, queries and
 * stops go through real requests without a cluster. Tests build a job manager from a config that
 * points at the simulator, call it either through its public methods or through NomadJobPeer for
 * internal steps, then compare three things: the returned value or error text, the simulator's own
 * record of jobs, allocations and requests, and the captured log. The fixture owns the simulators
 * and the log, and a few tests replace the Nomad simulator, after which config and manager must be
 * built again. Pure naming rules are checked without the fixture.
 */
#include "execution/adapters/nomad.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/core/short_uid.hpp"
#include "tests/execution/adapters/peers.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/sim/job_file.hpp"
#include "tests/sim/nomad_sim.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::adapters {
namespace {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

using namespace std::chrono_literals;
using nlohmann::json;
using sim::AllocationPlan;
using sim::ConsulSim;
using sim::HealthScript;
using sim::NomadSim;

// The production pauses, shortened.
constexpr NomadJobSettings kFast{.allocation_poll_interval = 10ms,
                                 .health_retry_interval = 10ms,
                                 .health_request_timeout = 1s,
                                 .launch_ready_timeout = 1s,
                                 .endpoint_ready_timeout = 300ms};

// Reads the template from the source tree, so the tests exercise the file that is deployed and not
// a copy. A file that cannot be opened gives an empty string here, and the error then shows up
// later, when the job is built.
std::string shippedTemplate() {
    std::ifstream in(std::string(TREVASK_SOURCE_DIR) + "/deploy/nomad/mcp-server.nomad.tmpl");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The identifier is taken as json rather than as a string so that callers can pass values of any
// shape. Each call asks for a new ID, which lets one test launch the same server name twice and
// get two separate jobs.
model::MCPInstance newInstance(std::string server_name,
                               json identifier = "ghcr.io/acme/weather:1.2.3") {
    return {.ID = ShortUID(),
            .ServerID = "srv-42",
            .ServerName = std::move(server_name),
            .Config = {{"identifier", std::move(identifier)}},
            .Groups = std::vector<std::string>{"eng", "ops"}};
}

// Spells out the job ID rule independently of the adapter. The server name goes in unchanged,
// unlike in the Consul service name: "Weather_Service" keeps its capitals and underscore here but
// becomes "mcp-weather-service" there.
std::string jobIDOf(const model::MCPInstance& inst) {
    return "mcp-trevask-" + inst.ServerName + "-" + inst.ID;
}

// Holds one simulated cluster per test, plus helpers that build a manager for it. Member order
// matters here, because later members are initialized from earlier ones.
class NomadJobTest : public ::testing::Test {
 protected:
    // Reads the simulator's URL and token_ at the moment of the call. A test that replaces nomad_
    // or sets token_ must do so before it calls this, or the manager would talk to the old address
    // or send the old token.
    Nomad config(std::string job_template = shippedTemplate()) const {
        return {.Address = nomad_->URL(),
                .Region = "global",
                .Datacenter = "dc1",
                .Namespace = "default",
                .Token = token_,
                .ImagePullTimeout = "5m",
                .StartupTimeout = 2s,
                .CPU = 100,
                .Memory = 128,
                .DiskSize = 300,
                .JobTemplate = std::move(job_template)};
    }

    // Uses EXPECT rather than ASSERT, since the ASSERT macros return without a value and so cannot
    // be used in a function that returns one.
    std::shared_ptr<nomadJob> manager(Nomad cfg, NomadJobSettings settings = kFast) {
        auto made = NewNomadJob(log_, cfg, settings);
        EXPECT_TRUE(made) << made.error().Text();
        return *made;
    }
    std::shared_ptr<nomadJob> manager() { return manager(config()); }

    // Launches an instance of the server and expects success.
    service::StartedContainer launch(nomadJob& m, const std::string& server_name) {
        // On failure the helper records the error and returns an empty StartedContainer, so a
        // caller that needs the job can test for an empty JobID or EndpointURL.
        auto started = m.StartContainer(Context::Background(), newInstance(server_name));
        EXPECT_TRUE(started) << started.error().Text();
        return started ? *started : service::StartedContainer{};
    }

    // Returns an empty string if the job has no allocation. It also works for a job that has been
    // purged, because the simulator still lists that job's allocations; the test of failed
    // allocations relies on this.
    std::string firstAlloc(const std::string& job_id) const {
        auto ids = nomad_->AllocationIDs(job_id);
        return ids.empty() ? std::string() : ids.front();
    }

    std::string token_;
    // Declared before nomad_, which receives its address: members are destroyed in reverse order,
    // so the Consul simulator outlives the Nomad simulator that points to it.
    ConsulSim consul_;
    // Held by pointer so that a test can swap in a simulator with other options, such as a
    // required token or no default node.
    std::unique_ptr<NomadSim> nomad_ =
        std::make_unique<NomadSim>(NomadSim::Options{.consul = &consul_});
    // Must stay above log_, whose initializer uses it.
    std::shared_ptr<testing::LogCapture> logs_ = std::make_shared<testing::LogCapture>();
    logger::Logger log_ = testing::CaptureLogger(logs_);
};

// --- rendering ---

TEST_F(NomadJobTest, ShippedTemplateRendersIntoAJobNomadAccepts) {
    auto m = manager();
    // The capitals and the underscore make the two treatments of the name visible: the service
    // name is sanitized, while the meta keeps the name as given.
    model::MCPInstance inst = newInstance("Weather_Service");
    auto job = NomadJobPeer::BuildJobFromTemplate(*m, Context::Background(), inst, config());
    ASSERT_TRUE(job) << job.error().Text();

    const json& doc = job->Raw;
    EXPECT_EQ(job->ID, jobIDOf(inst));
    EXPECT_EQ(doc["Datacenters"], json::array({"dc1"}));
    EXPECT_TRUE(sim::ValidateJob(doc).empty());
    const json& group = doc["TaskGroups"][0];
    // The label "http" ties the parts together: the group's dynamic port, the driver's port list
    // and the service's PortLabel must all use it, and the adapter looks up the allocated port by
    // the same label. Renaming it in one place breaks the launch.
    EXPECT_EQ(group["Networks"][0]["DynamicPorts"][0]["Label"], "http");
    const json& task = group["Tasks"][0];
    EXPECT_EQ(task["Driver"], "docker");
    EXPECT_EQ(task["Config"]["image"], "ghcr.io/acme/weather:1.2.3");
    EXPECT_EQ(task["Config"]["ports"], json::array({"http"}));
    EXPECT_EQ(task["Config"]["image_pull_timeout"], "5m");
    EXPECT_EQ(task["Resources"]["CPU"], 100);
    EXPECT_EQ(task["Resources"]["MemoryMB"], 128);
    const json& service = task["Services"][0];
    EXPECT_EQ(service["Name"], "mcp-weather-service");
    EXPECT_EQ(service["PortLabel"], "http");
    EXPECT_EQ(service["Tags"], json::array({"trevask-mcp-server"}));
    // Compares the whole meta object, so an added or dropped key fails as well. The groups "eng"
    // and "ops" arrive joined by a comma, as Nomad meta values are strings.
    EXPECT_EQ(service["Meta"], json({{"server_name", "Weather_Service"},
                                     {"server_id", "srv-42"},
                                     {"job_id", jobIDOf(inst)},
                                     {"groups", "eng,ops"}}));
    EXPECT_EQ(service["Checks"][0]["Type"], "http");
    EXPECT_EQ(service["Checks"][0]["Path"], "/health");
}

TEST_F(NomadJobTest, RenderedValuesCannotChangeTheJob) {
    // Puts values into the job label, the meta and the driver config, all inside quoted HCL
    // strings, and leaves out everything else so that the parsed result can be compared in full.
    const std::string job_template = R"(job "{{.JobID}}" {
  datacenters = ["{{.Datacenter}}"]
  meta {
    server_name = "{{.ServerName}}"
    groups      = "{{.Groups}}"
  }
  group "g" {
    task "t" {
      driver = "docker"
      config {
        image = "{{.Image}}"
      }
    }
  }
}
)";
    auto m = manager(config(job_template));

    // A normal name renders exactly as the template reads.
    model::MCPInstance plain = newInstance("weather");
    // A fixed ID in place of the random one lets the expected text below be written out literally.
    plain.ID = "k3x7qv2a";
    auto rendered = renderJobTemplate(plain, config(job_template));
    ASSERT_TRUE(rendered) << rendered.error().Text();
    EXPECT_EQ(*rendered, R"(job "mcp-trevask-weather-k3x7qv2a" {
  datacenters = ["dc1"]
  meta {
    server_name = "weather"
    groups      = "eng,ops"
  }
  group "g" {
    task "t" {
      driver = "docker"
      config {
        image = "ghcr.io/acme/weather:1.2.3"
      }
    }
  }
}
)");

    // Values that would alter the job, or fail to parse, if pasted in raw. They cover closing the
    // string early with a quote or newline, a trailing backslash that would swallow the closing
    // quote, HCL's ${ and %{ sequences, sequences that already look escaped, control characters,
    // and non-ASCII text that must pass through intact.
    const std::string hostile[] = {
        "x\"\n      privileged = true\n      image = \"evil",
        "quote\" } group \"extra\" { ",
        "back\\slash\\",
        "${node.unique.name} and %{ if true }x%{ endif }",
        "$${already} %%{escaped}",
        "ctl\x01\x1f\x7f\ttab\rcr",
        "ümlaut/π",
    };
    for (const std::string& value : hostile) {
        SCOPED_TRACE(value);
        model::MCPInstance inst = newInstance(value, value);
        // The value also goes through the joined group list, which is a separate path into the
        // template.
        inst.Groups = std::vector<std::string>{value, "ops"};
        auto job = NomadJobPeer::BuildJobFromTemplate(*m, Context::Background(), inst,
                                                      config(job_template));
        ASSERT_TRUE(job) << job.error().Text();
        const json& doc = job->Raw;
        EXPECT_EQ(doc["ID"], jobIDOf(inst));
        // The check is a round trip: what Nomad parses must equal the original value byte for
        // byte. That catches escaping too much as well as too little, for example "$${already}"
        // coming back with one dollar sign.
        EXPECT_EQ(doc["Meta"], json({{"server_name", value}, {"groups", value + ",ops"}}));
        EXPECT_EQ(doc["TaskGroups"].size(), 1u);
        // Comparing the complete config object is what detects an injected key: an extra
        // "privileged" beside "image" makes the objects unequal.
        EXPECT_EQ(doc["TaskGroups"][0]["Tasks"][0]["Config"], json({{"image", value}}));
    }
}

TEST_F(NomadJobTest, AMissingOrInvalidIdentifierSendsNothingToNomad) {
    auto m = manager();
    // Covers an absent key, a null config, wrong types and an empty string. The type names in the
    // messages are "list" and "number" rather than C++ type names, and the empty string has a
    // message of its own.
    const struct {
        json config;
        std::string want;
    } cases[] = {
        {json::object(), "no docker image found in instance config"},
        {nullptr, "no docker image found in instance config"},
        {{{"identifier", 42}}, "docker image identifier must be a string, got number"},
        {{{"identifier", true}}, "docker image identifier must be a string, got boolean"},
        {{{"identifier", json::array({"a"})}},
         "docker image identifier must be a string, got list"},
        {{{"identifier", {{"a", 1}}}}, "docker image identifier must be a string, got object"},
        {{{"identifier", ""}}, "docker image identifier cannot be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        model::MCPInstance inst = newInstance("weather");
        inst.Config = c.config;
        auto started = m->StartContainer(Context::Background(), inst);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().Text(), c.want);
    }
    // The identifier is checked before the template is sent to Nomad for parsing, so not even a
    // parse request appears. This also shows that creating the manager contacts nobody.
    EXPECT_TRUE(nomad_->Requests().empty());
    auto logged = logs_->WithMessage("Failed to build job from template");
    // One log entry per case, in table order, so entry 0 belongs to the empty object.
    ASSERT_EQ(logged.size(), std::size(cases));
    EXPECT_EQ(logged[0]["server_name"], "weather");
    EXPECT_EQ(logged[0]["error"], "no docker image found in instance config");
}

TEST_F(NomadJobTest, TemplateAndParseErrorsAreWrapped) {
    // Three stages can fail: executing the template, parsing the template, and Nomad parsing the
    // rendered HCL. The positions count differently. In "2:13" the 13 is a zero-based byte offset:
    // ten bytes before the quote, the quote, and two braces precede ".Imagee". In "2,3" the column
    // is one-based, as two spaces precede "colour".
    const struct {
        std::string job_template, want;
    } cases[] = {
        {"job \"{{.JobID}}\" {\n  image = \"{{.Imagee}}\"\n}",
         "failed to render HCL template: template: job:2:13: executing \"job\" at <.Imagee>: "
         "can't evaluate field Imagee in type JobTemplate"},
        {"job \"{{.JobID\" {}", "failed to parse HCL template: template: job:1: unclosed action"},
        {"job \"{{.JobID}}\" {\n  colour = \"red\"\n}\n",
         "failed to parse HCL to job: Unexpected response code: 400 (input.hcl:2,3: Unsupported "
         "argument; An argument named \"colour\" is not expected here.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job_template);
        auto m = manager(config(c.job_template));
        auto job = NomadJobPeer::BuildJobFromTemplate(
            *m, Context::Background(), newInstance("weather"), config(c.job_template));
        ASSERT_FALSE(job);
        EXPECT_TRUE(job.error().Text().starts_with(c.want)) << job.error().Text();
    }
    // Building a job asks Nomad to parse it but does not register it, so a failure at any of these
    // stages leaves nothing to clean up.
    EXPECT_TRUE(nomad_->JobIDs().empty());
}

// Letters are lowercased, while '_', '.', '/' and '@' become '-'. Spaces and characters that do
// not lower to an ASCII letter are dropped, so a name may end up empty. Dashes at the ends are
// trimmed, and the result is at most 63 characters long. The trim has to follow the cut: 62
// letters plus "_b" cut to 63 leaves a trailing dash, and trimming that gives 62.
TEST(SanitizeServiceName, Cases) {
    const std::string seventy(70, 'a');
    const struct {
        std::string in, want;
    } cases[] = {
        {"My_Server.Home/Prod", "my-server-home-prod"},
        {"--x--", "x"},
        {"ümlaut", "mlaut"},
        {"team@acme", "team-acme"},
        {"K\xE2\x84\xAA"
         "elvin \xC4\xB0",
         "kkelvini"},  // KELVIN SIGN, CAPITAL I WITH DOT
        {"\xC1\x81"
         "bc",
         "bc"},  // an overlong "A" is no letter
        {"日本語", ""},
        {seventy, std::string(63, 'a')},
        {std::string(62, 'a') + "_b", std::string(62, 'a')},  // cut to 63 ends in "-"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitizeServiceName(c.in), c.want);
    }
}

TEST(JobNames, ServerSelectionAndServerNameAreExact) {
    // A job belongs to a server only if the name is followed by a dash and an ID of exactly eight
    // characters without a dash. For "weather", the job "mcp-trevask-weather-pro-k3x7qv2a" leaves
    // "pro-k3x7qv2a", which is too long. The job with a double dash leaves "-k3x7qv2", which has
    // eight characters but starts with a dash. A plain prefix test would mix up the two servers.
    const struct {
        std::string_view job, server;
        bool selected;
    } selection[] = {
        {"mcp-trevask-weather-k3x7qv2a", "weather", true},
        {"mcp-trevask-weather-pro-k3x7qv2a", "weather", false},
        {"mcp-trevask-weather-pro-k3x7qv2a", "weather-pro", true},
        {"mcp-trevask-weather-k3x7qv2", "weather", false},
        {"mcp-trevask-weather-k3x7qv2ab", "weather", false},
        {"mcp-trevask-weather--k3x7qv2", "weather", false},
        {"mcp-trevask-weatherxk3x7qv2a", "weather", false},
        {"other-trevask-weather-k3x7qv2a", "weather", false},
    };
    for (const auto& c : selection) {
        SCOPED_TRACE(c.job);
        EXPECT_EQ(service::isServerJobID(c.job, c.server), c.selected);
    }

    // The reverse direction strips the prefix and the ID but keeps dashes inside the server name.
    // A name that does not have the full shape is returned unchanged, as with
    // "mcp-trevask-weather", which has no ID.
    const struct {
        std::string_view job, want;
    } names[] = {
        {"mcp-trevask-weather-k3x7qv2a", "weather"},
        {"mcp-trevask-weather-pro-k3x7qv2a", "weather-pro"},
        {"mcp-weather", "mcp-weather"},
        {"other-trevask-weather-k3x7qv2a", "other-trevask-weather-k3x7qv2a"},
        {"mcp-trevask-weather", "mcp-trevask-weather"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.job);
        EXPECT_EQ(service::extractServerNameFromJobName(c.job), c.want);
    }
}

// --- launching ---

TEST_F(NomadJobTest, StartContainerLaunchesTheJobAndWaitsForItsHealth) {
    auto m = manager();
    model::MCPInstance inst = newInstance("weather");
    // Snapshot of the instance, compared after the launch to show that StartContainer did not
    // write to it.
    const std::string before = nlohmann::ordered_json(inst).dump();

    auto started = m->StartContainer(Context::Background(), inst);
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_EQ(nlohmann::ordered_json(inst).dump(), before);  // the record is the caller's
    EXPECT_EQ(started->JobID, jobIDOf(inst));

    std::string alloc_id = firstAlloc(started->JobID);
    json alloc = nomad_->Allocation(alloc_id).value();
    // The port is chosen at placement, so the expected URL is built from the allocation and not
    // from a constant.
    int port = alloc["Resources"]["Networks"][0]["DynamicPorts"][0]["Value"].get<int>();
    EXPECT_EQ(started->EndpointURL, fmt::format("http://127.0.0.1:{}", port));
    // The instance is healthy from the start, so the wait must end on the first probe and not send
    // another.
    EXPECT_EQ(nomad_->HealthRequests(alloc_id), 1);
    EXPECT_EQ(nomad_->Job(started->JobID).value()["Status"], "running");

    auto services = consul_.Services();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, "mcp-weather");
    EXPECT_EQ(services[0].port, port);
    EXPECT_EQ(services[0].tags, std::vector<std::string>{"trevask-mcp-server"});
    EXPECT_EQ(services[0].meta.at("job_id"), started->JobID);
    EXPECT_EQ(services[0].checks.at(0).status, "passing");

    EXPECT_EQ(logs_->WithMessage("Submitting job to Nomad").at(0)["job_id"], started->JobID);
    EXPECT_EQ(logs_->WithMessage("Using node IP from attributes").at(0)["node_ip"], "127.0.0.1");
    auto done = logs_->WithMessage("nomad job started successfully");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["endpoint"], started->EndpointURL);
}

TEST_F(NomadJobTest, AFailedAllocationIsPurged) {
    // The allocation stays pending for 30ms while the adapter polls every 10ms, so the wait goes
    // through the pending state before it meets the failure.
    nomad_->SetDefaultPlan({.outcome = AllocationPlan::Outcome::kFail, .pending_for = 30ms});
    auto m = manager();
    model::MCPInstance inst = newInstance("weather");
    auto started = m->StartContainer(Context::Background(), inst);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(),
              "failed to wait for allocation: allocation failed for job " + jobIDOf(inst));
    // The adapter removes the job itself when its allocation fails, since the caller gets an error
    // and no job ID with which to stop it.
    EXPECT_FALSE(nomad_->Job(jobIDOf(inst)));
    auto logged = logs_->WithMessage("Allocation failed, cleaning up");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["alloc_id"], firstAlloc(jobIDOf(inst)));
    EXPECT_EQ(logged[0]["description"], "Failed tasks");  // what the operator reads first
}

TEST_F(NomadJobTest, AnAllocationThatStaysPendingTimesOutAndIsPurged) {
    nomad_->SetDefaultPlan({.outcome = AllocationPlan::Outcome::kStayPending});
    Nomad cfg = config();
    cfg.StartupTimeout = 150ms;
    auto m = manager(cfg);
    model::MCPInstance inst = newInstance("weather");
    auto started = m->StartContainer(Context::Background(), inst);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(),
              "failed to wait for allocation: timeout waiting for job allocation after 150ms");
    EXPECT_FALSE(nomad_->Job(jobIDOf(inst)));

    // The caller's deadline ends the wait too; the message names the configured timeout.
    cfg.StartupTimeout = 30s;
    // Here the caller's 100ms deadline expires long before the 30s startup timeout.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    ScopedCancel release(cancel);
    model::MCPInstance second = newInstance("weather");
    started = manager(cfg)->StartContainer(ctx, second);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(),
              "failed to wait for allocation: timeout waiting for job allocation after 30s");
    // The job is gone although ctx had already expired, so the purge cannot run under the caller's
    // context: a request made with an expired context would fail and leave the job behind.
    EXPECT_FALSE(nomad_->Job(jobIDOf(second)));

    // A caller that gives up (the service stopping) leaves the job for the next process.
    auto [stopping, stop] = WithCancel(Context::Background());
    model::MCPInstance third = newInstance("weather");
    // Waits until the job is registered before canceling, so the cancellation falls into the wait
    // for the allocation and not before the submission, where there would be no job to leave
    // behind.
    std::thread stopper([&, stop = stop] {
        Eventually([&] { return nomad_->Job(jobIDOf(third)).has_value(); });
        stop();
    });
    started = manager(cfg)->StartContainer(stopping, third);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a joinable std::thread terminates the process.
    stopper.join();
    ASSERT_FALSE(started);
    // Cancellation and an expired deadline end differently: a deadline counts as a failed launch
    // and purges the job, while a cancellation is passed on as ErrCanceled and leaves the job
    // registered.
    EXPECT_TRUE(Is(started.error(), ErrCanceled)) << started.error().Text();
    EXPECT_TRUE(nomad_->Job(jobIDOf(third)));
}

TEST_F(NomadJobTest, NodeAddressFallsBackToTheHTTPAddress) {
    // The node's IP attribute wins if it is set; otherwise the host part of the HTTP address is
    // used, without its port. An IPv6 address is put in brackets for the URL. The case with
    // neither must stay last, because the check after the loop reads the log that this case leaves
    // behind.
    const struct {
        sim::NodeSpec node;
        std::string want_host;  // empty: the launch fails for lack of an address
        std::string log;
    } cases[] = {
        {{.ip_attribute = "", .http_addr = "127.0.0.2:4646"},
         "127.0.0.2",
         "Using node IP from Nomad"},
        {{.ip_attribute = "127.0.0.3", .http_addr = "127.0.0.2:4646"},
         "127.0.0.3",
         "Using node IP from attributes"},
        {{.ip_attribute = "::1", .http_addr = ""}, "[::1]", "Using node IP from attributes"},
        {{.ip_attribute = "", .http_addr = ""}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_host);
        // The old simulator is destroyed before the new one is created, as both use the same
        // consul_.
        nomad_.reset();
        // Without the default node, the node added from the table is the one the job is placed on.
        nomad_ = std::make_unique<NomadSim>(
            NomadSim::Options{.consul = &consul_, .default_node = false});
        nomad_->AddNode(c.node);
        logs_->Clear();
        model::MCPInstance inst = newInstance("weather");
        auto started = manager()->StartContainer(Context::Background(), inst);
        if (c.want_host.empty()) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().Text(),
                      fmt::format("failed to determine node IP for allocation {}: node info "
                                  "unavailable",
                                  firstAlloc(jobIDOf(inst))));
            // Unlike a failed allocation, a missing node address does not purge the job: its task
            // is running, and just the address is unknown.
            EXPECT_EQ(nomad_->Job(jobIDOf(inst)).value()["Status"], "running");  // stays

            // Its endpoint has no host, so the per-server query finds it there but not usable.
            auto found = manager()->ContainersByServerName(Context::Background(), "weather");
            ASSERT_TRUE(found) << found.error().Text();
            ASSERT_EQ(found->size(), 1u);
            EXPECT_TRUE((*found)[0].EndpointURL.empty());
            EXPECT_TRUE((*found)[0].EndpointError.starts_with("endpoint http://:"))
                << (*found)[0].EndpointError;
            continue;
        }
        ASSERT_TRUE(started) << started.error().Text();
        EXPECT_TRUE(started->EndpointURL.starts_with("http://" + c.want_host + ":"));
        auto logged = logs_->WithMessage(c.log);
        ASSERT_EQ(logged.size(), 1u);
        // The log carries the bare address, "::1", while the URL checked above carries "[::1]".
        EXPECT_EQ(logged[0]["node_ip"],
                  c.node.ip_attribute.empty() ? c.want_host : c.node.ip_attribute);
    }
    // The log was cleared at the start of the last case, so this shows that no address was
    // reported when none was found.
    EXPECT_EQ(logs_->Text().find("Using node IP from"), std::string::npos);
}

TEST_F(NomadJobTest, HealthIsRetriedAfterAServerError) {
    // Built member by member: g++ 12 at -O3 wrongly reports the nested vector of a designated
    // temporary as maybe-uninitialized.
    sim::AllocationPlan plan;
    plan.health.statuses = {503, 503, 503};
    nomad_->SetDefaultPlan(plan);
    auto m = manager();
    auto started = launch(*m, "weather");
    // Three 503 answers and then the successful probe make four requests.
    EXPECT_EQ(nomad_->HealthRequests(firstAlloc(started.JobID)), 4);
}

TEST_F(NomadJobTest, ARefusedConnectionIsRetriedDuringTheLaunchOnly) {
    // The instance refuses connections for 100ms, well inside the 1s launch limit, so the launch
    // must outlast the refusals and still succeed.
    nomad_->SetDefaultPlan({.health = {.refuse_for = 100ms}});
    auto m = manager();
    auto started = launch(*m, "weather");
    EXPECT_FALSE(started.EndpointURL.empty());
    EXPECT_EQ(logs_->WithMessage("Failed to connect to health check endpoint").size(), 0u);

    // Outside a launch a refused connection ends the wait at once.
    auto closed = sim::InstanceServer::Reserve("127.0.0.1").value();
    // The launch above has already logged retries, so the count is taken now and compared
    // afterwards. An unchanged count shows that the 5s limit was not used up on further attempts.
    const size_t retried = logs_->WithMessage("Health check endpoint not listening yet").size();
    EXPECT_FALSE(NomadJobPeer::WaitForContainer(
        *m, Context::Background(), fmt::format("http://127.0.0.1:{}", closed->Port()), 5s));
    EXPECT_EQ(logs_->WithMessage("Health check endpoint not listening yet").size(), retried)
        << "tried again";
    auto logged = logs_->WithMessage("Failed to connect to health check endpoint");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_FALSE(logged[0].contains("endpoint"));
}

TEST_F(NomadJobTest, AnInstanceThatNeverListensFailsTheLaunchAtTheLimit) {
    nomad_->SetDefaultPlan({.health = {.refuse = true}});
    NomadJobSettings settings = kFast;
    // Shortened because the instance never answers, so the test waits for the whole limit.
    settings.launch_ready_timeout = 200ms;
    model::MCPInstance inst = newInstance("weather");
    auto started = manager(config(), settings)->StartContainer(Context::Background(), inst);
    ASSERT_FALSE(started);
    json alloc = nomad_->Allocation(firstAlloc(jobIDOf(inst))).value();
    std::string endpoint =
        fmt::format("http://127.0.0.1:{}",
                    alloc["Resources"]["Networks"][0]["DynamicPorts"][0]["Value"].get<int>());
    // The error names the base endpoint, while the log entry names the exact URL that was probed,
    // with "/health" appended.
    EXPECT_EQ(started.error().Text(), "container failed to become ready at " + endpoint);
    auto logged = logs_->WithMessage("Server did not become ready");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["endpoint"], endpoint + "/health");
    EXPECT_EQ(nomad_->Job(jobIDOf(inst)).value()["Status"], "running");  // left for cleanup
}

TEST_F(NomadJobTest, HealthURLGetsExactlyOneSlash) {
    auto m = manager();
    // A bare endpoint, one with a trailing slash and one that already ends in "/health" must all
    // lead to a single successful probe.
    for (std::string suffix : {"", "/", "/health"}) {
        SCOPED_TRACE(suffix);
        auto server = sim::InstanceServer::Reserve("127.0.0.1").value();
        ASSERT_TRUE(server->Serve({}));
        std::string endpoint = fmt::format("http://127.0.0.1:{}{}", server->Port(), suffix);
        EXPECT_TRUE(NomadJobPeer::WaitForContainer(*m, Context::Background(), endpoint, 1s));
        EXPECT_EQ(server->HealthRequests(), 1);  // "//health" would have been a 404 elsewhere
    }
}

TEST_F(NomadJobTest, PortsAreFoundInEveryAllocationLayout) {
    // Nomad can report ports under the task's resources, the shared networks or the shared port
    // list. An adapter that reads just one of these places would fail for some of the layouts.
    const sim::PortLayout layouts[] = {
        sim::PortLayout::kResourcesAndShared, sim::PortLayout::kResourcesOnly,
        sim::PortLayout::kSharedNetworksOnly, sim::PortLayout::kSharedPortsOnly};
    auto m = manager();
    for (auto layout : layouts) {
        SCOPED_TRACE(static_cast<int>(layout));
        nomad_->SetDefaultPlan({.ports = layout});
        auto started = launch(*m, "weather");
        ASSERT_FALSE(started.EndpointURL.empty());
        // The allocation passed in carries nothing but its ID, so the port can only come from
        // details that the method fetches itself.
        auto port = NomadJobPeer::GetAllocatedPort(*m, Context::Background(),
                                                   {.ID = firstAlloc(started.JobID)}, "http");
        ASSERT_TRUE(port) << port.error().Text();
        EXPECT_TRUE(started.EndpointURL.ends_with(fmt::format(":{}", *port)));
    }

    // The job has a port, but under another label. The lookup must report an error rather than
    // fall back to whatever port exists.
    auto grpc = nomad_->RunJobHCL(R"(job "grpc-only" {
  datacenters = ["dc1"]
  group "g" {
    network {
      port "grpc" {}
    }
    task "t" {
      driver = "docker"
    }
  }
})");
    ASSERT_TRUE(grpc) << grpc.error().Text();
    auto missing = NomadJobPeer::GetAllocatedPort(*m, Context::Background(),
                                                  {.ID = firstAlloc(*grpc)}, "http");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "no http port found in allocation");
    auto unknown =
        NomadJobPeer::GetAllocatedPort(*m, Context::Background(), {.ID = "no-such-alloc"}, "http");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(),
              "failed to get allocation details: Unexpected response code: 404 (alloc not found)");
}

// --- queries and stop ---

TEST_F(NomadJobTest, ContainerStatusOfJobsWithAndWithoutAllocations) {
    auto m = manager();
    auto started = launch(*m, "weather");
    auto running = m->ContainerStatus(Context::Background(), started.JobID);
    ASSERT_TRUE(running) << running.error().Text();
    EXPECT_EQ(running->Status, "running");
    json alloc = nomad_->Allocation(firstAlloc(started.JobID)).value();
    // With an allocation present, both times come from it: CreatedAt from its CreateTime and
    // StartedAt from its ModifyTime.
    EXPECT_EQ(running->CreatedAt.UnixNano(), alloc["CreateTime"].get<int64_t>());
    ASSERT_TRUE(running->StartedAt);
    EXPECT_EQ(running->StartedAt->UnixNano(), alloc["ModifyTime"].get<int64_t>());
    // The shipped template writes the platform's values into the job's meta.
    EXPECT_EQ(running->Meta.at("server_id"), "srv-42");
    EXPECT_EQ(running->Meta.at("groups"), "eng,ops");
    EXPECT_EQ(running->Meta.at("is_trevask_instance"), "true");

    // No node: Nomad places nothing and the job stays pending without allocations.
    NomadSim empty({.default_node = false});
    Nomad cfg = config();
    cfg.Address = empty.URL();
    // Without a job meta, the MCP service's meta stands in for it (no other service's).
    auto id = empty.RunJobHCL(R"(job "mcp-trevask-idle-abcdefgh" {
  datacenters = ["dc1"]
  group "g" {
    service {
      name = "sidecar"
      meta {
        server_id = "not-this"
      }
    }
    task "t" {
      driver = "docker"
      service {
        name = "mcp-idle"
        tags = ["trevask-mcp-server"]
        meta {
          server_id = "srv-idle"
          groups    = "eng"
        }
      }
    }
  }
})");
    ASSERT_TRUE(id) << id.error().Text();
    auto idle = manager(cfg)->ContainerStatus(Context::Background(), *id);
    ASSERT_TRUE(idle) << idle.error().Text();
    EXPECT_EQ(idle->Status, "pending");
    // With no allocation to take times from, CreatedAt falls back to the job's SubmitTime and
    // StartedAt stays unset.
    EXPECT_EQ(idle->CreatedAt.UnixNano(), empty.Job(*id).value()["SubmitTime"].get<int64_t>());
    EXPECT_FALSE(idle->StartedAt);
    // The maps are compared in full, so a value merged in from the sidecar would fail the test.
    // The sidecar comes first in the job, which rules out simply taking the first service.
    EXPECT_EQ(idle->Meta,
              (std::map<std::string, std::string>{{"server_id", "srv-idle"}, {"groups", "eng"}}));

    auto unknown = m->ContainerStatus(Context::Background(), "mcp-trevask-none-abcdefgh");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(),
              "failed to get job info: Unexpected response code: 404 (job not found)");
}

TEST_F(NomadJobTest, StopContainerPurgesTheJob) {
    auto m = manager();
    auto started = launch(*m, "weather");
    ASSERT_TRUE(m->StopContainer(Context::Background(), started.JobID));
    EXPECT_FALSE(nomad_->Job(started.JobID));
    // Removing the job also removes its service from Consul, so clients stop finding the instance.
    EXPECT_TRUE(consul_.Services().empty());
    EXPECT_EQ(logs_->WithMessage("Nomad job stopped successfully").at(0)["job_id"], started.JobID);

    // Stopping is not idempotent: a second stop of the same job returns an error, which callers
    // that retry must expect.
    auto unknown = m->StopContainer(Context::Background(), started.JobID);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(),
              "failed to deregister job: Unexpected response code: 500 (job not found)");
}

TEST_F(NomadJobTest, ListContainersListsThePlatformsJobs) {
    auto m = manager();
    auto a = launch(*m, "weather");
    auto b = launch(*m, "news");
    // A job without the platform's prefix, which the listing must leave out.
    ASSERT_TRUE(nomad_->RunJobHCL(R"(job "other-job" {
  datacenters = ["dc1"]
  group "g" {
    task "t" {
      driver = "docker"
    }
  }
})"));
    // Drops the requests made by the launches, so the count below covers the listing alone.
    nomad_->ClearRequests();
    auto listed = m->ListContainers(Context::Background(), {});
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->size(), 2u);
    // Every allocation of the platform's jobs, then the jobs with their meta: two calls.
    auto requests = nomad_->Requests();
    // The number of calls must not grow with the number of jobs; asking for the allocations of
    // each job would add one call per job.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].target.starts_with("/v1/allocations?")) << requests[0].target;
    EXPECT_TRUE(requests[1].target.starts_with("/v1/jobs?")) << requests[1].target;

    const service::ListedContainer& first = (*listed)[0];  // in ID order
    // The "news" job was launched second but sorts before "weather", so this checks the sorting
    // and not the launch order.
    EXPECT_EQ(first.info.ID, b.JobID);
    EXPECT_EQ(first.info.Name, b.JobID);
    EXPECT_EQ(first.info.Status, "running");
    // The two creation times differ in source: info uses the job's SubmitTime, while status uses
    // the allocation's CreateTime.
    EXPECT_EQ(first.info.CreatedAt.UnixNano(),
              nomad_->Job(b.JobID).value()["SubmitTime"].get<int64_t>());
    // The listing leaves these fields empty; ContainersByServerName is the query that fills them,
    // and it probes the endpoint to do so.
    EXPECT_TRUE(first.info.ServerName.empty());
    EXPECT_TRUE(first.info.EndpointURL.empty());
    // The status is the newest allocation's, with its times, and the meta the job's.
    auto alloc = nomad_->Allocation(firstAlloc(b.JobID)).value();
    EXPECT_EQ(first.status.Status, "running");
    EXPECT_EQ(first.status.CreatedAt.UnixNano(), alloc["CreateTime"].get<int64_t>());
    ASSERT_TRUE(first.status.StartedAt);
    EXPECT_EQ(first.status.StartedAt->UnixNano(), alloc["ModifyTime"].get<int64_t>());
    EXPECT_EQ(first.status.Meta.at("server_name"), "news");
    EXPECT_EQ((*listed)[1].info.ID, a.JobID);

    // One job, or one server's, selected in the same calls.
    auto one = m->ListContainers(Context::Background(), {.JobID = a.JobID});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().info.ID, a.JobID);
    auto by_server = m->ListContainers(Context::Background(), {.ServerID = "srv-42"});
    ASSERT_TRUE(by_server);
    EXPECT_EQ(by_server->size(), 2u);
    // A value cannot add a clause to the filter.
    auto none = m->ListContainers(Context::Background(), {.ServerID = "srv-\"x\" or ID != \"\""});
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());
}

TEST_F(NomadJobTest, ContainersByServerNameSelectsTheServersRunningJobsOnly) {
    auto m = manager();
    auto weather = launch(*m, "weather");
    auto dead = launch(*m, "weather");
    auto pro = launch(*m, "weather-pro");
    // A job that died and waits for cleanup has no endpoint; it must not fail the query.
    ASSERT_TRUE(nomad_->SetAllocationStatus(firstAlloc(dead.JobID), "failed"));
    ASSERT_EQ(nomad_->Job(dead.JobID).value()["Status"], "dead");

    auto found = m->ContainersByServerName(Context::Background(), "weather");
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].ID, weather.JobID);
    EXPECT_EQ((*found)[0].Name, weather.JobID);
    EXPECT_EQ((*found)[0].Status, "running");
    EXPECT_EQ((*found)[0].ServerName, "weather");
    EXPECT_EQ((*found)[0].EndpointURL, weather.EndpointURL);
    // This query leaves CreatedAt at zero, unlike ListContainers.
    EXPECT_TRUE((*found)[0].CreatedAt.IsZero());

    // The opposite direction of the name match: the longer name must not pick up the "weather"
    // jobs either.
    auto found_pro = m->ContainersByServerName(Context::Background(), "weather-pro");
    ASSERT_TRUE(found_pro) << found_pro.error().Text();
    ASSERT_EQ(found_pro->size(), 1u);
    EXPECT_EQ((*found_pro)[0].ID, pro.JobID);

    // A running job whose endpoint does not answer is there, without an endpoint; only a Nomad
    // that cannot be read fails the query.
    nomad_->SetHealth(firstAlloc(weather.JobID), {.then = 503});
    auto unusable = m->ContainersByServerName(Context::Background(), "weather");
    ASSERT_TRUE(unusable) << unusable.error().Text();
    ASSERT_EQ(unusable->size(), 1u);
    EXPECT_TRUE((*unusable)[0].EndpointURL.empty());
    EXPECT_EQ((*unusable)[0].EndpointError,
              "endpoint " + weather.EndpointURL + " is not responding to health checks");
    nomad_->FailJobList(true);
    auto failing = m->ContainersByServerName(Context::Background(), "weather");
    ASSERT_FALSE(failing);
    EXPECT_TRUE(failing.error().Text().starts_with("failed to list jobs: "))
        << failing.error().Text();
}

TEST_F(NomadJobTest, IDsWithURLCharactersWorkEndToEnd) {
    auto m = manager();
    // The job ID keeps '/', '?' and '=', so the adapter has to escape it in request paths; an
    // unescaped '?' would cut the ID short and start the query string. The service name is
    // sanitized instead: '/' becomes a dash and the other two are dropped, giving
    // "mcp-team-weatherx1".
    auto started = launch(*m, "team/weather?x=1");
    ASSERT_FALSE(started.JobID.empty());
    EXPECT_EQ(consul_.Services().at(0).name, "mcp-team-weatherx1");
    auto found = m->ContainersByServerName(Context::Background(), "team/weather?x=1");
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].ID, started.JobID);
    ASSERT_TRUE(m->ContainerStatus(Context::Background(), started.JobID));
    ASSERT_TRUE(m->StopContainer(Context::Background(), started.JobID));
    EXPECT_FALSE(nomad_->Job(started.JobID));
}

TEST_F(NomadJobTest, TheTokenIsSentButNeverLoggedNorInErrors) {
    // Set before manager() is called, because config() copies token_ into the settings.
    token_ = "nomad-secret-token-123";
    nomad_.reset();
    // The simulator is rebuilt with the same token and the launch goes through it, so the searches
    // below cover a log written while the token was in use.
    nomad_ = std::make_unique<NomadSim>(NomadSim::Options{.token = token_, .consul = &consul_});
    auto m = manager();
    launch(*m, "weather");
    EXPECT_EQ(nomad_->Requests().back().headers.Get("X-Nomad-Token"), token_);
    // Provokes an error answer from Nomad, as error text that includes request details is a likely
    // place for the token to leak.
    auto unknown = m->ContainerStatus(Context::Background(), "mcp-trevask-none-abcdefgh");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text().find(token_), std::string::npos);
    EXPECT_EQ(logs_->Text().find(token_), std::string::npos);
}

}  // namespace
}  // namespace trevask::execution::adapters
