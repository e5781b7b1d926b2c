/*
 * Runs the Nomad client against a simulator that answers over HTTP, and checks both directions:
 * what the client makes of the replies, and what it sends, read back from the simulator's list of
 * requests. Jobs are registered through the client or put straight into the simulator with
 * RunJobHCL. Placement happens some time after registration, so a test that needs a running
 * allocation waits for it before it reads. Client calls return either a value or an error whose
 * text is compared exactly in many places.
 */
#include "common/nomad/client.hpp"

#include <gtest/gtest.h>

#include "tests/sim/nomad_sim.hpp"

namespace trevask::nomad {
namespace {

using sim::AllocationPlan;
using sim::NomadSim;
using sim::PortLayout;

// The longest a test waits for a placement, not a fixed delay.
constexpr auto kWait = std::chrono::seconds(5);

// Builds a minimal job with one group and one task. Doubled braces in the template become single
// ones in the result. The ports text is an argument and not part of the template, so its braces
// are written once and pass through unchanged.
std::string jobFile(std::string_view id, std::string_view ports = "port \"http\" {}") {
    return fmt::format(R"hcl(
job "{}" {{
  datacenters = ["dc1"]
  group "server" {{
    network {{
      {}
    }}
    task "server" {{
      driver = "docker"
      config {{
        image = "ghcr.io/acme/weather:1.2.3"
      }}
    }}
  }}
}}
)hcl",
                       id, ports);
}

std::unique_ptr<Client> newClient(const std::string& address, std::string region = "",
                                  std::string token = "") {
    // Region and token are empty unless a test sets them.
    auto client = Client::New({.Address = address,
                               .Region = std::move(region),
                               .SecretID = std::move(token),
                               .Timeout = std::chrono::seconds(5)});
    EXPECT_TRUE(client) << client.error().Text();
    return std::move(*client);
}

// The static local is built on first use and lives until the program ends, so the reference stays
// valid for the calls that take it.
const Context& bg() {
    static const Context ctx = Context::Background();
    return ctx;
}

TEST(NomadClient, ParsesRegistersListsReadsAndPurgesAJob) {
    NomadSim nomad;
    auto client = newClient(nomad.URL());

    auto leader = client->Leader(bg());
    ASSERT_TRUE(leader) << leader.error().Text();
    EXPECT_EQ(*leader, "127.0.0.1:4647");

    auto job = client->ParseHCL(bg(), jobFile("mcp-trevask-weather-k3x7qv2a"), true);
    ASSERT_TRUE(job) << job.error().Text();
    EXPECT_EQ(job->ID, "mcp-trevask-weather-k3x7qv2a");
    // Raw holds the job as the JSON that the parse call returned, with Nomad's own field names.
    EXPECT_EQ(job->Raw["TaskGroups"][0]["Tasks"][0]["Driver"], "docker");

    auto registered = client->Register(bg(), *job);
    ASSERT_TRUE(registered) << registered.error().Text();
    EXPECT_FALSE(registered->EvalID.empty());
    // A second job with another prefix, so that the list below would have two entries if the
    // prefix were ignored.
    ASSERT_TRUE(nomad.RunJobHCL(jobFile("other-job")));

    auto listed = client->List(bg(), "mcp-trevask-");
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, job->ID);
    EXPECT_EQ((*listed)[0].Name, job->ID);
    EXPECT_GT((*listed)[0].SubmitTime, 0);

    // Info is asked after the wait because the job becomes "running" through its placement.
    ASSERT_TRUE(nomad.WaitForPlacement(job->ID, kWait));
    auto read = client->Info(bg(), job->ID);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(read->Status, "running");
    EXPECT_EQ(read->SubmitTime, (*listed)[0].SubmitTime);

    auto allocs = client->Allocations(bg(), job->ID, false);
    ASSERT_TRUE(allocs) << allocs.error().Text();
    ASSERT_EQ(allocs->size(), 1u);
    // A reference into allocs, which has to stay alive and unchanged while stub is used.
    const AllocationListStub& stub = (*allocs)[0];
    EXPECT_EQ(stub.ClientStatus, "running");
    EXPECT_EQ(stub.JobID, job->ID);
    EXPECT_GT(stub.CreateTime, 0);
    EXPECT_GE(stub.ModifyTime, stub.CreateTime);

