/*
 * Checks over HTTP whether MCP servers answer, once through ProbeMCP or repeatedly through
 * MCPProber. ProbeMCP runs initialize, the initialized notification and tools/list in that order
 * over one Exchange, which carries the session ID and protocol version from earlier answers into
 * later requests. MCPProber keeps a schedule by job ID, rebuilds it when the target list is
 * replaced, and probes what is due on short-lived threads. The schedule belongs to the round's
 * thread: workers read a copied list of due targets and hand results to the health store and
 * hooks, which are thus called from several threads at once.
 */
#include "execution/adapters/mcp_probe.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/core/json.hpp"
#include "common/core/strings.hpp"
#include "common/core/tasks.hpp"

namespace trevask::execution::adapters {
namespace {

using nlohmann::json;

// The client name and version the probe introduces itself with.
constexpr std::string_view kClientName = "trevask-execution";
constexpr std::string_view kClientVersion = "1.0.0";

// One JSON-RPC exchange with the server: its answer's status, headers and body.
struct Exchange {
    // Borrowed, like url below: both must outlive the Exchange.
    const http::Client& client;
    const std::string& url;
    Duration timeout;
    std::string session;           // Mcp-Session-Id once the server gave one
    std::string protocol_version;  // sent as MCP-Protocol-Version once negotiated

    // The session and version headers are added once their fields are set, so initialize goes out
    // without them. The timeout covers one exchange, not the probe: with four exchanges, the
    // DELETE included, a probe can take about four timeouts.
    Result<http::ClientResponse> send(const Context& ctx, std::string method, std::string body) {
        http::ClientRequest req{.method = std::move(method), .url = url};
        req.headers.Set("Accept", "application/json, text/event-stream");
        if (!body.empty()) {
            req.headers.Set("Content-Type", "application/json");
            req.body = std::move(body);
        }
        if (!session.empty()) {
            req.headers.Set("Mcp-Session-Id", session);
        }
        if (!protocol_version.empty()) {
            req.headers.Set("MCP-Protocol-Version", protocol_version);
        }
        auto [bounded, cancel] = WithTimeout(ctx, timeout);
        ScopedCancel release(cancel);
        return client.Do(bounded, req);
    }

    // A request and its result: the answer's "result", or an error naming what went wrong.
    Result<json> call(const Context& ctx, int64_t id, std::string_view method, json params) {
        json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
        auto resp = send(ctx, "POST", JSONText(msg));
        if (!resp) {
            return Wrap(fmt::format("{} failed", method), resp.error());
        }
        // A body is looked at only under a 2xx status, so an error page is reported by its status
        // rather than as a malformed answer.
        if (resp->status < 200 || resp->status > 299) {
            return Errorf("{} answered status {}", method, resp->status);
        }
        auto result =
            model::readMCPResult(method, resp->headers.Get("Content-Type"), resp->body, id);
        if (!result) {
            return result.error();
        }
        // The first session ID given is kept and later ones are ignored. It is checked before it
        // is stored because it is sent back as a header; a rejected one leaves session empty, and
        // no DELETE follows.
        if (auto sid = resp->headers.Find("Mcp-Session-Id"); sid && session.empty()) {
            if (Status valid = model::checkSessionID(*sid); !valid) {
                return Wrap(fmt::format("{} answer", method), valid.error());
            }
            session = *sid;
        }
        return result;
    }
};

}  // namespace

// Failures are not returned as errors but as text in the result's Error, where an empty text means
// success. Each return goes through finish, so the session is ended and the time set on every
// path.
model::MCPProbeResult ProbeMCP(const Context& ctx, const http::Client& client,
                               const std::string& url, Duration exchange_timeout,
                               const Clock& clock, bool initialize_only) {
    model::MCPProbeResult out;
    Exchange ex{.client = client, .url = url, .timeout = exchange_timeout};
    auto finish = [&](std::string error) {
        out.Error = std::move(error);
        if (!ex.session.empty()) {
            // Ending the session is a courtesy: a server may refuse it (405), nothing depends on
            // it.
            (void)ex.send(ctx, "DELETE", "");
        }
        // Taken after the DELETE, so it marks the end of the probe rather than its start.
        out.CheckedAt = clock.Now().UTC();
        return out;
    };

    auto init = ex.call(ctx, 1, "initialize",
                        {{"protocolVersion", model::kMCPProtocolVersion},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}});
    if (!init) {
        return finish(init.error().Text());
    }
    // Set before the content of the answer is checked. A server that answers initialize with
    // something unusable therefore counts as "failure" and not as "initialize_failure".
    out.Initialized = true;
    if (Status read = model::readInitializeResult(*init, out); !read) {
        return finish(read.error().Text());
    }
    // From here on send adds the version header, which the notification, tools/list and the DELETE
    // then carry.
    ex.protocol_version = out.ProtocolVersion;
    if (initialize_only) {
        return finish("");
    }

