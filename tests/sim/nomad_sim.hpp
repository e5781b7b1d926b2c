#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// An in-process Nomad server speaking the part of Nomad's HTTP API the platform uses, with
// Nomad's paths, field names, headers and error answers:
//   GET /v1/status/leader, POST|PUT /v1/jobs/parse, POST|PUT /v1/jobs, GET /v1/jobs?prefix,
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
// required to carry a token and are checked against the region. Thread-safe.
class NomadSim {
 public:
    struct Options {
        std::string region = "global";
        std::string token;            // required as X-Nomad-Token when set
        ConsulSim* consul = nullptr;  // must outlive the simulator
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

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    // While set, the job list answers 500 "No cluster leader", as a Nomad without a leader does.
    void FailJobList(bool fail);

 private:
    struct JobState;
    struct AllocState;
    struct NodeState;

    void handle(const RecordedRequest& req, Reply& reply);
    void handleJob(const RecordedRequest& req, const std::string& job_id, Reply& reply);
    void handleLogs(const RecordedRequest& req, AllocState& alloc, Reply& reply);  // Requires mu_.
    void restartAllocation(AllocState& alloc);                                     // Requires mu_.
    // Appends to the log of every task of the allocation, as the tasks themselves would write.
    void taskOutput(AllocState& alloc, const std::string& type,
                    std::string_view text);  // Requires mu_.
    void appendLog(AllocState& alloc, const std::string& key,
                   std::string_view text);                   // Requires mu_.
    Result<nlohmann::json> registerJob(nlohmann::json job);  // Requires mu_.
    void placeAllocations(JobState& job);                    // Requires mu_.
    void startAllocation(AllocState& alloc);                 // Requires mu_.
    // Ends an allocation with a terminal status; the instance stops and leaves Consul.
    void endAllocation(AllocState& alloc, const std::string& status,
                       const std::string& desired);    // Requires mu_.
    void refreshJobStatus(const std::string& job_id);  // Requires mu_.
    void scheduleLoop();
    const AllocationPlan& planFor(const std::string& job_id) const;  // Requires mu_.
    nlohmann::json allocationStub(const AllocState& alloc) const;    // Requires mu_.
    nlohmann::json allocationJSON(const AllocState& alloc) const;    // Requires mu_.
    nlohmann::json jobJSON(const JobState& job) const;               // Requires mu_.
    nlohmann::json jobStub(const JobState& job) const;               // Requires mu_.
    nlohmann::json nodeJSON(const NodeState& node) const;
    uint64_t nextIndex();  // Requires mu_.

    const Options options_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::unique_ptr<JobState>> jobs_;      // Guarded by mu_.
    std::map<std::string, std::unique_ptr<AllocState>> allocs_;  // Guarded by mu_; by ID.
    std::vector<std::unique_ptr<NodeState>> nodes_;              // Guarded by mu_.
    std::map<std::string, AllocationPlan> plans_;                // Guarded by mu_.
    AllocationPlan default_plan_;                                // Guarded by mu_.
    uint64_t index_ = 1000;                                      // Guarded by mu_.
    int next_fake_port_ = 20000;                                 // Guarded by mu_.
    bool closing_ = false;                                       // Guarded by mu_.
    bool fail_job_list_ = false;                                 // Guarded by mu_.
    std::vector<RecordedRequest> requests_;                      // Guarded by mu_.
    std::thread scheduler_;
    std::unique_ptr<testing::TestHTTPServer> server_;
};

}  // namespace trevask::sim