    auto node = client->NodeInfo(bg(), stub.NodeID);
    ASSERT_TRUE(node) << node.error().Text();
    EXPECT_EQ(node->Attributes.at("unique.network.ip-address"), "127.0.0.1");
    EXPECT_EQ(node->HTTPAddr, "127.0.0.1:4646");

    // The purge matters: Nomad keeps a job that is merely stopped, and it could still be read and
    // listed afterwards.
    ASSERT_TRUE(client->Deregister(bg(), job->ID, /*purge=*/true));
    auto gone = client->Info(bg(), job->ID);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), "Unexpected response code: 404 (job not found)");
    // The status code can be had from the error itself through As, so callers need not search the
    // text for 404.
    const auto* api = As<APIError>(gone.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 404);
    EXPECT_TRUE(client->List(bg(), "mcp-trevask-")->empty());
}

// The simulator is told for each job where to put the ports in its reply. The labels found are
// collected with the name of their place in front, so the comparison shows both which places were
// filled and in which order the ports came.
TEST(NomadClient, ReadsPortsWhereverTheAllocationListsThem) {
    const PortLayout layouts[] = {PortLayout::kResourcesAndShared, PortLayout::kResourcesOnly,
                                  PortLayout::kSharedNetworksOnly, PortLayout::kSharedPortsOnly};
    NomadSim nomad;
    auto client = newClient(nomad.URL());
    int n = 0;
    for (PortLayout layout : layouts) {
        SCOPED_TRACE(n);
        std::string id = fmt::format("job-{}", n++);
        // Set before the job runs, since the placement that follows is made from the plan.
        nomad.SetPlan(id, AllocationPlan{.ports = layout});
        ASSERT_TRUE(
            nomad.RunJobHCL(jobFile(id, "port \"http\" {}\n port \"db\" { static = 5432 }")));
        ASSERT_TRUE(nomad.WaitForPlacement(id, kWait));
        auto alloc = client->AllocationInfo(bg(), nomad.AllocationIDs(id).at(0));
        ASSERT_TRUE(alloc) << alloc.error().Text();

        std::vector<std::string> found;
        // Resources and AllocatedResources can each be missing from a reply, so both are tested
        // before use.
        if (alloc->Resources) {
            for (const auto& net : alloc->Resources->Networks) {
                for (const auto& p : net.DynamicPorts) {
                    found.push_back("resources:" + p.Label);
                }
                // "db" has a static port and is listed under ReservedPorts. That is why the loops
                // over DynamicPorts find "http" alone.
                EXPECT_EQ(net.ReservedPorts.at(0).Value, 5432);
            }
        }
        if (alloc->AllocatedResources) {
            for (const auto& net : alloc->AllocatedResources->Shared.Networks) {
                for (const auto& p : net.DynamicPorts) {
                    found.push_back("shared:" + p.Label);
                }
            }
            // This list does not separate static from dynamic ports, so "db" turns up here too.
            for (const auto& p : alloc->AllocatedResources->Shared.Ports) {
                found.push_back("ports:" + p.Label);
            }
        }
        switch (layout) {
            case PortLayout::kResourcesAndShared:
                EXPECT_EQ(found, (std::vector<std::string>{"resources:http", "shared:http",
                                                           "ports:db", "ports:http"}));
                break;
            case PortLayout::kResourcesOnly:
                EXPECT_EQ(found, std::vector<std::string>{"resources:http"});
                break;
            case PortLayout::kSharedNetworksOnly:
                EXPECT_EQ(found, std::vector<std::string>{"shared:http"});
                break;
            case PortLayout::kSharedPortsOnly:
                EXPECT_EQ(found, (std::vector<std::string>{"ports:db", "ports:http"}));
                break;
        }
    }
}

