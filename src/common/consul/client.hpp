#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/api.hpp"
#include "common/http/client.hpp"

namespace trevask::consul {

struct ClientConfig {
    // "127.0.0.1:8500", or with an "http://" or "https://" scheme.
    std::string Address = "127.0.0.1:8500";
    // Sent as X-Consul-Token when not empty; never logged and never part of an error text.
    std::string Token;
    // Limit of one request that does not block; a blocking query gets its wait time on top.
    Duration Timeout = std::chrono::seconds(30);
    std::string CAFile;
};

// Options of a read: a blocking query waits until the index passes WaitIndex or WaitTime runs
// out (Consul's default of 5 minutes when zero). WaitIndex 0 answers at once.
struct QueryOptions {
    uint64_t WaitIndex = 0;
    Duration WaitTime{};
};

// What Consul says about a read (X-Consul-Index and friends).
struct QueryMeta {
    uint64_t LastIndex = 0;
    bool KnownLeader = false;
    Duration LastContact{};
};

struct Node {
    std::string ID;
    std::string Node;  // the node's name
    std::string Address;
    std::string Datacenter;
    std::map<std::string, std::string> TaggedAddresses;
    std::map<std::string, std::string> Meta;
};

struct AgentService {
    std::string ID;
    std::string Service;  // the service's name
    std::vector<std::string> Tags;
    std::string Address;  // empty when the service uses its node's address
    int Port = 0;
    std::map<std::string, std::string> Meta;
};

struct HealthCheck {
    std::string Node;
    std::string CheckID;
    std::string Name;
    std::string Status;  // "passing", "warning" or "critical"
    std::string Notes;
    std::string Output;
    std::string ServiceID;
    std::string ServiceName;
    std::vector<std::string> ServiceTags;
    uint64_t ModifyIndex = 0;
};

// One instance of a service with its node and every check that concerns it (the node's own
// checks included).
struct ServiceEntry {
    consul::Node Node;
    AgentService Service;
    std::vector<HealthCheck> Checks;
};

// Service names and their tags, as the catalog lists them.
struct CatalogServices {
    std::map<std::string, std::vector<std::string>> Services;
    QueryMeta Meta;
};

struct ServiceHealth {
    std::vector<ServiceEntry> Entries;
    QueryMeta Meta;
};

// One check of the health state, as the answer writes it. The texts are views of the answer,
// valid only during the call that hands the check out.
struct HealthCheckView {
    std::string_view Node;
    std::string_view CheckID;
    std::string_view Status;
    std::string_view ServiceID;  // empty for a check of the node itself
    std::string_view ServiceName;
};

// A session to create: Name, TTL (Consul accepts 10s to 24h), Behavior ("release" or "delete")
// and LockDelay. The session is tied to its TTL alone: no node or service checks.
struct SessionEntry {
    std::string Name;
    Duration TTL{};
    std::string Behavior = "release";
    Duration LockDelay{};
};

// One key as the KV store reads it. Session is empty when nobody holds the key.
struct KVPair {
    std::string Key;
    std::string Value;  // decoded
    uint64_t Flags = 0;
    uint64_t LockIndex = 0;
    std::string Session;
    uint64_t CreateIndex = 0;
    uint64_t ModifyIndex = 0;
};

// A read of one key: no pair when the key does not exist.
struct KVRead {
    std::optional<KVPair> Pair;
    QueryMeta Meta;
};

// The payload of the Error of a non-2xx answer.
using APIError = http::APIError;

// A client of Consul's HTTP API for the calls the platform makes. Service names are
// percent-encoded into the URL. Thread-safe; each call blocks until Consul answers, the
// timeout passes or ctx ends.
//
// Errors of non-2xx answers read "Unexpected response code: 403 (Permission denied)".
class Client {
 public:
    static Result<std::unique_ptr<Client>> New(ClientConfig config);

    // The address of the cluster leader ("10.0.0.1:8300").
    Result<std::string> Leader(const Context& ctx) const;

    // The catalog's services; a blocking query with options.WaitIndex set.
    Result<consul::CatalogServices> CatalogServices(const Context& ctx,
                                                    const QueryOptions& options) const;

    // The instances of one service; with tag, only those carrying it; with passing_only, only
    // those whose checks all pass.
    Result<ServiceHealth> HealthService(const Context& ctx, const std::string& service,
                                        const std::string& tag, bool passing_only,
                                        const QueryOptions& options) const;

    // The checks in a state ("any", "passing", "warning" or "critical") that filter selects (an
    // expression of Consul's filter language; empty: all), handed to each one by one, with no
    // list kept: the way to follow the checks of thousands of services. A blocking query with
    // options.WaitIndex set returns when any check changes; when its wait runs out instead,
    // Consul answers everything again with the same index, and that answer is not read at all.
    Result<QueryMeta> HealthState(const Context& ctx, const std::string& state,
                                  const std::string& filter, const QueryOptions& options,
                                  const std::function<void(const HealthCheckView&)>& each) const;

    // --- sessions and locks ---

    // The new session's ID.
    Result<std::string> CreateSession(const Context& ctx, const SessionEntry& session) const;
    // True when the session lives on; false when Consul no longer knows it (expired or
    // destroyed).
    Result<bool> RenewSession(const Context& ctx, const std::string& id) const;
    Status DestroySession(const Context& ctx, const std::string& id) const;
    // True when the session now holds the key; false when another session holds it or the lock
    // delay of a released lock still runs.
    Result<bool> AcquireKey(const Context& ctx, const std::string& key, const std::string& session,
                            const std::string& value) const;
    Result<bool> ReleaseKey(const Context& ctx, const std::string& key,
                            const std::string& session) const;
    // The key; a blocking query with options.WaitIndex set.
    Result<KVRead> GetKey(const Context& ctx, const std::string& key,
                          const QueryOptions& options) const;

    const ClientConfig& Config() const { return config_; }

 private:
    Client(ClientConfig config, std::string base_url);

    struct Answer {
        nlohmann::json doc;
        QueryMeta meta;
    };
    // A read: the answer whatever its status, or the transport's error.
    Result<http::ClientResponse> fetch(const Context& ctx, const std::string& path,
                                       http::QueryParams params, const QueryOptions& options) const;
    // A read that succeeded (2xx), or the answer's error.
    Result<http::ClientResponse> fetchOK(const Context& ctx, const std::string& path,
                                         http::QueryParams params,
                                         const QueryOptions& options) const;
    Result<Answer> get(const Context& ctx, const std::string& path, http::QueryParams params,
                       const QueryOptions& options) const;
    static QueryMeta metaOf(const http::Headers& headers);
    // A write: the answer whatever its status, or the transport's error.
    Result<http::ClientResponse> put(const Context& ctx, const std::string& path,
                                     const http::QueryParams& params, std::string body) const;
    Result<bool> putBool(const Context& ctx, const std::string& path,
                         const http::QueryParams& params, std::string body) const;
    http::Headers headers() const;

    ClientConfig config_;
    std::string base_url_;
    http::Client http_;
};

}  // namespace trevask::consul
