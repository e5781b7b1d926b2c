/*
 * Exercises a simulated Nomad over its HTTP API, in part joined to a simulated Consul, and the
 * port handling of the server that plays an instance. The NomadSimList fixture registers seven
 * jobs, so its tests can compare whole lists, page tokens and list positions with fixed values.
 * The NomadSimQuiet tests build their own simulators, one with a single job and one with 5000.
 * Answers come through Fetch; allPages joins the pages of a list by following its tokens, and
 * members reduces a list to one field for comparison. The order of results is part of what is
 * checked, so the order in which jobs are registered matters.
 */
#include "tests/sim/nomad_sim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/sim/instance_server.hpp"
#include "tests/sim/sim_test_client.hpp"
#include "tests/support/raw_socket.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;

// Jobs numbered by RunQuietJobs: mcp-trevask-<i>, of server srv-<i>, with a checked service.
constexpr std::string_view kNumberedJob = R"hcl(
job "mcp-trevask-{{i}}" {
  datacenters = ["dc1"]
  type        = "service"
  meta {
    server_id = "srv-{{i}}"
  }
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
      service {
        name = "mcp-{{i}}"
        port = "http"
        tags = ["trevask-mcp-server"]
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

// The numbered job file as RunQuietJobs makes it.
std::string numberedJob(int i) {
    std::string out;
    std::string_view rest = kNumberedJob;
    // Replaces the marker by hand because the job text is full of single braces, which fmt::format
    // would read as its own fields. With i = 7 the job becomes mcp-trevask-7, its server_id srv-7
    // and its service mcp-7.
    for (size_t at = rest.find("{{i}}"); at != std::string_view::npos; at = rest.find("{{i}}")) {
        out += rest.substr(0, at);
        out += std::to_string(i);
        // 5 is the length of "{{i}}"; the text before the marker is already in out, so both are
        // dropped and the search goes on behind them.
        rest.remove_prefix(at + 5);
    }
    return out + std::string(rest);
}

// Makes a job without network or service. meta is pasted in as HCL, so the caller writes the whole
// block with its escapes, and "" leaves the job without one. The doubled braces are fmt::format's
// escape for single ones.
std::string plainJob(std::string_view id, std::string_view meta) {
    return fmt::format(R"hcl(
job "{}" {{
  datacenters = ["dc1"]
  {}
  group "server" {{
    task "server" {{
      driver = "docker"
      config {{
        image = "ghcr.io/acme/weather:1.2.3"
      }}
    }}
  }}
}}
)hcl",
                       id, meta);
}

// Keeps the list's order, so a comparison checks the sorting too. An item without the key yields
// "", which shows up as a mismatch instead of an exception; a value that is not a string throws.
std::vector<std::string> members(const json& list, const char* key) {
    std::vector<std::string> out;
    for (const json& item : list) {
        out.push_back(item.value(key, ""));
    }
    return out;
}

// Every page of a list, following X-Nomad-NextToken; also counts the calls.
json allPages(const std::string& url, int& calls) {
    json all = json::array();
    std::string token;
    calls = 0;
    do {
        // The token is appended with "&", so url must already have a query, such as "?per_page=3".
        // The first call sends no token.
        auto page = Fetch(url + (token.empty() ? "" : "&next_token=" + http::PercentEncode(token)));
        calls++;
        EXPECT_EQ(page.status, 200) << page.body;
        // A failed page is counted but not added, and it ends the loop; the caller gets the pages
        // read until then.
        if (page.status != 200) {
            break;
        }
        all.insert(all.end(), page.doc.begin(), page.doc.end());
        token = page.headers.Get("X-Nomad-NextToken");
    } while (!token.empty());
    return all;
}

// Sorted by ID the jobs are mcp-trevask-0 to -4, mcp-trevask-q and other-job, at positions 0 to 6.
// They are registered in that same order, so lists by ID and lists by creation agree; a job added
// here shifts the positions and counts the tests use.
class NomadSimList : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_TRUE(nomad_.RunQuietJobs(kNumberedJob, 5));  // mcp-trevask-0 to -4
        // HCL reads this server_id as a"b\c, a value with a quote and a backslash, so that filters
        // and metadata are tested with characters that need escaping.
        ASSERT_TRUE(
            nomad_.RunJobHCL(plainJob("mcp-trevask-q", R"(meta { server_id = "a\"b\\c" })")));
        ASSERT_TRUE(nomad_.RunJobHCL(plainJob("other-job", "")));
        // Without this wait a test could look at the lists before these two jobs have their
        // allocations.
        for (const char* id : {"mcp-trevask-q", "other-job"}) {
            ASSERT_TRUE(nomad_.WaitForPlacement(id, std::chrono::seconds(5)));
        }
    }

    std::string url(const std::string& path) const { return nomad_.URL() + path; }

    NomadSim nomad_;
};

