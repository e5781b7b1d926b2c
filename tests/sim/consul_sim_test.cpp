/*
 * Drives the Consul simulator over its HTTP endpoints and checks the health answers. Each test
 * sets state through direct calls such as RegisterService or SetNodeStatus, reads it back with
 * Fetch, and compares the status, headers and JSON with what those calls should have produced. The
 * fixture starts with three services on two nodes, while the scale test builds its own simulator.
 * The blocking test needs a second thread, because its change must be made while a query is
 * outstanding.
 */
#include "tests/sim/consul_sim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "tests/sim/sim_test_client.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;

// The name and the single check derive from the ID: "a" gives "svc-a" and "check-a", which the
// expectations below spell out.
ConsulService service(std::string id, std::vector<std::string> tags, std::string status,
                      std::string node = "sim-node-1") {
    // The ID is copied rather than moved because the name and the check's ID are still built from
    // it further down.
    return {
        .id = id,
        .name = "svc-" + id,
        .tags = std::move(tags),
        .meta = {},
        .address = "",
        .port = 8080,
        .node = std::move(node),
        .node_address = "127.0.0.1",
        .checks = {{.id = "check-" + id, .name = "", .status = std::move(status), .output = ""}}};
}

// The "<Node>/<CheckID>" of each check listed.
std::vector<std::string> checkKeys(const json& checks) {
    // The order of the answer is kept, so comparing the result also pins the order of the listing.
    std::vector<std::string> out;
    for (const json& check : checks) {
        out.push_back(check.value("Node", "") + "/" + check.value("CheckID", ""));
    }
    return out;
}

// The result points into checks, so the document must outlive it; callers therefore keep the
// answer in a variable. Both names are needed to pick one check, since serfHealth exists on
// several nodes. Null when nothing matches.
const json* findCheck(const json& checks, std::string_view node, std::string_view id) {
    for (const json& check : checks) {
        if (check["Node"] == node && check["CheckID"] == id) {
            return &check;
        }
    }
    return nullptr;
}

// GoogleTest builds a new fixture for each test, so a status changed in one test does not reach
// another.
class ConsulSimHealthState : public ::testing::Test {
 protected:
    void SetUp() override {
        // Only "a" sits on node-a; "b" and "c" share the default node. One check per service plus
        // a serfHealth per node makes five checks, with all three statuses among them.
        consul_.RegisterService(service("a", {"trevask-mcp-server"}, "passing", "node-a"));
        consul_.RegisterService(service("b", {"other"}, "critical"));
        consul_.RegisterService(service("c", {"trevask-mcp-server", "v2"}, "warning"));
    }

    Fetched checks(const std::string& query = "") const {
        return Fetch(consul_.URL() + "/v1/health/state/any" + query);
    }

    ConsulSim consul_;
};

