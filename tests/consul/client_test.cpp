/*
 * Checks the Consul client against a simulated Consul server that each test starts for itself. A
 * test points a client at the simulator's address, makes a call, and compares the decoded answer
 * with the state it registered; several also read the last recorded request to see what was really
 * sent. Blocking queries tie the calls together: the index of one answer is handed to the next
 * query, which then waits for a newer one. Failures are compared by their exact text, since that
 * is what callers get to log.
 */
#include "common/consul/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/sim/consul_sim.hpp"
#include "tests/support/eventually.hpp"

namespace trevask::consul {
namespace {

using sim::ConsulService;
using sim::ConsulSim;

// Uses EXPECT because gtest's fatal ASSERT macros compile only in functions that return void; the
// error text goes into the failure message.
std::unique_ptr<Client> newClient(const std::string& address, std::string token = "") {
    auto client = Client::New({.Address = address, .Token = std::move(token)});
    EXPECT_TRUE(client) << client.error().Text();
    return std::move(*client);
}

const Context& bg() {
    static const Context ctx = Context::Background();
    return ctx;
}

// Only the id and the health status vary. The service has no address of its own, just its node's,
// and its single check carries the given status, which is what the passing filter looks at.
ConsulService weather(std::string id, std::string status = "passing") {
    return {.id = std::move(id),
            .name = "mcp-weather",
            .tags = {"trevask-mcp-server"},
            .meta = {{"server_name", "weather"}, {"job_id", "mcp-trevask-weather-k3x7qv2a"}},
            .address = "",
            .port = 25001,
            .node = "node-a",
            .node_address = "127.0.0.1",
            .checks = {{.id = {}, .name = {}, .status = std::move(status), .output = {}}}};
}

TEST(ConsulClient, ReadsTheLeaderWithABareOrSchemedAddress) {
    ConsulSim consul;
    for (const std::string& address : {consul.Address(), consul.URL()}) {
        SCOPED_TRACE(address);
        auto leader = newClient(address)->Leader(bg());
        ASSERT_TRUE(leader) << leader.error().Text();
        EXPECT_EQ(*leader, "127.0.0.1:8300");
    }
    // The scheme is checked while the client is built, so the error appears without any request.
    auto bad = Client::New({.Address = "unix:///tmp/consul.sock"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(),
              "invalid address \"unix:///tmp/consul.sock\": unsupported scheme \"unix\"");
}

TEST(ConsulClient, CatalogQueryBlocksUntilTheCatalogChanges) {
    ConsulSim consul;
    auto client = newClient(consul.Address());

    auto first = client->CatalogServices(bg(), {});
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->Services, (std::map<std::string, std::vector<std::string>>{{"consul", {}}}));
    EXPECT_EQ(first->Meta.LastIndex, consul.Index());
    EXPECT_TRUE(first->Meta.KnownLeader);

    // Nothing changes: the query comes back with the same index once the wait runs out.
    auto start = std::chrono::steady_clock::now();
    // Passing the index just received turns this into a blocking query, and the short wait bounds
    // it. Only a lower limit on the elapsed time is checked, so a slow machine cannot fail the
    // test.
    auto idle = client->CatalogServices(
        bg(), {.WaitIndex = first->Meta.LastIndex, .WaitTime = std::chrono::milliseconds(150)});
    ASSERT_TRUE(idle) << idle.error().Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(idle->Meta.LastIndex, first->Meta.LastIndex);
    auto request = consul.Requests().back();
    EXPECT_EQ(request.Query("index"), std::to_string(first->Meta.LastIndex));
    EXPECT_EQ(request.Query("wait"), "150ms");

    // A registration wakes the query long before its wait ends.
    const size_t asked = consul.RequestCount();
    // The async policy forces a thread of its own. A deferred call would not send its request
    // until get(), and the check below would wait for it in vain.
    auto blocked = std::async(std::launch::async, [&] {
        return client->CatalogServices(
            bg(), {.WaitIndex = first->Meta.LastIndex, .WaitTime = std::chrono::minutes(5)});
    });
    // Until the query waits in the simulator.
    ASSERT_TRUE(trevask::testing::Eventually([&] { return consul.RequestCount() > asked; }));
    consul.RegisterService(weather("svc-1"));
    // One minute is far below the query's five-minute wait, so an answer by then was caused by the
    // registration and not by the wait running out.
    ASSERT_EQ(blocked.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto changed = blocked.get();
    ASSERT_TRUE(changed) << changed.error().Text();
    EXPECT_GT(changed->Meta.LastIndex, first->Meta.LastIndex);
    EXPECT_EQ(changed->Services.at("mcp-weather"), std::vector<std::string>{"trevask-mcp-server"});
}

TEST(ConsulClient, HealthOfAServiceWithThePassingFilter) {
    ConsulSim consul;
    consul.RegisterService(weather("svc-1"));
    consul.RegisterService(weather("svc-2", "critical"));
    auto client = newClient(consul.Address());

    auto all = client->HealthService(bg(), "mcp-weather", "", false, {});
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(all->Entries.size(), 2u);

    // With the filter on, svc-2 drops out because its check is critical, leaving one entry of the
    // two above.
    auto passing = client->HealthService(bg(), "mcp-weather", "", true, {});
    ASSERT_TRUE(passing) << passing.error().Text();
    EXPECT_TRUE(consul.Requests().back().HasQuery("passing"));
    ASSERT_EQ(passing->Entries.size(), 1u);
    const ServiceEntry& entry = passing->Entries[0];
    EXPECT_EQ(entry.Node.Node, "node-a");
    EXPECT_EQ(entry.Node.Address, "127.0.0.1");
    EXPECT_EQ(entry.Service.ID, "svc-1");
    EXPECT_EQ(entry.Service.Service, "mcp-weather");
    EXPECT_EQ(entry.Service.Address, "");
    EXPECT_EQ(entry.Service.Port, 25001);
    EXPECT_EQ(entry.Service.Meta.at("server_name"), "weather");
    EXPECT_EQ(entry.Service.Tags, std::vector<std::string>{"trevask-mcp-server"});
    ASSERT_EQ(entry.Checks.size(), 2u);  // the node's own check and the service's
    EXPECT_EQ(entry.Checks[0].CheckID, "serfHealth");
    EXPECT_EQ(entry.Checks[1].ServiceID, "svc-1");
    EXPECT_EQ(entry.Checks[1].Status, "passing");
    EXPECT_GT(passing->Meta.LastIndex, 0u);
}

// The name holds characters that have a meaning in a URL. Left as they are, "/" would add a path
// segment and "?passing=0" would become a query parameter that changes the filter. An unknown
// service is a success with no entries, not an error.
TEST(ConsulClient, PercentEncodesTheServiceName) {
    ConsulSim consul;
    auto client = newClient(consul.Address());
    auto health = client->HealthService(bg(), "a/b?passing=0&c", "", false, {});
    ASSERT_TRUE(health) << health.error().Text();
    EXPECT_TRUE(health->Entries.empty());
    auto request = consul.Requests().back();
    EXPECT_EQ(request.target, "/v1/health/service/a%2Fb%3Fpassing%3D0%26c");
    EXPECT_FALSE(request.HasQuery("passing"));
}

TEST(ConsulClient, SendsTheTokenAndKeepsItOutOfErrors) {
    const std::string token = "consul-acl-secret";
    ConsulSim consul({.token = token});
    ASSERT_TRUE(newClient(consul.Address(), token)->Leader(bg()));
    EXPECT_EQ(consul.Requests().back().headers.Get("X-Consul-Token"), token);

    auto missing = newClient(consul.Address())->Leader(bg());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "Unexpected response code: 403 (Permission denied)");
    auto wrong = newClient(consul.Address(), "x" + token)->CatalogServices(bg(), {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "Unexpected response code: 403 (ACL not found)");
    // The typed error is still reachable behind the text, so a caller can branch on the status
    // code instead of parsing the message.
    const auto* api = As<APIError>(wrong.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 403);

    // Nothing is expected to listen on port 1, so this error comes from the connection and not
    // from an HTTP answer; the token must be absent from that text too.
    auto closed = newClient("127.0.0.1:1", token)->Leader(bg());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text().find(token), std::string::npos) << closed.error().Text();
}

}  // namespace
}  // namespace trevask::consul
