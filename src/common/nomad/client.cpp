/*
 * Turns each operation on a Nomad cluster into one HTTP request, or one per page for the paged
 * lists, and the answer into typed values or an error. The methods escape the IDs they are given
 * into a path and use a small stack of helpers: request builds the URL with region and token, send
 * rejects any status outside 2xx, answer adds a JSON body, and call parses the answer as one
 * document. Lists skip that document and read their records straight from the body text, while log
 * text is passed on unparsed. No call is repeated here after a failure.
 */
#include "common/nomad/client.hpp"

#include <algorithm>
#include <utility>

#include "common/core/json.hpp"

namespace trevask::nomad {
namespace {

// Reads a document of Nomad's as T; null, which Nomad answers for nothing, is T's zero value.
template <class T>
Result<T> decode(std::string_view what, const nlohmann::json& doc) {
    return ReadJSONDocument<T>(fmt::format("failed to decode Nomad {}", what), doc);
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes above 0x7F are negative and would count as below 0x20; the
        // cast keeps them out of the control character branch.
        const auto uc = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (uc < 0x20 || uc == 0x7F) {
            out += fmt::format("\\u{:04x}", uc);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// An address that BaseURL refuses fails here, before a Client exists, rather than on the first
// call.
Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
    auto base = http::BaseURL(config.Address);
    if (!base) {
        return base.error();
    }
    // The constructor is private, so make_unique cannot reach it. The address has already been
    // read into base when config is moved from.
    return std::unique_ptr<Client>(new Client(std::move(config), std::move(*base)));
}

// http_ reads the timeout and CA file from config_, not from the parameter, which has been moved
// from by then. This relies on config_ being declared before http_ in the class.
Client::Client(ClientConfig config, std::string base_url)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      http_(http::ClientOptions{.timeout = config_.Timeout, .ca_file = config_.CAFile}) {}

// query is taken by value so that the region can be appended to it. The token travels in a header,
// which keeps it out of the URL.
http::ClientRequest Client::request(std::string_view method, const std::string& path,
                                    http::QueryParams query) const {
    if (!config_.Region.empty()) {
        query.emplace_back("region", config_.Region);
    }
    http::ClientRequest req{.method = std::string(method),
                            .url = http::WithQuery(base_url_ + path, query)};
    if (!config_.SecretID.empty()) {
        req.headers.Set("X-Nomad-Token", config_.SecretID);
    }
    return req;
}

// A transport failure is passed on as it came. Any status outside 200 to 299, a redirect included,
// becomes an error made from the answer, so the callers handle successful answers only.
Result<http::ClientResponse> Client::send(const Context& ctx,
                                          const http::ClientRequest& req) const {
    auto resp = http_.Do(ctx, req);
    if (!resp) {
        return resp.error();
    }
    if (resp->status < 200 || resp->status > 299) {
        return http::UnsuccessfulResponse(resp->status, resp->headers, resp->body);
    }
    return resp;
}

// body is a pointer so that no body (nullptr) differs from an empty one: only a non-null body sets
// Content-Type.
Result<http::ClientResponse> Client::answer(const Context& ctx, std::string_view method,
                                            const std::string& path, http::QueryParams query,
                                            const std::string* body) const {
    http::ClientRequest req = request(method, path, std::move(query));
    if (body != nullptr) {
        req.headers.Set("Content-Type", "application/json");
        req.body = *body;
    }
    return send(ctx, req);
}

Result<nlohmann::json> Client::call(const Context& ctx, std::string_view method,
                                    const std::string& path, http::QueryParams query,
                                    const std::string* body) const {
    auto resp = answer(ctx, method, path, std::move(query), body);
    if (!resp) {
        return resp.error();
    }
    // A 2xx answer that is not JSON is an error as well. For a POST or DELETE, Nomad may have
    // carried out the request by then, so an error does not prove that nothing changed.
    auto doc = ParseJSON(resp->body);
    if (!doc) {
        return Errorf("failed to decode Nomad response from {}: {}", path, doc.error());
    }
    return doc;
}

// T must own its text: the response body ends with this function, so a type made of views, such as
// AllocationSummary, has to be read through listPages instead.
template <class T>
Result<std::vector<T>> Client::callList(const Context& ctx, const std::string& path,
                                        std::string_view what, http::QueryParams query) const {
    auto resp = answer(ctx, "GET", path, std::move(query), nullptr);
    if (!resp) {
        return resp.error();
    }
    return ReadJSONRecords<T>(fmt::format("failed to decode Nomad {}", what), resp->body);
}

// With 250 objects and per_page 100 this makes three GETs, handing out 100, 100 and 50 objects. An
// error at any step ends the walk, but pages already handed to each_page are not taken back.
template <class T>
Status Client::listPages(const Context& ctx, const std::string& path, std::string_view what,
                         const ListOptions& options, const http::QueryParams& query,
                         const PageReader<T>& each_page) const {
    // Holds what every page has in common. The loop copies it and adds only the token, so the
    // selection stays the same from page to page.
    http::QueryParams first = query;
    if (!options.prefix.empty()) {
        first.emplace_back("prefix", options.prefix);
    }
    if (!options.filter.empty()) {
        first.emplace_back("filter", options.filter);
    }
    // Zero and negative values both leave the parameter out.
    if (options.per_page > 0) {
        first.emplace_back("per_page", std::to_string(options.per_page));
    }
    const std::string decoding = fmt::format("failed to decode Nomad {}", what);
    // The pages share one reader's memory and one list.
    JSONRecordBufferPool::Lease buffers = list_buffers_.Take();
    std::vector<T> page;
    std::string token;
    do {
        http::QueryParams params = first;
        if (!token.empty()) {
            params.emplace_back("next_token", token);
        }
        auto resp = answer(ctx, "GET", path, std::move(params), nullptr);
        if (!resp) {
            return resp.error();
        }
        // AppendJSONRecords adds to the list it is given, so without clearing, each_page would see
        // the earlier pages again. clear keeps the capacity for the next page.
        page.clear();
        if (Status read = AppendJSONRecords(decoding, resp->body, page, buffers.get()); !read) {
            return read;
        }
        // This has to run while resp and the leased buffers are alive, because T may hold views of
        // the page's text.
        if (Status taken = each_page(page); !taken) {
            return taken;
        }
        // An answer without a token is the last page. The loop tests at its end because the first
        // request has no token either.
        token = resp->headers.Get("X-Nomad-NextToken");
    } while (!token.empty());
    return Ok();
}

// Nothing is sorted here, unlike in List: one page cannot be ordered against pages still to come,
// so the order is the one Nomad lists in.
Status Client::ListJobs(const Context& ctx, const ListOptions& options, bool meta,
                        const PageReader<JobListStub>& each_page) const {
    http::QueryParams query;
    if (meta) {
        query.emplace_back("meta", "true");
    }
    return listPages(ctx, "/v1/jobs", "job list", options, query, each_page);
}

// AllocationSummary reads neither task states nor resources, so both are switched off to keep each
// page short.
Status Client::ListAllocations(const Context& ctx, const ListOptions& options,
                               const PageReader<AllocationSummary>& each_page) const {
    return listPages(ctx, "/v1/allocations", "allocation list", options,
                     {{"task_states", "false"}, {"resources", "false"}}, each_page);
}

// A null answer yields a T with zero values rather than an error, so a caller that needs an object
// has to check a field such as ID.
template <class T>
Result<T> Client::read(const Context& ctx, const std::string& path, std::string_view what) const {
    auto doc = call(ctx, "GET", path, {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    return decode<T>(what, *doc);
}

// The answer is a bare JSON string, not an object, and is decoded as such; null gives an empty
// string.
Result<std::string> Client::Leader(const Context& ctx) const {
    auto doc = call(ctx, "GET", "/v1/status/leader", {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    return decode<std::string>("leader", *doc);
}

// Registers nothing. The returned job holds the parsed document in Raw, which is what Register
// sends.
Result<Job> Client::ParseHCL(const Context& ctx, const std::string& hcl, bool canonicalize) const {
    std::string body = JSONText(nlohmann::json{{"JobHCL", hcl}, {"Canonicalize", canonicalize}});
    auto doc = call(ctx, "POST", "/v1/jobs/parse", {}, &body);
    if (!doc) {
        return doc.error();
    }
    return DecodeJob(*doc);
}

// Only job.Raw is sent. A change to a field such as job.Name has no effect on the registration
// unless it is made in Raw too.
Result<JobRegisterResponse> Client::Register(const Context& ctx, const Job& job) const {
    std::string body = JSONText(nlohmann::json{{"Job", job.Raw}});
    auto doc = call(ctx, "POST", "/v1/jobs", {}, &body);
    if (!doc) {
        return doc.error();
    }
    return decode<JobRegisterResponse>("register response", *doc);
}

Result<Job> Client::Info(const Context& ctx, const std::string& job_id) const {
    // An ID that PathSegment refuses returns here, before any request is sent.
    auto segment = http::PathSegment("job ID", job_id);
    if (!segment) {
        return segment.error();
    }
    auto doc = call(ctx, "GET", "/v1/job/" + *segment, {}, nullptr);
    if (!doc) {
        return doc.error();
    }
    return DecodeJob(*doc);
}

Result<std::vector<JobListStub>> Client::List(const Context& ctx, const std::string& prefix) const {
    http::QueryParams query;
    if (!prefix.empty()) {
        query.emplace_back("prefix", prefix);
    }
    auto jobs = callList<JobListStub>(ctx, "/v1/jobs", "job list", std::move(query));
    // Jobs with equal IDs keep the order in which Nomad sent them.
    if (jobs) {
        std::stable_sort(jobs->begin(), jobs->end(),
                         [](const auto& a, const auto& b) { return a.ID < b.ID; });
    }
    return jobs;
}

Result<std::string> Client::Deregister(const Context& ctx, const std::string& job_id,
                                       bool purge) const {
    auto segment = http::PathSegment("job ID", job_id);
    if (!segment) {
        return segment.error();
    }
    // purge is sent in both cases, so the outcome does not depend on the server's default.
    http::QueryParams query{{"purge", purge ? "true" : "false"}};
    auto doc = call(ctx, "DELETE", "/v1/job/" + *segment, query, nullptr);
    if (!doc) {
        return doc.error();
    }
    // The evaluation ID is a courtesy of the answer: a purge that Nomad did is not undone by an
    // answer without one.
    std::string eval_id;
    // A missing EvalID leaves the string empty, and one of the wrong type makes Ok false and gives
    // an empty string too. An empty result therefore means an unknown evaluation, not a failed
    // call.
    JSONReader in(*doc);
    in.Read("EvalID", eval_id);
    return in.Ok() ? eval_id : std::string();
}

Result<std::vector<AllocationListStub>> Client::Allocations(const Context& ctx,
                                                            const std::string& job_id,
                                                            bool all) const {
    auto segment = http::PathSegment("job ID", job_id);
    if (!segment) {
        return segment.error();
    }
    http::QueryParams query{{"all", all ? "true" : "false"}};
    auto allocs = callList<AllocationListStub>(ctx, "/v1/job/" + *segment + "/allocations",
                                               "allocation list", std::move(query));
    if (allocs) {
        // Nomad lists in its own index order; the newest allocation comes first here, as in
        // Nomad's own client.
        std::stable_sort(allocs->begin(), allocs->end(), [](const auto& a, const auto& b) {
            // Indexes 12, 40, 31 come out as 40, 31, 12. The comparison must stay strict, as
            // sorting requires; equal indexes keep the order received.
            return a.CreateIndex > b.CreateIndex;
        });
    }
    return allocs;
}

Result<Allocation> Client::AllocationInfo(const Context& ctx, const std::string& alloc_id) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    return read<Allocation>(ctx, "/v1/allocation/" + *segment, "allocation");
}

Result<Node> Client::NodeInfo(const Context& ctx, const std::string& node_id) const {
    auto segment = http::PathSegment("node ID", node_id);
    if (!segment) {
        return segment.error();
    }
    return read<Node>(ctx, "/v1/node/" + *segment, "node");
}

Status Client::RestartAllocation(const Context& ctx, const std::string& alloc_id) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    // An empty object restarts the tasks that run; AllTasks would start finished ones too.
    const std::string body = "{}";
    // The content of the answer is dropped, but it must still parse as JSON for the restart to
    // count as done.
    auto doc = call(ctx, "POST", "/v1/client/allocation/" + *segment + "/restart", {}, &body);
    if (!doc) {
        return doc.error();
    }
    return Ok();
}

namespace {

// plain asks Nomad for the log's bytes instead of JSON frames, which is why the answers to this
// query are not parsed.
http::QueryParams logQuery(const std::string& task, const std::string& type,
                           const std::string& origin, int64_t offset, bool follow) {
    return {{"task", task},
            {"type", type},
            {"origin", origin},
            {"offset", std::to_string(offset)},
            {"follow", follow ? "true" : "false"},
            {"plain", "true"}};
}

}  // namespace

// Goes through send rather than call because the body is log text. follow is false so that the
// answer ends; the whole text is held in memory.
Result<std::string> Client::TaskLogs(const Context& ctx, const std::string& alloc_id,
                                     const std::string& task, const std::string& type,
                                     const std::string& origin, int64_t offset) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    auto resp = send(ctx, request("GET", "/v1/client/fs/logs/" + *segment,
                                  logQuery(task, type, origin, offset, false)));
    if (!resp) {
        return resp.error();
    }
    return std::move(resp->body);
}

// Sends nothing itself, so the status check in send does not apply and the caller has to judge the
// status. Offset 0 from "end" skips what is already logged. The request's headers hold the token
// when one is configured.
Result<http::ClientRequest> Client::FollowLogsRequest(const std::string& alloc_id,
                                                      const std::string& task,
                                                      const std::string& type) const {
    auto segment = http::PathSegment("allocation ID", alloc_id);
    if (!segment) {
        return segment.error();
    }
    return request("GET", "/v1/client/fs/logs/" + *segment, logQuery(task, type, "end", 0, true));
}

}  // namespace trevask::nomad