TEST_F(ConsulSimHealthState, ListsTheChecksOfEveryNodeAndServiceByStateAndFilter) {
    // The "maintenance" row pins that a state no check is in gives 200 with an empty list, not an
    // error.
    const struct {
        std::string state;
        std::string filter;
        std::vector<std::string> want;
    } cases[] = {
        {"any",
         "",
         {"node-a/check-a", "node-a/serfHealth", "sim-node-1/check-b", "sim-node-1/check-c",
          "sim-node-1/serfHealth"}},
        {"passing", "", {"node-a/check-a", "node-a/serfHealth", "sim-node-1/serfHealth"}},
        {"warning", "", {"sim-node-1/check-c"}},
        {"critical", "", {"sim-node-1/check-b"}},
        {"maintenance", "", {}},
        {"any", R"("trevask-mcp-server" in ServiceTags)", {"node-a/check-a", "sim-node-1/check-c"}},
        {"passing", R"("trevask-mcp-server" in ServiceTags)", {"node-a/check-a"}},
        {"any", R"(ServiceID == "")", {"node-a/serfHealth", "sim-node-1/serfHealth"}},
        {"any", R"(ServiceTags is empty and Node == "node-a")", {"node-a/serfHealth"}},
        {"any",
         R"(ServiceName == "svc-b" or Status == "warning")",
         {"sim-node-1/check-b", "sim-node-1/check-c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state + " " + c.filter);
        auto answer = Fetch(consul_.URL() + "/v1/health/state/" + c.state +
                            (c.filter.empty() ? "" : Query({{"filter", c.filter}})));
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(checkKeys(answer.doc), c.want);
        // Nothing changes the simulator between the answer and this call, so the two indexes must
        // be equal.
        EXPECT_EQ(answer.headers.Get("X-Consul-Index"), std::to_string(consul_.Index()));
    }

    auto all = checks();
    const json* serf = findCheck(all.doc, "node-a", "serfHealth");
    ASSERT_NE(serf, nullptr);
    EXPECT_EQ((*serf)["Name"], "Serf Health Status");
    EXPECT_EQ((*serf)["Status"], "passing");
    // A node's check belongs to no service, yet its service fields are present and empty. The
    // filter ServiceID == "" relies on that, as a missing field does not equal an empty string.
    EXPECT_EQ((*serf)["ServiceName"], "");
    EXPECT_EQ((*serf)["ServiceTags"], json::array());
    const json* a = findCheck(all.doc, "node-a", "check-a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((*a)["ServiceID"], "a");
    EXPECT_EQ((*a)["ServiceName"], "svc-a");
    EXPECT_EQ((*a)["ServiceTags"], json({"trevask-mcp-server"}));
    EXPECT_EQ((*a)["Type"], "http");
    for (const char* field : {"Notes", "Output", "CreateIndex", "ModifyIndex"}) {
        EXPECT_TRUE(a->contains(field)) << field;
    }

    auto bad = checks(Query({{"filter", R"(ServiceTags contains)"}}));
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Failed to create boolean expression evaluator: 1:21 (20)"))
        << bad.body;
    EXPECT_EQ(Fetch(consul_.URL() + "/v1/health/state/").status, 400);
}

TEST_F(ConsulSimHealthState, BlocksUntilAnyCheckChangesAndMovesOnlyThatChecksIndex) {
    // The cases run in order against the same simulator and their changes add up: node-a's check
    // is already critical when its node fails.
    const struct {
        std::string name;
        std::function<void(ConsulSim&)> change;
        std::string node, check;  // the check that changed
        std::string status;       // its status afterwards; empty when it is gone
    } cases[] = {
        {"check status", [](ConsulSim& c) { c.SetCheckStatus("a", "critical"); }, "node-a",
         "check-a", "critical"},
        {"node status", [](ConsulSim& c) { c.SetNodeStatus("node-a", "critical"); }, "node-a",
         "serfHealth", "critical"},
        {"registered",
         [](ConsulSim& c) { c.RegisterService(service("d", {"trevask-mcp-server"}, "passing")); },
         "sim-node-1", "check-d", "passing"},
        {"deregistered", [](ConsulSim& c) { c.DeregisterService("b"); }, "sim-node-1", "check-b",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This fetch must come before the requests are counted, or it could be taken for the
        // blocked one below.
        auto before = checks();
        const std::string index = before.headers.Get("X-Consul-Index");
        const size_t asked = consul_.Requests().size();
        auto blocked = std::async(std::launch::async, [&] {
            return checks(Query({{"index", index}, {"wait", "30s"}}));
        });
        // Waits until the simulator has recorded the query, so the change comes after its arrival.
        // If the query is not waiting yet by then, the index has already passed the requested one
        // and it is answered all the same.
        while (consul_.Requests().size() == asked) {
            std::this_thread::yield();
        }
        c.change(consul_);
        auto after = blocked.get();
        ASSERT_EQ(after.status, 200) << after.body;
        // A query that merely ran out its 30 seconds would carry the old index and fail here.
        EXPECT_GT(std::stoull(after.headers.Get("X-Consul-Index")), std::stoull(index));

        const json* changed = findCheck(after.doc, c.node, c.check);
        if (c.status.empty()) {
            EXPECT_EQ(changed, nullptr);
        } else {
            ASSERT_NE(changed, nullptr);
            EXPECT_EQ((*changed)["Status"], c.status);
            const json* old = findCheck(before.doc, c.node, c.check);
            // A check that was just registered has no earlier entry, so its index only has to be
            // above zero.
            EXPECT_GT((*changed)["ModifyIndex"], old == nullptr ? json(0) : (*old)["ModifyIndex"]);
        }
        // Every other check keeps its ModifyIndex.
        for (const json& check : after.doc) {
            const json* old = findCheck(before.doc, check["Node"].get<std::string>(),
                                        check["CheckID"].get<std::string>());
            // The changed check is recognised by address, which works because both pointers lead
            // into after.doc. After a deregistration it is null, so every check left is compared.
            if (&check != changed && old != nullptr) {
                EXPECT_EQ(check["ModifyIndex"], (*old)["ModifyIndex"]) << check["CheckID"];
            }
        }
    }
}

TEST_F(ConsulSimHealthState, ANodeThatFailsTakesItsServicesOutOfThePassingOnes) {
    // The service's own check stays passing; only serfHealth fails, and that alone must hide the
    // service from the passing filter.
    consul_.SetNodeStatus("node-a", "critical");
    auto all = checks();
    const json* serf = findCheck(all.doc, "node-a", "serfHealth");
    ASSERT_NE(serf, nullptr);
    EXPECT_EQ((*serf)["Output"], "Agent not live or unreachable");

    auto passing = Fetch(consul_.URL() + "/v1/health/service/svc-a?passing");
    EXPECT_EQ(passing.doc, json::array());
    auto any = Fetch(consul_.URL() + "/v1/health/service/svc-a");
    ASSERT_EQ(any.doc.size(), 1u);
    // Here the node's check comes before the service's, unlike in the state listing, where check-a
    // precedes serfHealth.
    EXPECT_EQ(checkKeys(any.doc[0]["Checks"]),
              std::vector<std::string>({"node-a/serfHealth", "node-a/check-a"}));
    EXPECT_EQ(any.doc[0]["Checks"][0]["Status"], "critical");

    // Recovery of the node is enough to bring the service back, without registering it again.
    consul_.SetNodeStatus("node-a", "passing");
    EXPECT_EQ(Fetch(consul_.URL() + "/v1/health/service/svc-a?passing").doc.size(), 1u);
}

// Even numbers get the searched tag, which makes 2500 of 5000, and the last digit picks one of ten
// nodes.
TEST(ConsulSimScale, FiveThousandServicesAnswerByTagAndByName) {
    constexpr int kServices = 5000;
    ConsulSim consul;
    for (int i = 0; i < kServices; i++) {
        consul.RegisterService(service(std::to_string(i),
                                       {i % 2 == 0 ? "trevask-mcp-server" : "other"}, "passing",
                                       fmt::format("node-{}", i % 10)));
    }
    auto tagged = Fetch(consul.URL() + "/v1/health/state/any" +
                        Query({{"filter", R"("trevask-mcp-server" in ServiceTags)"}}));
    ASSERT_EQ(tagged.status, 200) << tagged.body;
    EXPECT_EQ(tagged.doc.size(), size_t{kServices / 2});
    auto all = Fetch(consul.URL() + "/v1/health/state/any");
    EXPECT_EQ(all.doc.size(), size_t{kServices + 11});  // and 10 nodes and the agent's own

    auto one = Fetch(consul.URL() + "/v1/health/service/svc-4242");
    ASSERT_EQ(one.doc.size(), 1u);
    EXPECT_EQ(one.doc[0]["Service"]["ID"], "4242");
    // 4242 % 10 is 2, hence node-2.
    EXPECT_EQ(one.doc[0]["Node"]["Node"], "node-2");
}

}  // namespace
}  // namespace trevask::sim