TEST_F(NomadSimList, JobsFilteredAndPagedInIDOrder) {
    // next_token is the token expected in the answer: "default." and the ID of the first job left
    // for the next page, or "" when none is left. With two per page, the first page ends at
    // mcp-trevask-1 and the token names mcp-trevask-2. A page filled exactly by the last match,
    // six of six, has no token, and a per_page that is not a number leaves the list unpaged.
    const struct {
        std::string query;
        std::vector<std::string> want;
        std::string next_token;
    } cases[] = {
        {"",
         {"mcp-trevask-0", "mcp-trevask-1", "mcp-trevask-2", "mcp-trevask-3", "mcp-trevask-4",
          "mcp-trevask-q", "other-job"},
         ""},
        {Query({{"prefix", "mcp-trevask-"}, {"per_page", "6"}}),
         {"mcp-trevask-0", "mcp-trevask-1", "mcp-trevask-2", "mcp-trevask-3", "mcp-trevask-4",
          "mcp-trevask-q"},
         ""},
        {Query({{"filter", R"(Meta.server_id == "srv-3")"}}), {"mcp-trevask-3"}, ""},
        {Query({{"filter", R"(Meta.server_id == "a\"b\\c")"}}), {"mcp-trevask-q"}, ""},
        {Query({{"filter", "Meta.server_id is empty"}}), {"other-job"}, ""},
        {Query({{"per_page", "2"}}), {"mcp-trevask-0", "mcp-trevask-1"}, "default.mcp-trevask-2"},
        {Query({{"per_page", "2"}, {"next_token", "default.mcp-trevask-2"}}),
         {"mcp-trevask-2", "mcp-trevask-3"},
         "default.mcp-trevask-4"},
        {Query({{"per_page", "2"}, {"next_token", "default.mcp-trevask-q"}}),
         {"mcp-trevask-q", "other-job"},
         ""},
        // Filtered-out jobs do not count, and the token names the next job that matches.
        {Query({{"per_page", "2"}, {"filter", R"(ID != "mcp-trevask-1")"}}),
         {"mcp-trevask-0", "mcp-trevask-2"},
         "default.mcp-trevask-3"},
        // A token between two jobs starts at the later one.
        {Query({{"next_token", "default.mcp-trevask-3b"}, {"prefix", "mcp-trevask-"}}),
         {"mcp-trevask-4", "mcp-trevask-q"},
         ""},
        {Query({{"per_page", "many"}, {"prefix", "o"}}), {"other-job"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto page = Fetch(url("/v1/jobs" + c.query));
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_EQ(members(page.doc, "ID"), c.want);
        EXPECT_EQ(page.headers.Get("X-Nomad-NextToken"), c.next_token);
    }
}

TEST_F(NomadSimList, JobStubsCarryMetaOnlyWhenAskedAndTheJobHasSome) {
    auto plain = Fetch(url("/v1/jobs"));
    auto with_meta = Fetch(url("/v1/jobs?meta=true"));
    ASSERT_EQ(with_meta.status, 200) << with_meta.body;
    // Guards the fixed positions below: 0 is mcp-trevask-0, 5 is mcp-trevask-q and 6 is other-job.
    ASSERT_EQ(with_meta.doc.size(), 7u);
    for (const json& stub : plain.doc) {
        EXPECT_FALSE(stub.contains("Meta")) << stub["ID"];
    }
    EXPECT_EQ(with_meta.doc[0]["Meta"], json({{"server_id", "srv-0"}}));
    EXPECT_EQ(with_meta.doc[5]["Meta"], json({{"server_id", "a\"b\\c"}}));
    EXPECT_FALSE(with_meta.doc[6].contains("Meta"));  // other-job has none
    // Quiet jobs run as soon as they are registered.
    EXPECT_EQ(with_meta.doc[0]["Status"], "running");
    EXPECT_EQ(with_meta.doc[0]["JobSummary"]["Summary"]["server"]["Running"], 1);
}

TEST_F(NomadSimList, RefusesWhatNomadRefuses) {
    // The filter errors give line:column and, in parentheses, the offset from 0. "ID ==" is 5
    // characters long, so the missing value is at offset 5, column 6; in the second filter the
    // pattern's opening quote is at offset 11, column 12.
    const struct {
        std::string target;
        int status;
        std::string body;  // its beginning
    } cases[] = {
        {"/v1/jobs" + Query({{"filter", "ID =="}}), 400,
         "failed to read filter expression: 1:6 (5): expected a value"},
        {"/v1/allocations" + Query({{"filter", R"(ID matches "[")"}}), 400,
         "failed to read filter expression: 1:12 (11): invalid regular expression"},
        {"/v1/jobs?meta=maybe", 400,
         R"(Failed to parse value of "meta" (maybe) as a bool: strconv.ParseBool: parsing "maybe")"},
        {"/v1/allocations?task_states=no", 400, R"(Failed to parse value of "task_states")"},
        {"/v1/allocations?resources=2", 400, R"(Failed to parse value of "resources")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto answer = Fetch(url(c.target));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
    }
    EXPECT_EQ(Fetch(url("/v1/allocations"), "DELETE").status, 405);

    // One switch fails both the job list and the allocation list. It comes last because it stays
    // on for this test's simulator.
    nomad_.FailJobList(true);
    EXPECT_EQ(Fetch(url("/v1/jobs")).status, 500);
    EXPECT_EQ(Fetch(url("/v1/allocations")).status, 500);
}

TEST_F(NomadSimList, AllocationsOfEveryJobFilteredAndPaged) {
    // Purging the second job gives the list one stopped allocation among running ones, which the
    // status filters below rely on.
    auto purged = Fetch(url("/v1/job/mcp-trevask-1?purge=true"), "DELETE");
    ASSERT_EQ(purged.status, 200) << purged.body;

    auto all = Fetch(url("/v1/allocations"));
    ASSERT_EQ(all.status, 200) << all.body;
    // In the order they were made; the purged job's allocation is still there, stopped.
    ASSERT_EQ(
        members(all.doc, "JobID"),
        std::vector<std::string>({"mcp-trevask-0", "mcp-trevask-1", "mcp-trevask-2",
                                  "mcp-trevask-3", "mcp-trevask-4", "mcp-trevask-q", "other-job"}));
    // The indexes must rise strictly, since the page tokens checked below are built from them.
    for (size_t i = 1; i < all.doc.size(); i++) {
        EXPECT_LT(all.doc[i - 1]["CreateIndex"], all.doc[i]["CreateIndex"]);
    }
    const json& first = all.doc[0];
    EXPECT_EQ(first["ClientStatus"], "running");
    EXPECT_EQ(first["TaskStates"]["server"]["State"], "running");
    // The two optional parts have opposite defaults: task states are sent unless refused,
    // resources only when asked for.
    EXPECT_TRUE(first["AllocatedResources"].is_null());
    EXPECT_EQ(all.doc[1]["ClientStatus"], "complete");
    EXPECT_EQ(all.doc[1]["DesiredStatus"], "stop");
    // The same stubs as the job's own allocation list.
    auto of_job = Fetch(url("/v1/job/mcp-trevask-0/allocations"));
    ASSERT_EQ(of_job.doc.size(), 1u);
    EXPECT_EQ(of_job.doc[0], first);

    auto lean = Fetch(url("/v1/allocations?task_states=false&resources=false"));
    EXPECT_TRUE(lean.doc[0]["TaskStates"].is_null());
    auto rich = Fetch(url("/v1/allocations?resources=true"));
    const json& port = rich.doc[0]["AllocatedResources"]["Shared"]["Ports"][0];
    EXPECT_EQ(port["Label"], "http");
    EXPECT_GE(port["Value"], 20000);  // a quiet allocation's port: nothing listens on it
    // Asking for resources must not change the task states, which keep their own default.
    EXPECT_EQ(rich.doc[0]["TaskStates"], first["TaskStates"]);

    const struct {
        std::string filter;
        std::vector<std::string> want;  // job IDs
    } filters[] = {
        {R"(ClientStatus == "running" and JobID matches "^mcp-trevask-[0-9]$")",
         {"mcp-trevask-0", "mcp-trevask-2", "mcp-trevask-3", "mcp-trevask-4"}},
        {R"(ClientStatus != "running")", {"mcp-trevask-1"}},
        // The filter sees the whole allocation, its job included, as in Nomad.
        {R"(Job.Meta.server_id == "srv-2")", {"mcp-trevask-2"}},
    };
    for (const auto& c : filters) {
        SCOPED_TRACE(c.filter);
        auto page = Fetch(url("/v1/allocations" + Query({{"filter", c.filter}})));
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_EQ(members(page.doc, "JobID"), c.want);
    }

    int calls = 0;
    json paged = allPages(url("/v1/allocations?per_page=3"), calls);
    EXPECT_EQ(paged, all.doc);
    // Seven allocations at three per page make pages of 3, 3 and 1.
    EXPECT_EQ(calls, 3);
    auto page = Fetch(url("/v1/allocations?per_page=1"));
    // Without a prefix the token is "<CreateIndex>.<ID>" of the first allocation not returned,
    // here the second of the full list.
    EXPECT_EQ(page.headers.Get("X-Nomad-NextToken"),
              fmt::format("{}.{}", all.doc[1]["CreateIndex"].get<uint64_t>(),
                          all.doc[1]["ID"].get<std::string>()));

    const auto id = first["ID"].get<std::string>();
    // A complete ID is also a prefix, and it matches that one allocation alone.
    auto by_prefix = Fetch(url("/v1/allocations" + Query({{"prefix", id}})));
    EXPECT_EQ(members(by_prefix.doc, "ID"), std::vector<std::string>{id});
}

TEST(NomadSimQuiet, PlanWithoutServingRunsTheAllocationOnAFakePort) {
    // Declared before nomad, which gets a pointer to it, so that it is destroyed after nomad.
    ConsulSim consul;
    NomadSim nomad({.consul = &consul});
    // Set before the job is registered, so that the plan is in force when its allocation is
    // placed.
    nomad.SetPlan("mcp-", {.serve = false});
    auto id = nomad.RunJobHCL(numberedJob(7));
    ASSERT_TRUE(id) << id.error().Text();
    ASSERT_TRUE(nomad.WaitForPlacement(*id, std::chrono::seconds(5)));
    auto allocs = nomad.AllocationIDs(*id);
    ASSERT_EQ(allocs.size(), 1u);
    auto alloc = nomad.Allocation(allocs[0]);
    ASSERT_TRUE(alloc);
    EXPECT_EQ((*alloc)["ClientStatus"], "running");
    const int port = (*alloc)["AllocatedResources"]["Shared"]["Ports"][0]["Value"].get<int>();
    EXPECT_GE(port, 20000);
    auto services = consul.Services();
    ASSERT_EQ(services.size(), 1u);
    // Consul must list the very port the allocation reports, even though no server stands behind
    // it.
    EXPECT_EQ(services[0].port, port);
    // The job's service declares an HTTP check, yet no health request may be counted for an
    // allocation that does not serve.
    EXPECT_EQ(nomad.HealthRequests(allocs[0]), 0);
}

// An instance's port belongs to it from placement on: no other socket may bind it, not in the
// moment its server takes it over from the placeholder either (a connect() choosing its local
// port in that moment failed an allocation now and then).
TEST(InstanceServerPort, HeldFromReservationThroughServing) {
    auto server = InstanceServer::Reserve("127.0.0.1");
    ASSERT_TRUE(server) << server.error().Text();
    const int port = (*server)->Port();
    // Both must hold while the port is only reserved: it cannot be bound by others, and a
    // connection to it is not accepted.
    EXPECT_FALSE(testing::LoopbackPortFree(port));
    EXPECT_FALSE(testing::RawSocket(port).Connected()) << "answers before it serves";

    ASSERT_TRUE((*server)->Serve({}));
    EXPECT_FALSE(testing::LoopbackPortFree(port));
    EXPECT_TRUE(testing::RawSocket(port).Connected());
    (*server)->Stop();
    // Stop must give the port back, or later binds to it would fail.
    EXPECT_TRUE(testing::LoopbackPortFree(port));
}

// Counts the entries of Linux's /proc/self/fd. The iterator's own descriptor is among them, but it
// is in each count, so differences between two calls are right.
size_t openDescriptors() {
    auto fds = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

TEST(NomadSimQuiet, FiveThousandJobsRunWithoutSocketsAndListInAFewCalls) {
    constexpr int kJobs = 5000;
    ConsulSim consul;
    NomadSim nomad({.consul = &consul});
    // Taken once both simulators exist, so their own sockets belong to the baseline. The margin of
    // 20 below leaves room for incidental descriptors but not for one per job.
    const size_t descriptors = openDescriptors();
    auto ids = nomad.RunQuietJobs(kNumberedJob, kJobs);
    ASSERT_TRUE(ids) << ids.error().Text();
    ASSERT_EQ(ids->size(), size_t{kJobs});
    // The IDs come back in the order of their numbers, from 0 to 4999.
    EXPECT_EQ(ids->back(), "mcp-trevask-4999");
    EXPECT_LT(openDescriptors(), descriptors + 20);
    EXPECT_EQ(consul.Services().size(), size_t{kJobs});

    int calls = 0;
    json jobs =
        allPages(nomad.URL() + "/v1/jobs?prefix=mcp-trevask-&meta=true&per_page=2000", calls);
    // 5000 jobs at 2000 per page make pages of 2000, 2000 and 1000.
    EXPECT_EQ(calls, 3);
    std::vector<std::string> want = *ids;
    // The list is ordered by ID as text, where mcp-trevask-10 comes before mcp-trevask-2, so the
    // numerically ordered IDs must be sorted first.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(members(jobs, "ID"), want);
    for (const json& stub : jobs) {
        const auto id = stub["ID"].get<std::string>();
        ASSERT_EQ(stub["Status"], "running") << id;
        // What follows the last "-" is the job's number: mcp-trevask-4999 must carry srv-4999.
        // ASSERT ends the test at the first wrong stub instead of reporting thousands.
        ASSERT_EQ(stub["Meta"]["server_id"], "srv-" + id.substr(id.rfind('-') + 1)) << id;
    }

    auto allocs =
        Fetch(nomad.URL() + "/v1/allocations" +
              Query({{"filter", R"(JobID matches "^mcp-trevask-")"}, {"task_states", "false"}}));
    ASSERT_EQ(allocs.status, 200) << allocs.body;
    ASSERT_EQ(allocs.doc.size(), size_t{kJobs});
    std::set<std::string> alloc_jobs;
    std::vector<std::string> alloc_ids;
    for (const json& stub : allocs.doc) {
        ASSERT_EQ(stub["ClientStatus"], "running");
        alloc_jobs.insert(stub["JobID"].get<std::string>());
        alloc_ids.push_back(stub["ID"].get<std::string>());
    }
    // 5000 allocations with 5000 different job IDs mean exactly one for each job.
    EXPECT_EQ(alloc_jobs.size(), size_t{kJobs});

    // With a prefix the allocations come in ID order, and the token is the next one's ID.
    std::sort(alloc_ids.begin(), alloc_ids.end());
    // One character is short enough for many IDs to share it; the check for more than 100 below
    // makes sure that there is a second page.
    const std::string prefix = alloc_ids[0].substr(0, 1);
    std::vector<std::string> with_prefix;
    for (const auto& id : alloc_ids) {
        if (id.starts_with(prefix)) {
            with_prefix.push_back(id);
        }
    }
    auto page = Fetch(nomad.URL() + "/v1/allocations?per_page=100&prefix=" + prefix);
    ASSERT_GT(with_prefix.size(), 100u);
    // The first page holds positions 0 to 99, so the token is the ID at position 100.
    EXPECT_EQ(page.headers.Get("X-Nomad-NextToken"), with_prefix[100]);
    json prefixed = allPages(nomad.URL() + "/v1/allocations?per_page=100&prefix=" + prefix, calls);
    EXPECT_EQ(members(prefixed, "ID"), with_prefix);
}

}  // namespace
}  // namespace trevask::sim
