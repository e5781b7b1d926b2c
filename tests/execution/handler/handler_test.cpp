/*
 * Drives the execution HTTP handler through a router and an ExecutionService, with a fake
 * container backend and a fake sink behind them. SetUp wires these together; call builds a
 * request, sends it through the router and returns the status with the body both parsed and raw.
 * Tests prepare a case by changing the fake container's jobs or errors, then check the reply and,
 * where it matters, what the fake recorded as started or stopped. The clock is manual, so the
 * timestamps in replies can be compared exactly.
 */
#include "execution/handler/handler.hpp"

#include <gtest/gtest.h>

#include "tests/execution/service/fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution::handler {
namespace {

using service::testing::FakeContainer;
using service::testing::FakeSink;

class HandlerTest : public ::testing::Test {
 protected:
    // The routes are registered last, once the handler and the service behind it exist. The
    // settings object is local, but the clock it points to is a fixture member and stays alive for
    // the whole test.
    void SetUp() override {
        auto cfg = std::make_shared<Config>();
        cfg->Nomad.StartupTimeout = std::chrono::seconds(5);
        cfg->CleanupInterval = std::chrono::hours(1);
        config_ = cfg;
        service::ExecutionSettings settings;
        settings.clock = &clock_;
        execution_ = std::make_shared<service::ExecutionService>(
            config_, trevask::testing::CaptureLogger(log_), container_, sink_, nullptr, nullptr,
            scheduler_, service::RunInline(), settings);
        handlers_ = NewExecutionHandler(execution_, trevask::testing::CaptureLogger(log_), config_);
        router_.SetMode(http::Mode::kRelease);
        http::RouteGroup v1 = router_.Group("/v1");
        handlers_->RegisterRoutes(v1);
    }
    // Stops the scheduler while the service and the fakes still exist, since the members are
    // destroyed after TearDown.
    void TearDown() override { scheduler_.Stop(); }

    struct Answer {
        int status;
        nlohmann::ordered_json body;
        std::string raw;
    };
    Answer call(std::string method, std::string path, std::string body = "") {
        http::Request req;
        req.method = std::move(method);
        // The request carries path and query apart, so the text is split at the first '?':
        // "/v1/instances?status=dead" gives the path "/v1/instances" and the query "status=dead".
        // The query stays percent-encoded for the code under test to decode.
        if (size_t q = path.find('?'); q != std::string::npos) {
            req.raw_query = path.substr(q + 1);
            path.resize(q);
        }
        req.path = std::move(path);
        req.body = std::move(body);
        http::Response resp;
        http::RequestContext c(req, resp, router_);
        router_.ServeHTTP(c);
        // The false turns off parse exceptions, so a reply that is not JSON gives a discarded
        // value instead of throwing out of the helper; raw still holds the text.
        return {resp.status, nlohmann::ordered_json::parse(resp.body, nullptr, false), resp.body};
    }

    std::shared_ptr<trevask::testing::LogCapture> log_ =
        std::make_shared<trevask::testing::LogCapture>();
    std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
    std::shared_ptr<FakeContainer> container_ = std::make_shared<FakeContainer>();
    // This is 2024-05-01T12:30:05.5Z, the last_health_check the health view is expected to show.
    // It is declared before scheduler_ and execution_, which are given references to it, so it is
    // destroyed after those members.
    ManualClock clock_{Time::FromUnix(1'714'566'605, 500'000'000)};
    Scheduler scheduler_{clock_};
    std::shared_ptr<const Config> config_;
    std::shared_ptr<service::ExecutionService> execution_;
    std::shared_ptr<ExecutionHandler> handlers_;
    http::Router router_;
};

// ordered_json compares objects as sequences of members, so error before success and message
// before type are part of what the tests check.
nlohmann::ordered_json errorBody(std::string type, std::string message) {
    return {{"error", {{"message", message}, {"type", type}}}, {"success", false}};
}

TEST_F(HandlerTest, CreateRefusesBadPayloads) {
    // Text that is not JSON, an array and a member of the wrong type get the general message. A
    // null body counts as an object without members, so it gets the same answer as {}.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"", "Invalid request payload"},
        {"not json", "Invalid request payload"},
        {"[1,2]", "Invalid request payload"},
        {R"({"server_name": 42})", "Invalid request payload"},
        {"{}", "server_name is required"},
        {"null", "server_name is required"},
        {R"({"server_name": ""})", "server_name is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = call("POST", "/v1/instances", c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, errorBody("validation_error", c.message));
    }
    EXPECT_TRUE(container_->started.empty());
}

TEST_F(HandlerTest, CreateAnswersProvisioningOrTheRunningJob) {
    auto fresh = call("POST", "/v1/instances",
                      R"({"server_name": "weather", "server_id": "s-1", "unknown": true})");
    EXPECT_EQ(fresh.status, 201);
    EXPECT_EQ(
        fresh.raw,
        R"({"data":{"status":"provisioning","labels":null,"created_at":"0001-01-01T00:00:00Z"},"success":true})");

    // A job already running for the server is returned instead of a new one, still with 201. Its
    // job ID serves as both id and name.
    container_->AddRunning("maps", "mcp-trevask-maps-k3x7qv2a", "http://10.0.0.5:31000");
    auto running = call("POST", "/v1/instances", R"({"server_name": "maps"})");
    EXPECT_EQ(running.status, 201);
    EXPECT_EQ(running.body["data"]["id"], "mcp-trevask-maps-k3x7qv2a");
    EXPECT_EQ(running.body["data"]["name"], "mcp-trevask-maps-k3x7qv2a");
    EXPECT_EQ(running.body["data"]["status"], "running");
}

TEST_F(HandlerTest, ListAndHealthViews) {
    auto empty = call("GET", "/v1/instances");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.raw, R"({"data":[],"success":true})");
    auto empty_health = call("GET", "/v1/admin/instances/health");
    EXPECT_EQ(empty_health.raw, R"({"data":{"instances":[],"total_count":0},"success":true})");

    container_->AddRunning("weather", "mcp-trevask-weather-k3x7qv2a", "");
    auto list = call("GET", "/v1/instances");
    ASSERT_EQ(list.body["data"].size(), 1u);
    EXPECT_EQ(list.body["data"][0]["id"], "mcp-trevask-weather-k3x7qv2a");
    EXPECT_EQ(list.body["data"][0]["server_name"], "weather");

    auto health = call("GET", "/v1/admin/instances/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body["data"]["total_count"], 1);
    EXPECT_EQ(
        health.body["data"]["instances"][0].dump(),
        R"({"endpoint_url":"","health_status":"healthy","instance_id":"mcp-trevask-weather-k3x7qv2a","last_health_check":"2024-05-01T12:30:05.5Z","server_name":"weather","started_at":null,"status":"running"})");

    container_->list_error = Error::New("nomad unreachable");
    EXPECT_EQ(call("GET", "/v1/instances").body,
              errorBody("internal_error", "Failed to list instances"));
    auto failed_health = call("GET", "/v1/admin/instances/health");
    EXPECT_EQ(failed_health.status, 500);
    EXPECT_EQ(failed_health.body, errorBody("internal_error", "Failed to list instances"));
}

TEST_F(HandlerTest, GetAnswersNotFoundWhateverFailed) {
    container_->AddRunning("weather", "mcp-trevask-weather-k3x7qv2a", "");
    auto found = call("GET", "/v1/instances/mcp-trevask-weather-k3x7qv2a");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body["data"]["status"], "running");

    auto missing = call("GET", "/v1/instances/mcp-trevask-nope-aaaaaaaa");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, errorBody("not_found", "Instance not found"));