TEST(NomadClient, AllocationsComeNewestFirstAndAllIncludesEarlierRegistrations) {
    NomadSim nomad;
    auto client = newClient(nomad.URL());
    ASSERT_TRUE(nomad.RunJobHCL(jobFile("j")));
    // Purging ends the first registration. The next run starts a new job under the same ID, and
    // the first allocation no longer belongs to it.
    ASSERT_TRUE(client->Deregister(bg(), "j", /*purge=*/true));
    ASSERT_TRUE(nomad.RunJobHCL(jobFile("j")));
    ASSERT_TRUE(nomad.RunJobHCL(jobFile("j")));  // an update: a new allocation, same job

    auto current = client->Allocations(bg(), "j", false);
    auto all = client->Allocations(bg(), "j", true);
    ASSERT_TRUE(current && all);
    // Two allocations from the second registration and its update; the third, from before the
    // purge, is seen only when asking for all.
    ASSERT_EQ(current->size(), 2u);
    ASSERT_EQ(all->size(), 3u);
    // A higher CreateIndex means created later, so the newest comes first.
    EXPECT_GT((*current)[0].CreateIndex, (*current)[1].CreateIndex);
    EXPECT_GT((*all)[1].CreateIndex, (*all)[2].CreateIndex);
    EXPECT_NE((*current)[0].ClientStatus, "complete");
}

TEST(NomadClient, SendsTokenAndRegionAndKeepsTheTokenOutOfErrors) {
    const std::string token = "s3cr3t-token-value";
    // The simulator accepts just this region and this token.
    NomadSim nomad({.region = "eu", .token = token});

    auto good = newClient(nomad.URL(), "eu", token);
    ASSERT_TRUE(good->List(bg(), "")) << "token and region accepted";
    auto request = nomad.Requests().back();
    // The token travels in a header and the region in the query. This split is what keeps the
    // token out of URLs, and so out of the errors that quote them.
    EXPECT_EQ(request.headers.Get("X-Nomad-Token"), token);
    EXPECT_EQ(request.Query("region"), "eu");

    const struct {
        std::string region, token, want;
    } cases[] = {
        {"eu", "", "Unexpected response code: 403 (Permission denied)"},
        {"eu", "wrong-" + token, "Unexpected response code: 403 (ACL token not found)"},
        {"us", token, "Unexpected response code: 500 (No path to region)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The client lives until the end of this statement; listed holds its result on its own.
        auto listed = newClient(nomad.URL(), c.region, c.token)->List(bg(), "");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().Text(), c.want);
    }

    // A transport failure names the URL, which never holds the token.
    auto closed = newClient("http://127.0.0.1:1", "eu", token)->Info(bg(), "job");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text().find(token), std::string::npos) << closed.error().Text();
}

TEST(NomadClient, PercentEncodesIDsAndPrefixes) {
    NomadSim nomad;
    auto client = newClient(nomad.URL());
    // Holds the characters that would end or split a path segment or start a query if sent as they
    // are.
    const std::string id = "mcp-trevask-a/b?c=d&e#f-k3x7qv2a";

    auto read = client->Info(bg(), id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "Unexpected response code: 404 (job not found)");
    auto request = nomad.Requests().back();
    EXPECT_EQ(request.target, "/v1/job/mcp-trevask-a%2Fb%3Fc%3Dd%26e%23f-k3x7qv2a");
    // Decoded again on the other side, the ID is still one segment and equal to what was passed
    // in.
    EXPECT_EQ(request.segments.back(), id);

    ASSERT_TRUE(client->Allocations(bg(), id, true));
    EXPECT_EQ(nomad.Requests().back().segments,
              (std::vector<std::string>{"v1", "job", id, "allocations"}));
    // Sent unencoded, this would arrive as two prefix parameters, "a" and "b".
    ASSERT_TRUE(client->List(bg(), "a&prefix=b"));
    EXPECT_EQ(nomad.Requests().back().Query("prefix"), "a&prefix=b");
    ASSERT_FALSE(client->AllocationInfo(bg(), "../node/x"));
    // With its slashes encoded the ID stays inside the allocation segment and cannot lead to
    // /v1/node/x.
    EXPECT_EQ(nomad.Requests().back().target, "/v1/allocation/..%2Fnode%2Fx");
}

TEST(NomadClient, RefusesAnAddressItCannotUse) {
    // An address without a scheme is accepted. No simulator runs in this test, so New has to judge
    // the address by its text.
    EXPECT_TRUE(Client::New({.Address = "127.0.0.1:4646"}));
    auto bad = Client::New({.Address = "ftp://nomad:4646"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(),
              "invalid address \"ftp://nomad:4646\": unsupported scheme \"ftp\"");
}

}  // namespace
}  // namespace trevask::nomad
