// The instance operations of the built binary against the local stand-ins: starts that share a
// launch, deletes scoped to the caller's server, and lists that carry what Nomad knows.
#include <atomic>

#include "tests/execution/stack_fixture.hpp"
#include "tests/support/together.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

// A job of someone else's, in the same Nomad.
constexpr std::string_view kForeignJob = R"(
job "payments-api" {
  datacenters = ["dc1"]
  meta {
    server_id = "anything"
  }
  group "api" {
    task "api" {
      driver = "docker"
      config {
        image = "ghcr.io/acme/payments:7"
      }
    }
  }
}
)";

// The tests go through the service's API with start() and get(), then compare its answers with
// what the local Nomad has recorded. registrations() is the main measure, as it shows how many
// launches really took place behind the answers.
class InstancesTest : public StackTest {
 protected:
    Result<http::ClientResponse> start(const std::string& server_id,
                                       const std::string& server_name) {
        // The two groups are there for the list test, which expects them back in the same order
        // from the job's metadata.
        nlohmann::json body = {{"server_id", server_id},
                               {"server_name", server_name},
                               {"is_trevask_instance", true},
                               {"groups", {"eng", "ops"}},
                               {"config", {{"identifier", "ghcr.io/acme/" + server_name + ":1"}}}};
        return client_.Post(Context::Background(), url("/v1/instances"), body.dump(), bearer());
    }

    nlohmann::json get(const std::string& path) {
        auto resp = client_.Get(Context::Background(), url(path), bearer());
        EXPECT_TRUE(resp) << resp.error().Text();
        // The failure is already recorded, and the null value keeps the code from reading an
        // answer that is not there.
        if (!resp) {
            return nullptr;
        }
        EXPECT_EQ(resp->status, 200) << path << ": " << resp->body;
        return nlohmann::json::parse(resp->body, nullptr, false);
    }

    // Registrations of jobs in Nomad so far.
    size_t registrations() {
        size_t n = 0;
        for (const auto& r : stack_->Nomad().Requests()) {
            // A job is registered with POST or PUT under /v1/jobs. Parsing HCL is a POST below the
            // same path but creates nothing, so it is left out, otherwise one launch could count
            // twice.
            n += (r.method == "POST" || r.method == "PUT") && r.target.starts_with("/v1/jobs") &&
                         !r.target.starts_with("/v1/jobs/parse")
                     ? 1
                     : 0;
        }
        return n;
    }

    // Waits until the list shows the server's one job running; its ID.
    std::string awaitRunning(const std::string& server_name) {
        // Stays empty when the wait runs out, so callers must check it before they use it in a
        // path.
        std::string id;
        eventually(
            [&] {
                nlohmann::json list = get("/v1/instances");
                for (const auto& i : list["data"]) {
                    if (i["server_name"] == server_name && i["status"] == "running") {
                        id = i["id"].get<std::string>();
                        return true;
                    }
                }
                return false;
            },
            250ms);
        return id;
    }
};

TEST_F(InstancesTest, ConcurrentStartsShareOneLaunchAndAFailedCheckLaunchesNothing) {
    auto service = startService({});
    ASSERT_TRUE(awaitReady()) << service->Stdout();

    // Nomad cannot list jobs: nothing can tell whether the server runs, so nothing launches.
    stack_->Nomad().FailJobList(true);
    // Starting blindly could create a second copy of a server that already runs. The service
    // therefore answers 503 and leaves the retry to the caller, and the count of 0 below confirms
    // that no job was sent.
    auto refused = start("s-weather", "weather");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << refused->body;
    EXPECT_EQ(nlohmann::json::parse(refused->body),
              nlohmann::json::parse(R"({"success": false, "error": {"type": "service_unavailable",
                                    "message": "Nomad unavailable, try again"}})"));
    stack_->Nomad().FailJobList(false);
    EXPECT_EQ(registrations(), 0u);

    constexpr int kCallers = 10;
    // Sized before the callers start, so each one writes only to its own element and no lock is
    // needed.
    std::vector<std::string> answers(kCallers);
    RunTogether(kCallers, [&](int i) {
        auto resp = start("s-weather", "weather");
        answers[i] = resp ? std::to_string(resp->status) + " " + resp->body : "no answer";
    });
    // All ten callers get this same text, whether they began the launch or joined it. It has no
    // ID, since the answer does not wait for the job, and it is compared as raw text, so the order
    // of the fields matters too.
    const std::string provisioning =
        R"(201 {"data":{"status":"provisioning","labels":null,"created_at":"0001-01-01T00:00:00Z"},"success":true})";
    EXPECT_EQ(answers, std::vector<std::string>(kCallers, provisioning));

    std::string id = awaitRunning("weather");
    ASSERT_FALSE(id.empty()) << service->Stdout();
    // Ten starts led to one registration, which is the proof that they shared a launch.
    EXPECT_EQ(registrations(), 1u);
    EXPECT_EQ(jobsOf("weather").size(), 1u);

    // Running now: a start answers with the job and launches nothing.
    auto again = start("s-weather", "weather");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 201);
    // Unlike the provisioning answer, this one carries the ID and the running status, because the
    // job check now finds the job.
    auto data = nlohmann::json::parse(again->body)["data"];
    EXPECT_EQ(data["id"], id);
    EXPECT_EQ(data["status"], "running");
    EXPECT_EQ(registrations(), 1u);
    terminate(*service);
}

