#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/api.hpp"
#include "common/http/client.hpp"
#include "common/nomad/types.hpp"

namespace trevask::nomad {

struct ClientConfig {
    // "http://host:4646"; a bare "host:port" means http.
    std::string Address = "http://127.0.0.1:4646";
    // Sent as the region query parameter when not empty.
    std::string Region;
    // Sent as X-Nomad-Token when not empty; never logged and never part of an error text.
    std::string SecretID;
    // Limit of one whole request.
    Duration Timeout = std::chrono::seconds(60);
    // Trust these certificates instead of the system's (https addresses).
    std::string CAFile;
};

// The payload of the Error of a non-2xx answer.
using APIError = http::APIError;

// What a list call selects, and how many objects one call reads.
struct ListOptions {
    std::string prefix;  // of the listed objects' IDs
    std::string filter;  // an expression of Nomad's filter language; see Quote
    int per_page = 0;    // zero: everything in one call
};

// What reads the pages of a list, one at a time.
template <class T>
using PageReader = std::function<Status(std::vector<T>& page)>;

// A string literal of Nomad's filter language holding text exactly: quotes, backslashes and
// control characters are escaped, so that no value can end the literal or add a clause.
std::string Quote(std::string_view text);

// A client of Nomad's HTTP API for the calls the platform makes. Every ID and prefix is
// percent-encoded into the URL. Thread-safe and shared by every task; each call blocks until
// Nomad answers, the timeout passes or ctx ends.
//
// Errors of non-2xx answers read "Unexpected response code: 404 (job not found)" and carry an
// APIError payload.
class Client {
 public:
    static Result<std::unique_ptr<Client>> New(ClientConfig config);

    // The address of the cluster leader ("10.0.0.1:4647").
    Result<std::string> Leader(const Context& ctx) const;

    // Parses HCL text into a job; with canonicalize, Nomad fills in every default.
    Result<Job> ParseHCL(const Context& ctx, const std::string& hcl, bool canonicalize) const;
    Result<JobRegisterResponse> Register(const Context& ctx, const Job& job) const;
    Result<Job> Info(const Context& ctx, const std::string& job_id) const;
    // The jobs whose ID begins with prefix, in ID order.
    Result<std::vector<JobListStub>> List(const Context& ctx, const std::string& prefix) const;
    // The job list in ID order, with each job's Meta when meta is set: one call per page of
    // per_page jobs, one after another while ctx lasts, each page handed to each_page in a list
    // that the next page reuses. A long list is read in bounded pieces and never held whole.
    // An error of each_page ends the reading and is returned.
    Status ListJobs(const Context& ctx, const ListOptions& options, bool meta,
                    const PageReader<JobListStub>& each_page) const;
    // The allocations of every job, without task states and resources, read as the job list
    // is, each as what a listing of jobs needs of it.
    Status ListAllocations(const Context& ctx, const ListOptions& options,
                           const PageReader<AllocationSummary>& each_page) const;
    // Deregisters a job; with purge Nomad forgets it at once. Returns the evaluation ID.
    Result<std::string> Deregister(const Context& ctx, const std::string& job_id, bool purge) const;
    // A job's allocations, newest first; all includes those of earlier registrations of the
    // same job ID.
    Result<std::vector<AllocationListStub>> Allocations(const Context& ctx,
                                                        const std::string& job_id, bool all) const;
    Result<Allocation> AllocationInfo(const Context& ctx, const std::string& alloc_id) const;
    Result<Node> NodeInfo(const Context& ctx, const std::string& node_id) const;

    // Restarts the running tasks of an allocation in place (POST
    // /v1/client/allocation/<id>/restart with {}); the allocation is not rescheduled.
    Status RestartAllocation(const Context& ctx, const std::string& alloc_id) const;
    // The raw bytes of a task's log: origin "start" or "end", offset bytes from it.
    Result<std::string> TaskLogs(const Context& ctx, const std::string& alloc_id,
                                 const std::string& task, const std::string& type,
                                 const std::string& origin, int64_t offset) const;
    // The request that follows a task's log from its end, as raw bytes; the caller streams it.
    Result<http::ClientRequest> FollowLogsRequest(const std::string& alloc_id,
                                                  const std::string& task,
                                                  const std::string& type) const;

    const ClientConfig& Config() const { return config_; }

 private:
    Client(ClientConfig config, std::string base_url);

    // The request of a call, with the region and the token.
    http::ClientRequest request(std::string_view method, const std::string& path,
                                http::QueryParams query) const;
    Result<http::ClientResponse> send(const Context& ctx, const http::ClientRequest& req) const;
    // A request whose successful answer is returned as it came.
    Result<http::ClientResponse> answer(const Context& ctx, std::string_view method,
                                        const std::string& path, http::QueryParams query,
                                        const std::string* body) const;
    // A request whose answer is parsed as a document.
    Result<nlohmann::json> call(const Context& ctx, std::string_view method,
                                const std::string& path, http::QueryParams query,
                                const std::string* body) const;
    // A GET whose answer is a list read as records.
    template <class T>
    Result<std::vector<T>> callList(const Context& ctx, const std::string& path,
                                    std::string_view what, http::QueryParams query) const;
    // Every page of a list, one GET each, following X-Nomad-NextToken.
    template <class T>
    Status listPages(const Context& ctx, const std::string& path, std::string_view what,
                     const ListOptions& options, const http::QueryParams& query,
                     const PageReader<T>& each_page) const;
    // A GET whose answer is read as T; what names it in a decoding error.
    template <class T>
    Result<T> read(const Context& ctx, const std::string& path, std::string_view what) const;

    ClientConfig config_;
    std::string base_url_;  // scheme, host and port, no trailing "/"
    http::Client http_;
    // The lists' working memory, kept from one list to the next.
    mutable JSONRecordBufferPool list_buffers_;
};

}  // namespace trevask::nomad
