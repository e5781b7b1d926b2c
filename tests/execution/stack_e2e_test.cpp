// Runs the built trevask-execution binary against the local stand-ins of the platform: a real
// Redis and the simulators of Nomad, Consul, Vault, the identity provider and the registry.
#include "tests/execution/stack_fixture.hpp"
#include "tests/support/otlp_collector.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = kStackLimit;

TEST_F(StackTest, ServesTheAPIAndShutsDownCleanly) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout() << service->Stderr();

    // The start-up order: Vault, the registry service, Redis, then the components.
    std::string out = service->Stdout();
    const char* order[] = {"Vault client initialized",
                           "Auth provider initialized successfully",
                           "Telemetry initialized successfully",
                           "Consul client initialized",
                           "Nomad job initialized",
                           "Execution service initialized",
                           "HTTP server initialized",
                           "Starting execution server"};
    size_t last = 0;
    for (const char* msg : order) {
        size_t at = out.find(std::string("\t") + msg);
        EXPECT_NE(at, std::string::npos) << msg;
        EXPECT_GE(at, last) << msg;
        last = at;
    }

    auto ready = client_.Get(Context::Background(), url("/ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;

    auto unauthorized = client_.Get(Context::Background(), url("/v1/instances"));
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->status, 401);

    auto created = client_.Post(Context::Background(), url("/v1/instances"),
                                R"({"server_id": "s-1", "server_name": "weather",
                                    "is_trevask_instance": true,
                                    "config": {"identifier": "ghcr.io/acme/weather:1"}})",
                                bearer());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201) << created->body;

    nlohmann::json listed;
    for (int i = 0; i < 300; i++) {
        auto list = client_.Get(Context::Background(), url("/v1/instances"), bearer());
        ASSERT_TRUE(list);
        listed = nlohmann::json::parse(list->body);
        if (!listed["data"].empty() && listed["data"][0]["status"] == "running") {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"][0]["server_name"], "weather");
    EXPECT_EQ(listed["data"][0]["status"], "running");

    ASSERT_TRUE(service->Signal(SIGTERM));
    auto status = service->Wait(kLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(0)) << service->Stdout();
    EXPECT_FALSE(
        consoleRecord(service->Stdout(), "Execution application shut down successfully").is_null());
}

TEST_F(StackTest, ATakenPortEndsTheProcessAfterStarting) {
    TestHTTPServer squatter(std::make_shared<http::Router>());
    port_ = squatter.Port();
    auto service = startService({});
    auto status = service->Wait(kLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(1)) << service->Stdout();
    std::string out = service->Stdout();
    EXPECT_LT(out.find("\tStarting execution server"), out.find("\tExecution server failed"));
    auto failed = consoleRecord(out, "Execution server failed");
    ASSERT_FALSE(failed.is_null()) << out;
    EXPECT_NE(failed["error"].get<std::string>().find("already in use"), std::string::npos)
        << failed.dump();
}

TEST_F(StackTest, DependenciesThatNeverAnswerEndTheStartWithTheirRecord) {
    const struct {
        std::string name;
        devstack::ServiceSettings settings;
        std::string message;
        std::string error_prefix;
    } cases[] = {
        {"nomad",
         {.nomad_address = "http://127.0.0.1:1", .readiness_budget = "1s"},
         "nomad cluster not available",
         "Nomad not available after 1"},
        {"consul",
         {.consul_address = "127.0.0.1:1", .readiness_budget = "1s"},
         "consul cluster not available",
         "Consul not available after 1"},
        {"registry",
         {.registry_url = "http://127.0.0.1:1", .readiness_budget = "1s"},
         "failed to initialize services",
         "registry service not available: registry service not available after 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = startService(c.settings);
        auto status = service->Wait(kLimit);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Exited(1)) << service->Stdout();
        auto record = consoleRecord(service->Stdout(), c.message);
        ASSERT_FALSE(record.is_null()) << service->Stdout();
        EXPECT_TRUE(record["error"].get<std::string>().starts_with(c.error_prefix))
            << record.dump();
        if (c.name == "consul") {
            // Nomad was waited for first and answered.
            EXPECT_TRUE(consoleRecord(service->Stdout(), "nomad cluster not available").is_null());
        }
    }
}

TEST_F(StackTest, ReadyNamesTheDependencyThatIsDown) {
    auto service = startService({});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    ASSERT_TRUE(stack_->Redis().Stop());
    auto ready = client_.Get(Context::Background(), url("/ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503) << ready->body;
    auto body = nlohmann::json::parse(ready->body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["error"]["type"], "service_unavailable");
    EXPECT_EQ(body["error"]["message"], "Dependencies not ready: redis");
    EXPECT_EQ(body["error"]["details"]["checks"]["nomad"], "ok");
    EXPECT_EQ(body["error"]["details"]["checks"]["consul"], "ok");
    service->Signal(SIGTERM);
    EXPECT_TRUE(service->Wait(kLimit));
}

TEST_F(StackTest, RequestSpansReachTheCollector) {
    OTLPCollector collector;
    auto service = startService({.tracing = true, .otlp_endpoint = collector.Endpoint()});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    http::Headers headers = bearer();
    headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    auto list = client_.Get(Context::Background(), url("/v1/instances"), headers);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    // Shutting down flushes the batch.
    service->Signal(SIGTERM);
    ASSERT_TRUE(service->Wait(kLimit));
    auto exports = collector.Await(1, 10s);
    ASSERT_FALSE(exports.empty()) << service->Stdout();
    bool found = false;
    for (const auto& request : exports) {
        for (const auto& rs : request.resource_spans()) {
            std::string service_name;
            for (const auto& attr : rs.resource().attributes()) {
                if (attr.key() == "service.name") {
                    service_name = attr.value().string_value();
                }
            }
            EXPECT_EQ(service_name, "execution");
            for (const auto& scope : rs.scope_spans()) {
                for (const auto& span : scope.spans()) {
                    if (span.name() == "GET /v1/instances") {
                        found = true;
                        EXPECT_EQ(static_cast<unsigned char>(span.trace_id()[0]), 0x4b);
                        EXPECT_EQ(span.parent_span_id().size(), 8u);
                    }
                }
            }
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace trevask::testing

namespace trevask::testing {
namespace {

TEST_F(StackTest, RequestsOutlastingTheGracePeriodEndWithStatusOne) {
    auto service = startService({.shutdown_grace = "300ms"});
    ASSERT_TRUE(awaitServing(*service)) << service->Stdout();
    // The service has not seen the signing key yet: the request waits on the held key set.
    stack_->IDP().Hold();
    std::thread request(
        [&] { (void)client_.Get(Context::Background(), url("/v1/instances"), bearer()); });
    ASSERT_TRUE(stack_->IDP().WaitForDownloads(1));
    service->Signal(SIGTERM);
    auto status = service->Wait(kLimit);
    stack_->IDP().Release();
    request.join();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(1)) << service->Stdout();
    auto stopping = consoleRecord(service->Stdout(), "Error stopping execution server");
    ASSERT_FALSE(stopping.is_null()) << service->Stdout();
    EXPECT_EQ(stopping["error"], "context deadline exceeded");
    EXPECT_FALSE(
        consoleRecord(service->Stdout(), "Error during execution application shutdown").is_null());
    EXPECT_TRUE(
        consoleRecord(service->Stdout(), "Execution application shut down successfully").is_null());
}

}  // namespace
}  // namespace trevask::testing