    // The lookup fails along with the listing: the same ID that was found above now gives 404,
    // where the list view answers such a failure with internal_error.
    container_->list_error = Error::New("nomad unreachable");
    EXPECT_EQ(call("GET", "/v1/instances/mcp-trevask-weather-k3x7qv2a").status, 404);
}

TEST_F(HandlerTest, DeleteTerminatesTheServersInstanceOrAnswersNotFound) {
    container_->AddRunning("weather", "mcp-trevask-weather-k3x7qv2a", "");
    container_->jobs["mcp-trevask-weather-k3x7qv2a"].status.Meta = {{"server_id", "s-1"}};
    // The three refusals are the right job under another server's ID, an unknown job under the
    // right ID, and a job name without the mcp-trevask prefix. They share one 404 body, so the
    // reply does not tell which part was wrong.
    for (std::string path :
         {"/v1/instances/s-2/mcp-trevask-weather-k3x7qv2a",
          "/v1/instances/s-1/mcp-trevask-weather-aaaaaaaa", "/v1/instances/s-1/payments-api"}) {
        SCOPED_TRACE(path);
        auto refused = call("DELETE", path);
        EXPECT_EQ(refused.status, 404);
        EXPECT_EQ(refused.body, errorBody("not_found", "Instance not found"));
    }
    EXPECT_TRUE(container_->stopped.empty());

    auto deleted = call("DELETE", "/v1/instances/s-1/mcp-trevask-weather-k3x7qv2a");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.raw,
              R"({"data":{"message":"Instance deleted successfully"},"success":true})");
    EXPECT_EQ(container_->stopped, std::vector<std::string>{"mcp-trevask-weather-k3x7qv2a"});
}

TEST_F(HandlerTest, CreateAnswersUnavailableWhenItCannotCheckForRunningJobs) {
    // When the check for a running job fails, nobody knows whether one exists, and starting anyway
    // could leave two jobs for one server. So the answer is 503 and nothing is started.
    container_->by_server_errors["weather"] = Error::New("failed to list jobs: connection refused");
    auto answer = call("POST", "/v1/instances", R"({"server_name": "weather"})");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody("service_unavailable", "Nomad unavailable, try again"));
    EXPECT_TRUE(container_->started.empty());
}

TEST_F(HandlerTest, ListFiltersByServerAndStatus) {
    container_->AddRunning("alpha", "mcp-trevask-alpha-aaaaaaaa", "");
    container_->AddRunning("beta", "mcp-trevask-beta-bbbbbbbb", "");
    container_->jobs["mcp-trevask-alpha-aaaaaaaa"].status.Meta = {{"server_id", "s-alpha"}};
    container_->jobs["mcp-trevask-beta-bbbbbbbb"].status.Meta = {{"server_id", "s-beta"}};
    container_->jobs["mcp-trevask-beta-bbbbbbbb"].status.Status = "dead";
    // Both filters must match: alpha is running and beta is dead, so s-alpha with dead leaves
    // none. The value s%2Dbeta decodes to s-beta, and an unknown parameter leaves the list as it
    // is.
    const struct {
        std::string query;
        size_t count;
    } cases[] = {
        {"", 2},
        {"?server_id=s-alpha", 1},
        {"?status=dead", 1},
        {"?server_id=s-alpha&status=dead", 0},
        {"?server_id=s%2Dbeta", 1},
        {"?unknown=1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = call("GET", "/v1/instances" + c.query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["data"].size(), c.count);
    }
}

}  // namespace
}  // namespace trevask::execution::handler