TEST_F(InstancesTest, ListsCarryTheJobMetaAndDeletesStayWithTheirServer) {
    auto service = startService({});
    ASSERT_TRUE(awaitReady()) << service->Stdout();
    // Runs before the list is read, so the single entry expected there also shows that jobs of
    // others in the same Nomad are left out.
    ASSERT_TRUE(stack_->Nomad().RunJobHCL(kForeignJob));
    auto started = start("s-alpha", "alpha");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 201) << started->body;
    std::string id = awaitRunning("alpha");
    ASSERT_FALSE(id.empty()) << service->Stdout();

    nlohmann::json listed = get("/v1/instances");
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    const nlohmann::json& item = listed["data"][0];
    EXPECT_EQ(item["server_id"], "s-alpha");
    EXPECT_EQ(item["groups"], nlohmann::json::array({"eng", "ops"}));
    EXPECT_EQ(item["is_trevask_instance"], true);
    EXPECT_FALSE(item.contains("endpoint_url")) << "the list asks no Consul";

    // The last filter shows that two conditions can be given together. Each row is compared by
    // count, which is enough with one instance in the list.
    const struct {
        std::string query;
        size_t count;
    } filters[] = {
        {"?server_id=s-alpha", 1},
        {"?server_id=s-beta", 0},
        {"?status=running", 1},
        {"?status=dead", 0},
        {"?server_id=s-alpha&status=running", 1},
    };
    for (const auto& f : filters) {
        SCOPED_TRACE(f.query);
        EXPECT_EQ(get("/v1/instances" + f.query)["data"].size(), f.count);
    }

    // Inspect and the health view name the endpoint of the instance's Consul service.
    nlohmann::json inspected = get("/v1/instances/" + id)["data"];
    EXPECT_EQ(inspected["server_id"], "s-alpha");
    // Falls back to an empty string when the field is missing, so the next check fails with the
    // whole answer printed.
    std::string endpoint = inspected.value("endpoint_url", "");
    EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << inspected.dump();
    nlohmann::json health = get("/v1/admin/instances/health")["data"];
    ASSERT_EQ(health["instances"].size(), 1u);
    EXPECT_EQ(health["instances"][0]["endpoint_url"], endpoint);

    // The successful delete must stay last, because the refused ones check that the job still
    // exists. The first path uses the server ID from the foreign job's own metadata, so a matching
    // ID alone must not be enough to delete a job.
    const struct {
        std::string path;
        int status;
    } deletes[] = {
        {"/v1/instances/anything/payments-api", 404},               // not a job of ours
        {"/v1/instances/s-beta/" + id, 404},                        // another server's
        {"/v1/instances/s-alpha/mcp-trevask-alpha-zzzzzzzz", 404},  // unknown
        {"/v1/instances/s-alpha/" + id, 200},
    };
    for (const auto& d : deletes) {
        SCOPED_TRACE(d.path);
        auto resp = client_.Delete(Context::Background(), url(d.path), bearer());
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, d.status) << resp->body;
        if (d.status == 404) {
            // All refusals share one message, so a caller cannot tell another server's instance
            // from one that does not exist.
            EXPECT_EQ(nlohmann::json::parse(resp->body)["error"]["message"], "Instance not found");
            EXPECT_TRUE(stack_->Nomad().Job("payments-api").has_value());
            EXPECT_TRUE(stack_->Nomad().Job(id).has_value());
        }
    }
    // The last delete removed exactly the instance it named, and the foreign job is still there.
    EXPECT_FALSE(stack_->Nomad().Job(id).has_value());
    EXPECT_TRUE(stack_->Nomad().Job("payments-api").has_value());
    terminate(*service);
}

}  // namespace
}  // namespace trevask::testing
