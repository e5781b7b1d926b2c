#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/tasks.hpp"
#include "tests/sim/sim_server.hpp"

namespace trevask::sim {

struct ConsulCheck {
    std::string id;  // derived from the service when empty
    std::string name;
    std::string status = "passing";  // "passing", "warning" or "critical"
    std::string output;
};

// One registered service instance and the node it runs on.
struct ConsulService {
    std::string id;
    std::string name;
    std::vector<std::string> tags;
    std::map<std::string, std::string> meta;
    std::string address;  // empty: the node's address is the one to use
    int port = 0;
    std::string node = "sim-node-1";
    std::string node_address = "127.0.0.1";
    std::vector<ConsulCheck> checks;  // none: only the node's own check concerns it
};

// A session as the simulator keeps it.
struct ConsulSession {
    std::string id;
    std::string name;
    Duration ttl{};
    std::string behavior;
    Duration lock_delay{};
};

// An in-process Consul agent speaking the part of Consul's HTTP API the platform uses:
//   GET /v1/status/leader
//   GET /v1/catalog/services          blocking with index and wait, X-Consul-Index
//   GET /v1/health/service/<name>     tag and passing filters, blocking like the catalog
//   GET /v1/health/state/<state>      "any", "passing", "warning" or "critical": the checks of
//                                     every node and service, filter (see filter.hpp) over the
//                                     check objects, blocking like the catalog
//   PUT /v1/session/create|renew/<id>|destroy/<id>
//   PUT /v1/kv/<key>?acquire=|release= and GET /v1/kv/<key>, blocking on the key
// Sessions are tied to their TTL alone: one not renewed within it is invalidated, and so is a
// destroyed one. An invalidated session gives up its keys ("release": the key stays without a
// holder; "delete": the key goes), and for its lock delay nobody may acquire them.
// Every answer carries X-Consul-Index, X-Consul-KnownLeader and X-Consul-LastContact. With a
// token set, requests must carry it as X-Consul-Token (403 "Permission denied" without one,
// 403 "ACL not found" with another). Tests and the Nomad simulator register services
// directly; every change (a service, a check's status, a node's own check) moves the index on
// and wakes blocked queries. Each check has its own CreateIndex and ModifyIndex, which moves when
// the check is made again or its status changes. Every node a service was registered on, and
// the agent's own node "sim-node-1", has its serfHealth check. Thread-safe.
class ConsulSim {
 public:
    struct Options {
        std::string token;
        std::string datacenter = "dc1";
        // The shortest session TTL accepted; Consul's is 10 s, tests go lower.
        Duration min_session_ttl = std::chrono::seconds(10);
    };

    ConsulSim();
    explicit ConsulSim(Options options);
    ~ConsulSim();
    ConsulSim(const ConsulSim&) = delete;
    ConsulSim& operator=(const ConsulSim&) = delete;

    std::string URL() const;      // "http://127.0.0.1:<port>"
    std::string Address() const;  // "127.0.0.1:<port>", as Consul addresses are configured

    // Adds or replaces (same id) a service instance.
    void RegisterService(ConsulService service);
    void DeregisterService(const std::string& id);
    // Sets the status of every check of a service instance.
    void SetCheckStatus(const std::string& service_id, const std::string& status);
    // Sets the status of a node's own check, serfHealth ("critical" when its agent is gone); a
    // node not known yet is added.
    void SetNodeStatus(const std::string& node, const std::string& status);
    std::vector<ConsulService> Services() const;
    uint64_t Index() const;
    // Moves the index to a value of the test's choice, as a restored snapshot or a Consul bug
    // can: backwards, or to 0, which is then answered as it is.
    void SetIndex(uint64_t index);
    // Reads of a service's health (/v1/health/service/<name>) from now on answer only after the
    // delay (or when the simulator closes), so that a test can act while a scan is in the middle
    // of them.
    void SetHealthDelay(Duration delay);

    // --- sessions and keys ---
    std::vector<ConsulSession> Sessions() const;
    // The name of the session holding key; empty when nobody holds it.
    std::string KeyHolder(const std::string& key) const;
    // Every request is answered 500 "No cluster leader", as an agent that lost its servers
    // answers, for the given time; sessions go on expiring meanwhile.
    void SetUnreachable(Duration duration);

    // The requests answered so far, from the first-th on: a caller that polls for new ones
    // copies only those.
    std::vector<RecordedRequest> Requests(size_t first = 0) const;
    size_t RequestCount() const;

 private:
    struct Key {
        std::string value;
        uint64_t flags = 0;
        uint64_t lock_index = 0;
        std::string session;
        uint64_t create_index = 0;
        uint64_t modify_index = 0;
    };
    struct SessionState {
        ConsulSession session;
        SteadyTime expires;
        uint64_t create_index = 0;
    };
    struct Indexes {
        uint64_t create = 0;
        uint64_t modify = 0;
    };
    struct ServiceState {
        ConsulService service;
        Indexes indexes;
        std::vector<Indexes> checks;  // one per service.checks
    };
    struct NodeState {
        std::string id;
        std::string status = "passing";  // of its serfHealth check
        Indexes indexes;                 // of its serfHealth check
    };

    void handleSession(const RecordedRequest& request, Reply& reply);
    void handleKV(const RecordedRequest& request, const std::string& key, Reply& reply);
    // Ends a session and gives up its keys.
    void invalidateLocked(const std::string& id);  // Requires mu_.
    void expireLoop(const Context& ctx);
    uint64_t keyIndexLocked(const std::string& key) const;  // Requires mu_.
    void handle(const RecordedRequest& request, Reply& reply);
    void answerHealth(const RecordedRequest& request, const std::string& service, Reply& reply);
    void answerChecks(const RecordedRequest& request, const std::string& state, Reply& reply);
    // Parses the blocking options of a request and waits while the index is not past the
    // requested one; false (with the reply set) for malformed options.
    bool block(const RecordedRequest& request, Reply& reply);
    void setIndexHeaders(Reply& reply) const;  // Requires mu_.
    void bump();                               // Requires mu_.
    NodeState& node(const std::string& name);  // Requires mu_; adds a node not known yet.

    const Options options_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, ServiceState> services_;              // Guarded by mu_; by ID.
    std::map<std::string, std::set<std::string>> service_ids_;  // Guarded by mu_; by name.
    std::map<std::string, NodeState> nodes_;                    // Guarded by mu_; by name.
    uint64_t index_ = 10;                                       // Guarded by mu_.
    Duration health_delay_{};                                   // Guarded by mu_.
    bool closing_ = false;                                      // Guarded by mu_.
    std::vector<RecordedRequest> requests_;                     // Guarded by mu_.
    std::map<std::string, SessionState> sessions_;              // Guarded by mu_; by ID.
    std::map<std::string, Key> keys_;                           // Guarded by mu_.
    std::map<std::string, SteadyTime> lock_delays_;             // Guarded by mu_; by key.
    uint64_t kv_index_ = 10;                                    // Guarded by mu_.
    SteadyTime unreachable_until_{};                            // Guarded by mu_.
    LoopThread expiry_{"session-expiry"};
    std::unique_ptr<testing::TestHTTPServer> server_;
};

}  // namespace trevask::sim