    // A notification has no id and gets no result, so it goes through send instead of call and
    // only its status is checked.
    json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    auto noted = ex.send(ctx, "POST", JSONText(note));
    if (!noted) {
        return finish(Wrap("notifications/initialized failed", noted.error()).Text());
    }
    if (noted->status < 200 || noted->status > 299) {
        return finish(fmt::format("notifications/initialized answered status {}", noted->status));
    }

    auto tools = ex.call(ctx, 2, "tools/list", json::object());
    if (!tools) {
        return finish(tools.error().Text());
    }
    if (Status read = model::readToolsResult(*tools, out); !read) {
        return finish(read.error().Text());
    }
    return finish("");
}

// --- the prober ---

MCPProber::MCPProber(logger::Logger log, std::shared_ptr<service::MCPHealth> health,
                     ProbeTargets targets, MCPProbeHooks hooks, const Clock& clock, int concurrency)
    : log_(std::move(log)),
      health_(std::move(health)),
      targets_(std::move(targets)),
      hooks_(std::move(hooks)),
      clock_(clock),
      concurrency_(std::max(1, concurrency)),
      client_(http::ClientOptions{.timeout = health_->Settings().MCPTimeout,
                                  .max_response_bytes = 1 << 20}) {}

// The pause starts after a round has ended, so rounds never overlap, and a target can be probed
// about one tick, or one long round, after it became due.
void MCPProber::Run(const Context& ctx, Duration tick) {
    while (!ctx.Done()) {
        probeDue(ctx);
        SleepFor(ctx, clock_, tick);
    }
}

// Builds the new schedule beside the old one and then swaps it in, which drops the jobs that are
// no longer listed. A known job takes over its new endpoint but keeps its time, so a changed
// address is not probed early. For a job ID listed twice the first entry stays.
void MCPProber::follow(const std::vector<ProbeTarget>& targets, SteadyTime now) {
    const Duration interval = health_->Settings().MCPProbeInterval;
    std::map<std::string, Scheduled> next;
    // Numbers the new targets for the spreading: four targets and an interval of 60 seconds give
    // offsets of 0, 15, 30 and 45 seconds.
    int64_t fresh = 0;
    for (const ProbeTarget& target : targets) {
        auto known = next_.find(target.JobID);
        if (known != next_.end()) {
            next.emplace(target.JobID, Scheduled{.endpoint = target.EndpointURL,
                                                 .at = known->second.at,
                                                 .probed = known->second.probed});
            continue;
        }
        // Found at the first round: spread over one interval. Found later: probed now.
        const Duration offset =
            first_round_ ? interval * fresh++ / std::ssize(targets) : Duration::zero();
        next.emplace(target.JobID, Scheduled{.endpoint = target.EndpointURL, .at = now + offset});
    }
    // Empty lists leave the flag set, so the spreading still happens when the first targets arrive
    // later.
    first_round_ = first_round_ && targets.empty();
    next_ = std::move(next);
    std::set<std::string> present;
    for (const auto& [job_id, scheduled] : next_) {
        // The map and the set share the same order, so the end is the right hint and each insert
        // is cheap.
        present.insert(present.end(), job_id);
    }
    for (const std::string& gone : health_->Retain(present)) {
        if (hooks_.on_state) {
            hooks_.on_state(gone, std::nullopt);
        }
    }
}

