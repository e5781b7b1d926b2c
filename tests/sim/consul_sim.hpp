#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/duration.hpp"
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

// An in-process Consul agent speaking the part of Consul's HTTP API the platform uses:
//   GET /v1/status/leader
//   GET /v1/catalog/services          blocking with index and wait, X-Consul-Index
//   GET /v1/health/service/<name>     tag and passing filters, blocking like the catalog
// Every answer carries X-Consul-Index, X-Consul-KnownLeader and X-Consul-LastContact. With a
// token set, requests must carry it as X-Consul-Token (403 "Permission denied" without one,
// 403 "ACL not found" with another). Tests and the Nomad simulator register services
// directly; every change moves the catalog index on and wakes blocked queries. Thread-safe.
class ConsulSim {
 public:
    struct Options {
        std::string token;
        std::string datacenter = "dc1";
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
    std::vector<ConsulService> Services() const;
    uint64_t Index() const;
    // Moves the index to a value of the test's choice, as a restored snapshot or a Consul bug
    // can: backwards, or to 0, which is then answered as it is.
    void SetIndex(uint64_t index);
    // Health reads from now on answer only after the delay (or when the simulator closes), so
    // that a test can act while a scan is in the middle of them.
    void SetHealthDelay(Duration delay);

    std::vector<RecordedRequest> Requests() const;

 private:
    void handle(const RecordedRequest& request, Reply& reply);
    void answerHealth(const RecordedRequest& request, const std::string& service, Reply& reply);
    // Parses the blocking options of a request and waits while the index is not past the
    // requested one; false (with the reply set) for malformed options.
    bool block(const RecordedRequest& request, Reply& reply);
    void setIndexHeaders(Reply& reply) const;            // Requires mu_.
    void bump();                                         // Requires mu_.
    const std::string& nodeID(const std::string& node);  // Requires mu_.

    const Options options_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, ConsulService> services_;  // Guarded by mu_; by ID.
    std::map<std::string, std::string> node_ids_;    // Guarded by mu_; by node name.
    uint64_t index_ = 10;                            // Guarded by mu_.
    Duration health_delay_{};                        // Guarded by mu_.
    bool closing_ = false;                           // Guarded by mu_.
    std::vector<RecordedRequest> requests_;          // Guarded by mu_.
    std::unique_ptr<testing::TestHTTPServer> server_;
};

}  // namespace trevask::sim
