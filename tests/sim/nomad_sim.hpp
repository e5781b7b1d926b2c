#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "tests/sim/consul_sim.hpp"
#include "tests/sim/instance_server.hpp"
#include "tests/sim/sim_server.hpp"
#include "tests/sim/vault_sim.hpp"

namespace trevask::sim {

// Where an allocation lists its ports: older Nomad versions under Resources.Networks, current
// ones under AllocatedResources.Shared (its Networks and its Ports).
enum class PortLayout {
    kResourcesAndShared,
    kResourcesOnly,
    kSharedNetworksOnly,
    kSharedPortsOnly,
};

// What becomes of the allocations of a job once placed.
struct AllocationPlan {
    enum class Outcome { kRun, kFail, kStayPending };
    Outcome outcome = Outcome::kRun;
    Duration pending_for{};  // how long an allocation stays "pending" before the outcome
    HealthScript health;     // how the instance answers once running
    PortLayout ports = PortLayout::kResourcesAndShared;
    std::string node_id;                   // empty: the first node
    std::string check_status = "passing";  // of the Consul checks registered for it
    // False: the allocation is quiet. Its ports are numbers nothing listens on and no instance
    // server runs for it (no socket, no thread), but it is placed, runs, logs and is registered
    // in Consul like any other; health and MCP scripts do not apply.
    bool serve = true;
};

// A client node. Its instances listen on ip_attribute, or else on the host of http_addr, or
// else on 127.0.0.1; keep those on loopback (127.0.0.0/8).
struct NodeSpec {
    std::string id;  // generated when empty
    std::string name;
    std::string datacenter = "dc1";
    std::string ip_attribute = "127.0.0.1";  // "unique.network.ip-address"; empty: none
    std::string http_addr = "127.0.0.1:4646";
    std::string status = "ready";
};

// A job as the shipped template renders it, for RunQuietJobs: "{{i}}" numbers each, its service
// is tagged for the platform and carries its meta.
inline constexpr std::string_view kQuietJobTemplate = R"(job "mcp-trevask-quiet{{i}}-qqqqqqqq" {
  datacenters = ["dc1"]
  type        = "service"
  meta {
    server_name         = "quiet{{i}}"
    server_id           = "s-quiet{{i}}"
    groups              = "eng"
    is_trevask_instance = "true"
  }
  group "server" {
    network {
      port "http" {}
    }
    task "server" {
      driver = "docker"
      config {
        image = "ghcr.io/acme/quiet:1"
        ports = ["http"]
      }
      service {
        name = "mcp-quiet{{i}}"
        port = "http"
        tags = ["trevask-mcp-server"]
        meta {
          server_name = "quiet{{i}}"
          server_id   = "s-quiet{{i}}"
          job_id      = "mcp-trevask-quiet{{i}}-qqqqqqqq"
          groups      = "eng"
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
)";

// An in-process Nomad server speaking the part of Nomad's HTTP API the platform uses, with
// Nomad's paths, field names, headers and error answers:
//   GET /v1/status/leader, POST|PUT /v1/jobs/parse, POST|PUT /v1/jobs,
//   GET /v1/jobs (prefix, filter, meta, per_page, next_token),
//   GET /v1/allocations (prefix, filter, per_page, next_token, task_states, resources),
//   GET|DELETE /v1/job/<id> (purge), GET /v1/job/<id>/allocations (all),
//   GET /v1/allocation/<id>, GET /v1/node/<id>, GET /v1/nodes,
//   GET /v1/client/fs/logs/<alloc id> (plain, origin, offset, follow),
//   POST|PUT /v1/client/allocation/<alloc id>/restart
// Job files are parsed from HCL (see job_file.hpp) and checked at registration as Nomad checks
// them. A registered job gets one allocation per group count, placed on a node with its ports
// taken; the test's plan then moves it from "pending" to "running" or "failed". A running
// allocation serves /health on a real loopback port, and its job's services are registered in
// the Consul simulator when one is attached. Tasks' logs are what the test appends; a restart
// takes the allocation's services out of Consul until its health passes again. Requests may be
// required to carry a token and are checked against the region.
// Lists are paged as Nomad pages them: stubs in list order, at most per_page of them, and
// X-Nomad-NextToken naming the first stub of the next page while more remain; next_token
// starts a page there. Jobs are in ID order with the token "<namespace>.<ID>"; allocations are
// in the order they were made with the token "<CreateIndex>.<ID>", or with a prefix in ID order
// with the bare ID as the token. A filter (see filter.hpp; a bad one answers 400 "failed to read
// filter expression: ...") is evaluated, as Nomad does, against the whole job or allocation as
// GET /v1/job/<id> and GET /v1/allocation/<id> answer it, before paging. Job stubs carry the
// job's Meta only with meta=true, and not when it has none; allocation stubs carry TaskStates
// unless task_states=false and AllocatedResources only with resources=true. Allocations are
// kept after their job stops or is purged.
// A task's template blocks are rendered when its allocation starts (see RenderSecretTemplate),
// reading Vault with Nomad's own token when the task has a vault block; the task starts with
// the variables of its env = true templates (after its env block) and the files they write,
// which its instance server reports as hashes. A template that reads a secret Vault lacks keeps
// the allocation pending with ClientDescription "Template: Missing: vault.read(<path>)", as
// Nomad's client holds the task until the secret appears; any other template error fails it.
// Thread-safe.
class NomadSim {
 public:
    struct Options {
        std::string region = "global";
        std::string token;            // required as X-Nomad-Token when set
        ConsulSim* consul = nullptr;  // must outlive the simulator
        VaultSim* vault = nullptr;    // must outlive the simulator; none: templates cannot read
        std::string vault_token;      // Nomad's own token for Vault
        bool default_node = true;     // start with one ready node on 127.0.0.1
    };

    NomadSim();
    explicit NomadSim(Options options);
    ~NomadSim();
    NomadSim(const NomadSim&) = delete;
    NomadSim& operator=(const NomadSim&) = delete;

    std::string URL() const;

    // --- the cluster ---
    std::string AddNode(NodeSpec node);  // returns the node's ID
    std::vector<std::string> NodeIDs() const;
    // The plan for jobs whose ID begins with prefix (the longest prefix wins), or for all.
    void SetPlan(std::string job_id_prefix, AllocationPlan plan);
    void SetDefaultPlan(AllocationPlan plan);

    // --- direct access for tests ---
    // Registers a job file as "nomad job run" would; returns the job ID.
    Result<std::string> RunJobHCL(std::string_view hcl);
    // Registers n jobs from one job file, each "{{i}}" in its quoted texts (the job's name, its
    // meta, its services' names and tags, ...) becoming the job's number, 0 to n-1. Their
    // allocations are quiet (AllocationPlan::serve false) and, unless the plan delays or fails
    // them, already running when the call returns. Returns the job IDs in number order.
    Result<std::vector<std::string>> RunQuietJobs(std::string_view hcl_template, int n);
    std::vector<std::string> JobIDs() const;
    std::optional<nlohmann::json> Job(const std::string& job_id) const;
    std::vector<std::string> AllocationIDs(const std::string& job_id) const;
    std::optional<nlohmann::json> Allocation(const std::string& alloc_id) const;
    // Moves an allocation to a client status at once ("running", "failed", "complete", ...).
    bool SetAllocationStatus(const std::string& alloc_id, const std::string& status);
    void SetHealth(const std::string& alloc_id, HealthScript script);
    // Moves a job's submission and its allocations' times back, as if it had been made that
    // long ago; false for an unknown job.
    bool AgeJob(const std::string& job_id, Duration by);
    int HealthRequests(const std::string& alloc_id) const;
    // The MCP requests the allocation's instance received (see InstanceServer::MCPCalls).
    std::vector<std::string> MCPCalls(const std::string& alloc_id) const;
    // Appends output to a task's log ("stdout" or "stderr"); followers of that log get it at once.
    bool AppendLog(const std::string& alloc_id, const std::string& task, const std::string& type,
                   std::string_view text);
    // Followed log streams of the allocation whose client is still there.
    int LogFollowers(const std::string& alloc_id) const;
    // In-place restarts of the allocation's tasks.
    int Restarts(const std::string& alloc_id) const;
    // Waits until every allocation of the job has left "pending"; false on timeout.
    bool WaitForPlacement(const std::string& job_id, Duration timeout) const;

    // The requests answered so far, from the first-th on: a caller that polls for new ones
    // copies only those.
    std::vector<RecordedRequest> Requests(size_t first = 0) const;
    size_t RequestCount() const;
    void ClearRequests();
    // While set, the job and allocation lists answer 500 "No cluster leader", as a Nomad without
    // a leader does.
    void FailJobList(bool fail);
    // From now on the job and allocation lists answer only after the delay; a caller that closes
    // its connection before is counted in AbandonedLists.
    void SetListDelay(Duration delay);
    int AbandonedLists() const;

 private:
    struct JobState;
    struct AllocState;
    struct NodeState;

    void handle(const RecordedRequest& req, Reply& reply);
    void handleJob(const RecordedRequest& req, const std::string& job_id, Reply& reply);
    void listJobs(const RecordedRequest& req, Reply& reply);                       // Requires mu_.
    void listAllocations(const RecordedRequest& req, Reply& reply);                // Requires mu_.
    void handleLogs(const RecordedRequest& req, AllocState& alloc, Reply& reply);  // Requires mu_.
    void restartAllocation(AllocState& alloc);                                     // Requires mu_.
    // Appends to the log of every task of the allocation, as the tasks themselves would write.
    void taskOutput(AllocState& alloc, const std::string& type,
                    std::string_view text);  // Requires mu_.
    void appendLog(AllocState& alloc, const std::string& key,
                   std::string_view text);  // Requires mu_.
    // With quiet, the job's allocations are quiet whatever the plan says.
    Result<nlohmann::json> registerJob(nlohmann::json job, bool quiet = false);  // Requires mu_.
    void placeAllocations(JobState& job, bool quiet);                            // Requires mu_.
    void startAllocation(AllocState& alloc);                                     // Requires mu_.
    // Ends an allocation with a terminal status; the instance stops and leaves Consul.
    void endAllocation(AllocState& alloc, const std::string& status,
                       const std::string& desired);    // Requires mu_.
    void refreshJobStatus(const std::string& job_id);  // Requires mu_.
    void scheduleLoop();
    const AllocationPlan& planFor(const std::string& job_id) const;  // Requires mu_.
    nlohmann::json allocationStub(const AllocState& alloc) const;    // Requires mu_.
    nlohmann::json allocationJSON(const AllocState& alloc) const;    // Requires mu_.
    nlohmann::json jobJSON(const JobState& job) const;               // Requires mu_.
    // What Nomad adds to a job's document: its status and indexes.
    nlohmann::json jobStatusJSON(const JobState& job) const;  // Requires mu_.
    nlohmann::json jobStub(const JobState& job) const;        // Requires mu_.
    nlohmann::json nodeJSON(const NodeState& node) const;
    // The allocations of a job ID, of every registration, in placement order. Requires mu_.
    const std::vector<AllocState*>& allocationsOf(const std::string& job_id) const;
    uint64_t nextIndex();  // Requires mu_.

    const Options options_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::unique_ptr<JobState>> jobs_;      // Guarded by mu_.
    std::map<std::string, std::unique_ptr<AllocState>> allocs_;  // Guarded by mu_; by ID.
    // Guarded by mu_; the same allocations by job ID, and in the order they were made (which is
    // their CreateIndex order).
    std::map<std::string, std::vector<AllocState*>> job_allocs_;
    std::vector<AllocState*> alloc_order_;
    // Guarded by mu_; the allocations that had a due time set, so that the scheduler looks at
    // these only. One whose times are gone leaves at the scheduler's next pass.
    std::set<AllocState*> timed_;
    std::vector<std::unique_ptr<NodeState>> nodes_;  // Guarded by mu_.
    std::map<std::string, AllocationPlan> plans_;    // Guarded by mu_.
    AllocationPlan default_plan_;                    // Guarded by mu_.
    uint64_t index_ = 1000;                          // Guarded by mu_.
    int next_fake_port_ = 20000;                     // Guarded by mu_.
    bool closing_ = false;                           // Guarded by mu_.
    bool fail_job_list_ = false;                     // Guarded by mu_.
    Duration list_delay_{};                          // Guarded by mu_.
    int abandoned_lists_ = 0;                        // Guarded by mu_.
    std::vector<RecordedRequest> requests_;          // Guarded by mu_.
    std::thread scheduler_;
    std::unique_ptr<testing::TestHTTPServer> server_;
};

}  // namespace trevask::sim