int MCPProber::probeDue(const Context& ctx) {
    const SteadyTime now = clock_.Monotonic();
    // The targets are looked at again only when they changed: a quiet round walks the schedule
    // and copies nothing.
    if (auto targets = targets_(); targets != targets_seen_) {
        follow(targets ? *targets : std::vector<ProbeTarget>{}, now);
        // Lists are compared by pointer, not by content. Holding the old list also keeps its
        // address from being reused by a new one, which would then pass for unchanged.
        targets_seen_ = std::move(targets);
    }
    std::vector<std::pair<ProbeTarget, bool>> due;  // and whether it is the first probe
    for (const auto& [job_id, scheduled] : next_) {
        if (scheduled.at <= now) {
            due.push_back(
                {{.JobID = job_id, .EndpointURL = scheduled.endpoint}, !scheduled.probed});
        }
    }

    // At most concurrency probes at once, on threads of this round.
    std::atomic<size_t> taken{0};
    // Each increment hands out one index to one thread, so no target is probed twice. Once ctx
    // ends, the remaining targets are left unprobed.
    auto work = [&] {
        for (size_t i = taken++; i < due.size() && !ctx.Done(); i = taken++) {
            probe(ctx, due[i].first, due[i].second);
        }
    };
    {
        // The jthreads join when this block ends, before the schedule is written again and while
        // due and taken still exist.
        std::vector<std::jthread> workers;
        // This thread counts as one of them, hence the loop from 1: with 3 targets due and a
        // concurrency of 8, two threads are started and the third share runs here.
        const size_t threads = std::min(due.size(), static_cast<size_t>(concurrency_));
        for (size_t i = 1; i < threads; i++) {
            workers.emplace_back([&work] {
                NameThisThread("mcp-probe");
                RunGuarded("mcp-probe", work);
            });
        }
        if (threads > 0) {
            work();
        }
    }
    // Counted from the end of the round, so a slow round does not make its targets due again at
    // once. Targets probed in one round share their next time.
    const SteadyTime next = clock_.Monotonic() + health_->Settings().MCPProbeInterval;
    for (const auto& [target, first] : due) {
        // The entry is there: follow, which alone removes entries, ran before due was filled.
        Scheduled& scheduled = next_.at(target.JobID);
        scheduled.at = next;
        scheduled.probed = true;
    }
    return ctx.Done() ? 0 : static_cast<int>(due.size());
}

void MCPProber::probe(const Context& ctx, const ProbeTarget& target, bool first) {
    const Health& settings = health_->Settings();
    model::MCPProbeResult result =
        ProbeMCP(ctx, client_, target.EndpointURL + settings.MCPPath, settings.MCPTimeout, clock_);
    // A probe cut short by the end of ctx says nothing about the server, so it is neither logged
    // nor stored as a failure.
    if (ctx.Done()) {
        return;
    }
    const bool ok = result.Error.empty();
    if (!ok) {
        log_.Warn(
            "MCP probe failed",
            {{"job_id", target.JobID}, {"endpoint", target.EndpointURL}, {"error", result.Error}});
    } else if (first) {
        log_.Info("MCP probe succeeded", {{"job_id", target.JobID},
                                          {"protocol_version", result.ProtocolVersion},
                                          {"server_name", result.ServerName}});
    }
    // A refused connection at initialize gives "initialize_failure", a tools/list answered with
    // status 500 gives "failure".
    if (hooks_.on_probe) {
        hooks_.on_probe(ok ? "success" : result.Initialized ? "failure" : "initialize_failure");
    }
    if (hooks_.on_state) {
        hooks_.on_state(target.JobID, !ok);
    }
    // Last, because it moves the result that the log lines and hooks above still read.
    health_->Put(target.JobID, std::move(result));
}

}  // namespace trevask::execution::adapters
