/*
 * Simulates a Nomad cluster in memory behind an HTTP API. Registering a job validates it, picks a
 * node and creates allocations; a scheduler thread then starts or fails them when their planned
 * time comes, rendering templates, opening an instance server and registering services in Consul.
 * Requests and direct test calls work on the same maps of jobs, allocations and nodes, guarded by
 * mu_, and the private helpers expect their caller to hold it. Changes draw numbers from one
 * shared index and signal changed_, which wakes the scheduler and the tests that wait. The JSON
 * views are built from this state on demand, and the list calls add filtering and paging.
 */
#include "tests/sim/nomad_sim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/core/encoding.hpp"
#include "common/core/time.hpp"
#include "tests/sim/filter.hpp"
#include "tests/sim/job_file.hpp"
#include "tests/sim/text.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Wall-clock time for the timestamps shown in JSON. Due times use SteadyClock instead, so a change
// of the system clock does not move them.
int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every other status, including ones a test sets by hand, counts as live. endAllocation relies on
// this to run its clean-up once per allocation.
bool isTerminal(const std::string& status) {
    return status == "complete" || status == "failed" || status == "lost";
}

// Nomad's multi-error text, as its validation errors read.
std::string multiError(const std::vector<std::string>& errs) {
    // One error "x" gives "1 error occurred:", then a tab and "* x" on the next line, then an
    // empty line. Two or more use the plural heading with their count.
    std::string out = errs.size() == 1 ? "1 error occurred:\n"
                                       : fmt::format("{} errors occurred:\n", errs.size());
    for (const auto& e : errs) {
        out += "\t* " + e + "\n";
    }
    return out + "\n";
}

// What a task starts with once its templates are rendered.
struct TaskInputs {
    // One map serves the whole group, since an allocation has a single instance server. When two
    // tasks set the same name or write the same destination, the later task wins.
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // by destination, relative to the task
};

// Renders the templates of a group's tasks as Nomad's client does before starting them.
Result<TaskInputs> renderTaskInputs(const json& job, const std::string& group_name, VaultSim* vault,
                                    const std::string& vault_token) {
    TaskInputs inputs;
    for (const json& group : ListMember(job, "TaskGroups")) {
        if (TextMember(group, "Name") != group_name) {
            continue;
        }
        for (const json& task : ListMember(group, "Tasks")) {
            if (auto env = task.find("Env"); env != task.end() && env->is_object()) {
                for (const auto& [name, value] : env->items()) {
                    // Values that are not text are written as their JSON, so the number 8080
                    // becomes "8080" and true becomes "true".
                    inputs.env[name] = value.is_string() ? value.get<std::string>() : value.dump();
                }
            }
            auto vault_block = task.find("Vault");
            const bool has_vault = vault_block != task.end() && vault_block->is_object();
            // Templates read secrets through this callback. It fails when the task has no Vault
            // block or no Vault simulator was given, so a template that needs no secret still
            // renders without either.
            SecretReader read = [&](const std::string& path) -> Result<std::optional<json>> {
                if (!has_vault || vault == nullptr) {
                    return Error::New("vault.read: the task has no Vault token");
                }
                return vault->ReadSecret(vault_token, path);
            };
            // Templates run after the task's Env, so a variable from an environment template
            // replaces one of the same name set there.
            for (const json& tmpl : ListMember(task, "Templates")) {
                auto rendered = RenderSecretTemplate(TextMember(tmpl, "EmbeddedTmpl"), read);
                if (!rendered) {
                    // startAllocation looks inside this error for a MissingSecret to tell "wait"
                    // from "fail", so the wrapping has to keep the cause.
                    return Wrap("Template", rendered.error());
                }
                const std::string dest = TextMember(tmpl, "DestPath");
                auto envvars = tmpl.find("Envvars");
                if (envvars != tmpl.end() && envvars->is_boolean() && envvars->get<bool>()) {
                    auto parsed = ParseEnvFile(*rendered);
                    if (!parsed) {
                        return Wrap("Template: failed to read environment variables",
                                    parsed.error());
                    }
                    for (auto& [name, value] : *parsed) {
                        inputs.env[name] = std::move(value);
                    }
                }
                // Moved last, because the environment parsing above still reads the text. An
                // environment template is therefore listed among the files as well.
                inputs.files[dest] = std::move(*rendered);
            }
        }
    }
    return inputs;
}

// The address a node's instances listen on.
std::string bindHost(const NodeSpec& node) {
    if (!node.ip_attribute.empty()) {
        return node.ip_attribute;
    }
    size_t colon = node.http_addr.rfind(':');
    if (colon != std::string::npos && colon > 0) {
        return node.http_addr.substr(0, colon);
    }
    return "127.0.0.1";
}

// The options of a list call, read as Nomad reads them.
struct ListQuery {
    std::string prefix;
    std::optional<Filter> filter;
    int32_t per_page = 0;  // 0: everything
    std::string next_token;
    std::map<std::string, bool, std::less<>> flags;  // the list's boolean options
};

// A list call's options, given its boolean options with their defaults; nullopt with the reply
// set to Nomad's answer when the call cannot be served.
std::optional<ListQuery> readListQuery(const RecordedRequest& req, bool no_leader,
                                       std::initializer_list<std::pair<std::string, bool>> flags,
                                       Reply& reply) {
    // Checked before the options are read, so a call with bad options also gets the leader error
    // while it is switched on.
    if (no_leader) {
        reply.Text(500, "No cluster leader");
        return std::nullopt;
    }
    ListQuery query;
    for (const auto& [name, fallback] : flags) {
        std::string text = req.Query(name).value_or("");
        // An absent or empty option takes the list's default; other text has to parse as a boolean
        // or the call ends with 400.
        auto value = text.empty() ? fallback : ParseBool(text);
        if (!value) {
            reply.Text(400, fmt::format("Failed to parse value of \"{}\" ({}) as a bool: "
                                        "strconv.ParseBool: parsing \"{}\": invalid syntax",
                                        name, text, text));
            return std::nullopt;
        }
        query.flags[name] = *value;
    }
    if (auto text = req.Query("filter"); text && !text->empty()) {
        auto filter = ParseFilter(*text);
        if (!filter) {
            reply.Text(400, Wrap("failed to read filter expression", filter.error()).Text());
            return std::nullopt;
        }
        query.filter = std::move(*filter);
    }
    // Nomad ignores a per_page it cannot read.
    if (auto text = req.Query("per_page"); text && !text->empty()) {
        // The whole text must be a number that fits: "25" is used, while "10x" or an overflowing
        // value leaves per_page at 0 and the list unpaged. "-1" does parse and is kept as
        // negative.
        int32_t n = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
        if (ec == std::errc() && end == text->data() + text->size()) {
            query.per_page = n;
        }
    }
    query.prefix = req.Query("prefix").value_or("");
    query.next_token = req.Query("next_token").value_or("");
    return query;
}

// A page token as the list orders its items: "<CreateIndex>.<ID>" by the index, then the ID;
// any other token by its text.
std::pair<uint64_t, std::string_view> tokenKey(std::string_view token) {
    // "12.abc" becomes {12, "abc"}, while "default.web" has no number before its dot and becomes
    // {0, "default.web"}. Comparing the index as a number puts 9 before 10, which text order would
    // reverse. The returned view points into token, so the token's text must outlive it.
    size_t dot = token.find('.');
    uint64_t index = 0;
    if (dot != std::string_view::npos && dot > 0) {
        auto [end, ec] = std::from_chars(token.data(), token.data() + dot, index);
        if (ec == std::errc() && end == token.data() + dot) {
            return {index, token.substr(dot + 1)};
        }
    }
    return {0, token};
}

// The members of the list stubs in the order Nomad writes them: its answers are Go structs,
// written member by member as the struct declares them.
constexpr std::array kJobStubMembers = {"ID",
                                        "ParentID",
                                        "Name",
                                        "Namespace",
                                        "Datacenters",
                                        "NodePool",
                                        "Multiregion",
                                        "Type",
                                        "Priority",
                                        "Periodic",
                                        "ParameterizedJob",
                                        "Stop",
                                        "Status",
                                        "StatusDescription",
                                        "JobSummary",
                                        "CreateIndex",
                                        "ModifyIndex",
                                        "JobModifyIndex",
                                        "SubmitTime",
                                        "Meta"};
// Used for the list of all allocations; the list under a single job sends its stubs as plain JSON
// objects. A member added to allocationStub but not here still goes out, after the named ones.
constexpr std::array kAllocationStubMembers = {"ID",
                                               "EvalID",
                                               "Name",
                                               "Namespace",
                                               "NodeID",
                                               "NodeName",
                                               "JobID",
                                               "JobType",
                                               "JobVersion",
                                               "TaskGroup",
                                               "AllocatedResources",
                                               "DesiredStatus",
                                               "DesiredDescription",
                                               "ClientStatus",
                                               "ClientDescription",
                                               "DesiredTransition",
                                               "TaskStates",
                                               "DeploymentStatus",
                                               "FollowupEvalID",
                                               "RescheduleTracker",
                                               "PreemptedAllocations",
                                               "PreemptedByAllocation",
                                               "CreateIndex",
                                               "ModifyIndex",
                                               "CreateTime",
                                               "ModifyTime"};

// A stub with its members in the order of members, any others after them.
template <size_t N>
ordered_json inNomadOrder(const json& stub, const std::array<const char*, N>& members) {
    // The plain json type sorts its keys, so the order needs ordered_json. Names the stub lacks
    // are skipped, which is how a job without "Meta" leaves it out.
    ordered_json out = ordered_json::object();
    for (const char* name : members) {
        if (auto it = stub.find(name); it != stub.end()) {
            out[name] = ordered_json(*it);
        }
    }
    for (const auto& [name, value] : stub.items()) {
        if (!out.contains(name)) {
            out[name] = ordered_json(value);
        }
    }
    return out;
}

// Answers one page of a list, as Nomad's paginator builds it: the items before next_token are
// passed over, the items the filter refuses (given their fields by fields(item)) do not count,
// and once per_page items are on the page the token of the next item the filter takes is the
// next page's. A negative per_page makes every page empty, as in Nomad.
template <class T, class TokenFn, class FieldsFn, class StubFn, size_t N>
void answerPage(const std::vector<const T*>& ordered, const ListQuery& query, TokenFn token,
                FieldsFn fields, StubFn stub, const std::array<const char*, N>& members,
                Reply& reply) {
    // The key is taken once and views the text in query.next_token, which outlives the loop. The
    // items must come in the order of their tokens, or the skipping below would drop or repeat
    // some.
    const auto start = tokenKey(query.next_token);
    ordered_json page = ordered_json::array();
    int64_t count = 0;
    for (const T* item : ordered) {
        const std::string item_token = token(*item);
        // An item equal to the token is kept and opens the page. If that item has gone since the
        // last page, the next one in order opens it instead.
        if (!query.next_token.empty() && tokenKey(item_token) < start) {
            continue;
        }
        // The filter runs before the page limit is checked, so the next token names an item the
        // filter takes, and a last page followed by refused items has no token.
        if (query.filter && !query.filter->Matches(fields(*item))) {
            continue;
        }
        // With per_page 2 and items a, b and c, a and b fill the page, c finds the count at 2, and
        // its token is sent as the start of the next page. Zero switches the limit off.
        if (query.per_page != 0 && count >= query.per_page) {
            reply.headers.Set("X-Nomad-NextToken", item_token);
            break;
        }
        page.push_back(inNomadOrder(stub(*item), members));
        count++;
    }
    reply.OrderedJSON(200, page);
}

// Replaces every "{{i}}" in the texts of a document.
void numberTexts(json& doc, const std::string& number) {
    // Walks lists and objects down to their texts and changes them in place, so "web-{{i}}" with
    // number 3 becomes "web-3". Object keys stay as they are. The search resumes after the
    // inserted number, so replaced text is not scanned again.
    if (doc.is_string()) {
        std::string& text = doc.get_ref<std::string&>();
        for (size_t at = text.find("{{i}}"); at != std::string::npos;
             at = text.find("{{i}}", at + number.size())) {
            text.replace(at, 5, number);
        }
    } else if (doc.is_structured()) {
        for (json& item : doc) {
            numberTexts(item, number);
        }
    }
}

}  // namespace

// What is kept of one registered job ID. create_index stays the same through updates and is new
// after a purge and a new registration, so it tells which registration an allocation belongs to.
// modify_index also moves when the status changes, job_modify_index only on registration.
struct NomadSim::JobState {
    json job;
    std::string status = "pending";
    bool stop = false;
    uint64_t version = 0;
    uint64_t create_index = 0;
    uint64_t modify_index = 0;
    uint64_t job_modify_index = 0;
    int64_t submit_time = 0;
};

// One placed allocation, owned by allocs_; the per-job list, the creation order and the timed set
// hold plain pointers to it. Ended allocations stay in allocs_, so those pointers remain valid for
// the simulator's life.
struct NomadSim::AllocState {
    std::string id;
    std::string eval_id;
    std::string name;
    std::string job_id;
    std::string group;
    std::string node_id;
    std::string node_name;
    std::string host;
    uint64_t job_create_index = 0;
    uint64_t job_version = 0;
    json job;  // the job as it was when the allocation was placed
    std::string client_status = "pending";
    std::string desired_status = "run";
    std::string client_description;
    uint64_t create_index = 0;
    uint64_t modify_index = 0;
    int64_t create_time = 0;
    int64_t modify_time = 0;
    // A copy taken at placement, so a later SetPlan affects new allocations and not this one.
    AllocationPlan plan;
    std::optional<SteadyTime> due;  // when the plan's outcome applies
    std::vector<std::pair<std::string, int>> dynamic_ports;
    std::vector<std::pair<std::string, int>> reserved_ports;
    int port = 0;                            // the instance's own: "http", or the first dynamic
    std::unique_ptr<InstanceServer> server;  // none for a quiet allocation
    // The IDs are what gets deregistered on a restart or at the end; the full entries below are
    // kept to register the same services again after a restart.
    std::vector<std::string> consul_ids;
    std::vector<ConsulService> consul_entries;  // registered while running, again after a restart
    std::optional<SteadyTime> restart_due;      // when a restarted allocation is back in Consul
    int restarts = 0;
    struct Follower {
        std::string key;  // "<task>/<type>"
        std::shared_ptr<http::ResponseStream> stream;
    };
    std::map<std::string, std::string> logs;  // by "<task>/<type>"
    std::vector<Follower> followers;
};

// Nothing changes a node after it is added, so nodeJSON reports this index as its ModifyIndex too.
struct NomadSim::NodeState {
    NodeSpec spec;
    uint64_t create_index = 0;
};

NomadSim::NomadSim() : NomadSim(Options{}) {}

NomadSim::NomadSim(Options options) : options_(std::move(options)) {
    // The default node is added before the scheduler and the server start, so the first
    // registration over HTTP already finds somewhere to place its allocations.
    if (options_.default_node) {
        AddNode({.id = {}, .name = "sim-node-1"});
    }
    scheduler_ = std::thread([this] { scheduleLoop(); });
    // Requests run on workers because handle can block, both in the list delay and while it waits
    // for mu_.
    server_ =
        ServeSimulator([this](const RecordedRequest& req, Reply& reply) { handle(req, reply); },
                       http::Dispatch::kWorker, 8);
}

NomadSim::~NomadSim() {
    // The HTTP server goes first, since its handlers use the state torn down below. The scheduler
    // is joined without holding mu_, which it needs in order to see closing_ and leave its loop.
    server_.reset();
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    changed_.notify_all();
    scheduler_.join();
    std::lock_guard lock(mu_);
    // Ending live allocations deregisters their services and finishes followed logs, so the Consul
    // simulator in the options must still exist at this point.
    for (auto& [id, alloc] : allocs_) {
        if (!isTerminal(alloc->client_status)) {
            endAllocation(*alloc, "complete", "stop");
        }
        if (alloc->server) {
            alloc->server->Stop();
        }
    }
}

std::string NomadSim::URL() const {
    return server_->URL();
}

// One counter numbers nodes, jobs and allocations alike, so any two indexes can be compared for
// order. The increment is not atomic by itself; callers hold mu_.
uint64_t NomadSim::nextIndex() {
    return ++index_;
}

// --- the cluster ---

std::string NomadSim::AddNode(NodeSpec node) {
    // Adding a node places nothing: allocations are made while a job is registered, so a job that
    // found no eligible node gets them when it is registered again. Missing names count up from
    // "sim-node-1".
    std::lock_guard lock(mu_);
    if (node.id.empty()) {
        node.id = NewUUID();
    }
    if (node.name.empty()) {
        node.name = fmt::format("sim-node-{}", nodes_.size() + 1);
    }
    // Copied before node is moved into its state.
    std::string id = node.id;
    nodes_.push_back(std::make_unique<NodeState>(NodeState{std::move(node), nextIndex()}));
    return id;
}

std::vector<std::string> NomadSim::NodeIDs() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& node : nodes_) {
        out.push_back(node->spec.id);
    }
    return out;
}

void NomadSim::SetPlan(std::string job_id_prefix, AllocationPlan plan) {
    std::lock_guard lock(mu_);
    // A second plan for the same prefix replaces the first. It applies to jobs registered
    // afterwards, since placed allocations carry their own copy.
    plans_[std::move(job_id_prefix)] = std::move(plan);
}

void NomadSim::SetDefaultPlan(AllocationPlan plan) {
    std::lock_guard lock(mu_);
    default_plan_ = std::move(plan);
}

// The longest matching prefix wins: with plans for "web" and "web-api", the job "web-api-1" takes
// the second. The >= lets a plan with an empty prefix, of length 0, win over the default plan. The
// reference points into plans_ or default_plan_, so it is used under mu_.
const AllocationPlan& NomadSim::planFor(const std::string& job_id) const {
    const AllocationPlan* best = &default_plan_;
    size_t best_length = 0;
    for (const auto& [prefix, plan] : plans_) {
        if (job_id.starts_with(prefix) && prefix.size() >= best_length) {
            best = &plan;
            best_length = prefix.size();
        }
    }
    return *best;
}

// --- direct access ---

Result<std::string> NomadSim::RunJobHCL(std::string_view hcl) {
    // Parsing needs no shared state and is done before the lock is taken, so a long job file does
    // not hold up requests.
    auto job = JobFromHCL(hcl, /*canonicalize=*/true);
    if (!job) {
        return job.error();
    }
    std::lock_guard lock(mu_);
    auto registered = registerJob(std::move(*job));
    if (!registered) {
        return registered.error();
    }
    return TextMember(*registered, "ID");
}

Result<std::vector<std::string>> NomadSim::RunQuietJobs(std::string_view hcl_template, int n) {
    // The file is read once; its numbered copies differ in their texts only.
    auto parsed = JobFromHCL(hcl_template, /*canonicalize=*/true);
    if (!parsed) {
        return parsed.error();
    }
    std::vector<std::string> ids;
    // The lock covers the whole batch, so no request sees part of it. A copy that is refused ends
    // the batch with its error, and the jobs registered before it stay.
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; i++) {
        json job = *parsed;
        numberTexts(job, std::to_string(i));
        auto registered = registerJob(std::move(job), /*quiet=*/true);
        if (!registered) {
            return registered.error();
        }
        ids.push_back(TextMember(*registered, "ID"));
        for (AllocState* alloc : allocationsOf(ids.back())) {
            // Allocations that would run without delay are started here and not by the scheduler,
            // so they are running when the call returns. Plans that fail, wait or stay pending
            // keep their normal path. Clearing due first keeps the scheduler from starting them a
            // second time.
            if (alloc->due && alloc->plan.outcome == AllocationPlan::Outcome::kRun &&
                alloc->plan.pending_for <= Duration::zero()) {
                alloc->due.reset();
                startAllocation(*alloc);
            }
        }
    }
    changed_.notify_all();
    return ids;
}

std::vector<std::string> NomadSim::JobIDs() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, job] : jobs_) {
        out.push_back(id);
    }
    return out;
}

std::optional<json> NomadSim::Job(const std::string& job_id) const {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) {
        return std::nullopt;
    }
    return jobJSON(*it->second);
}

std::vector<std::string> NomadSim::AllocationIDs(const std::string& job_id) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const AllocState* alloc : allocationsOf(job_id)) {
        out.push_back(alloc->id);
    }
    // Sorted by ID, which is random, so the order says nothing about which allocation was placed
    // first.
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the job's allocations in placement order, including ended ones and those of a purged
// registration of the same ID. An unknown job gives a shared empty list. The reference is valid
// under mu_, and nothing may be placed for the job while a caller walks it.
const std::vector<NomadSim::AllocState*>& NomadSim::allocationsOf(const std::string& job_id) const {
    static const std::vector<AllocState*> kNone;
    auto it = job_allocs_.find(job_id);
    return it == job_allocs_.end() ? kNone : it->second;
}

std::optional<json> NomadSim::Allocation(const std::string& alloc_id) const {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    if (it == allocs_.end()) {
        return std::nullopt;
    }
    return allocationJSON(*it->second);
}

// Moves the wall-clock times shown in JSON into the past. Due times run on the steady clock and
// stay put, and no index changes, so an aged job does not look modified.
bool NomadSim::AgeJob(const std::string& job_id, Duration by) {
    std::lock_guard lock(mu_);
    auto job = jobs_.find(job_id);
    if (job == jobs_.end()) {
        return false;
    }
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    job->second->submit_time -= nanos;
    for (AllocState* alloc : allocationsOf(job_id)) {
        alloc->create_time -= nanos;
        alloc->modify_time -= nanos;
    }
    return true;
}

bool NomadSim::SetAllocationStatus(const std::string& alloc_id, const std::string& status) {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    if (it == allocs_.end()) {
        return false;
    }
    AllocState& alloc = *it->second;
    // Cancels the plan's pending outcome, so the scheduler does not later overwrite the status set
    // here.
    alloc.due.reset();
    if (status == "running") {
        startAllocation(alloc);
    } else if (isTerminal(status)) {
        // An allocation set to "complete" is also wanted stopped, while "failed" and "lost" leave
        // its desired status at "run", as for a task that ended without being asked to.
        endAllocation(alloc, status, status == "complete" ? "stop" : "run");
    } else {
        // Other statuses are written directly: the instance server and the Consul services stay as
        // they are, and just the job's status is worked out again.
        alloc.client_status = status;
        alloc.modify_index = nextIndex();
        alloc.modify_time = nowNanos();
        refreshJobStatus(alloc.job_id);
    }
    changed_.notify_all();
    return true;
}

void NomadSim::SetHealth(const std::string& alloc_id, HealthScript script) {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    // Unknown allocations and those without a server are ignored. The script matters once the
    // allocation has started, because startAllocation serves the plan's own script, which replaces
    // one set while it was pending.
    if (it != allocs_.end() && it->second->server) {
        it->second->server->SetScript(std::move(script));
    }
}

int NomadSim::HealthRequests(const std::string& alloc_id) const {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    return it != allocs_.end() && it->second->server ? it->second->server->HealthRequests() : 0;
}

std::vector<std::string> NomadSim::MCPCalls(const std::string& alloc_id) const {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    return it != allocs_.end() && it->second->server ? it->second->server->MCPCalls()
                                                     : std::vector<std::string>{};
}

bool NomadSim::WaitForPlacement(const std::string& job_id, Duration timeout) const {
    std::unique_lock lock(mu_);
    // True needs at least one allocation and none pending, so a job without an eligible node times
    // out. Failed or ended allocations count as placed. An allocation held back for a missing
    // secret stays pending and keeps this waiting.
    return changed_.wait_for(lock, timeout, [&] {
        const auto& allocs = allocationsOf(job_id);
        return !allocs.empty() && std::none_of(allocs.begin(), allocs.end(), [](const auto* a) {
            return a->client_status == "pending";
        });
    });
}

std::vector<RecordedRequest> NomadSim::Requests(size_t first) const {
    std::lock_guard lock(mu_);
    // A first beyond the end is cut to the size and gives an empty list. Passing an earlier
    // RequestCount returns what has arrived since, as long as the record was not cleared between.
    return {requests_.begin() + static_cast<std::ptrdiff_t>(std::min(first, requests_.size())),
            requests_.end()};
}

size_t NomadSim::RequestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

void NomadSim::ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

void NomadSim::SetListDelay(Duration delay) {
    std::lock_guard lock(mu_);
    list_delay_ = delay;
}

int NomadSim::AbandonedLists() const {
    std::lock_guard lock(mu_);
    return abandoned_lists_;
}

void NomadSim::FailJobList(bool fail) {
    std::lock_guard lock(mu_);
    // Both list calls read this flag, so it fails the list of allocations as well as the list of
    // jobs.
    fail_job_list_ = fail;
}

// --- the scheduler ---

Result<json> NomadSim::registerJob(json job, bool quiet) {
    // Validated before an index is drawn or a slot is made, so a refused job leaves the cluster as
    // it was.
    auto errs = ValidateJob(job);
    if (!errs.empty()) {
        return Error::New(multiError(errs));
    }
    std::string id = TextMember(job, "ID");
    uint64_t index = nextIndex();
    // Creates an empty slot for a new ID, which is how the next test tells a first registration
    // from an update. A stopped job that was not purged still has its slot and comes back as an
    // update.
    auto& slot = jobs_[id];
    if (slot) {
        // An update: the old allocations stop and new ones are placed.
        for (AllocState* alloc : allocationsOf(id)) {
            if (!isTerminal(alloc->client_status)) {
                endAllocation(*alloc, "complete", "stop");
            }
        }
        // Versions start at 0 and rise with every update. create_index is left alone, so the
        // allocations just stopped still count as the job's own.
        slot->version++;
        slot->stop = false;
    } else {
        slot = std::make_unique<JobState>();
        slot->create_index = index;
    }
    slot->job = std::move(job);
    // The same index marks the job's change and appears in the answer, so a caller can match the
    // two. The allocations placed next draw higher numbers.
    slot->modify_index = index;
    slot->job_modify_index = index;
    slot->submit_time = nowNanos();
    slot->status = "pending";
    placeAllocations(*slot, quiet);
    refreshJobStatus(id);
    changed_.notify_all();
    // The reply of Nomad's register call plus "ID", which the direct callers need to learn the
    // job's name; the HTTP handler removes it before answering.
    return json{{"EvalID", NewUUID()},  {"EvalCreateIndex", index}, {"JobModifyIndex", index},
                {"Warnings", ""},       {"Index", index},           {"LastContact", 0},
                {"KnownLeader", false}, {"NextToken", ""},          {"ID", id}};
}

void NomadSim::placeAllocations(JobState& job, bool quiet) {
    const NodeState* node = nullptr;
    // Copied so that serve can be switched off for quiet jobs without touching the stored plan.
    AllocationPlan plan = planFor(TextMember(job.job, "ID"));
    plan.serve = plan.serve && !quiet;
    for (const auto& n : nodes_) {
        // A plan that names a node gets it whatever its status. Without a name the first ready
        // node is taken, and all allocations of this registration go to that one node.
        if ((plan.node_id.empty() && n->spec.status == "ready") || n->spec.id == plan.node_id) {
            node = n.get();
            break;
        }
    }
    if (node == nullptr) {
        return;  // no eligible node: the evaluation stays blocked and nothing is placed
    }
    const std::string job_id = TextMember(job.job, "ID");
    for (const json& group : ListMember(job.job, "TaskGroups")) {
        // A group without a count gets one allocation. A count of 0 places none for that group.
        int64_t count = group.value("Count", int64_t{1});
        for (int64_t i = 0; i < count; i++) {
            auto alloc = std::make_unique<AllocState>();
            alloc->id = NewUUID();
            alloc->eval_id = NewUUID();
            alloc->group = TextMember(group, "Name");
            // For job "web" and group "api" with two allocations, the names are "web.api[0]" and
            // "web.api[1]".
            alloc->name = fmt::format("{}.{}[{}]", job_id, alloc->group, i);
            alloc->job_id = job_id;
            alloc->node_id = node->spec.id;
            alloc->node_name = node->spec.name;
            alloc->host = bindHost(node->spec);
            alloc->job_create_index = job.create_index;
            alloc->job_version = job.version;
            alloc->job = jobJSON(job);
            // Each allocation draws its own index, which makes the "<CreateIndex>.<ID>" page
            // tokens follow the order of creation.
            alloc->create_index = alloc->modify_index = nextIndex();
            alloc->create_time = alloc->modify_time = nowNanos();
            alloc->plan = plan;

            // Ports are taken at placement. The "http" port (or the first dynamic one) is the
            // instance's own; the others, and every port of a quiet allocation, get numbers
            // nothing listens on.
            if (plan.serve) {
                auto server = InstanceServer::Reserve(alloc->host);
                // An allocation whose port cannot be taken is placed as failed with the reason in
                // its description. It gets no due time below, so the scheduler leaves it alone.
                if (!server) {
                    alloc->client_status = "failed";
                    alloc->client_description = server.error().Text();
                } else {
                    alloc->server = std::move(*server);
                }
            }
            std::vector<std::string> labels;
            for (const json& network : ListMember(group, "Networks")) {
                for (const json& port : ListMember(network, "DynamicPorts")) {
                    labels.push_back(TextMember(port, "Label"));
                }
                for (const json& port : ListMember(network, "ReservedPorts")) {
                    alloc->reserved_ports.emplace_back(TextMember(port, "Label"),
                                                       port.value("Value", 0));
                }
            }
            // With labels "admin" and "http", "http" gets the server's real port and "admin" an
            // invented number. Without an "http" label the first one is the instance's own, and
            // with no dynamic ports at all alloc->port stays 0.
            auto own = std::find(labels.begin(), labels.end(), "http");
            if (own == labels.end() && !labels.empty()) {
                own = labels.begin();
            }
            for (auto it = labels.begin(); it != labels.end(); ++it) {
                int value = it == own && alloc->server ? alloc->server->Port() : next_fake_port_++;
                alloc->dynamic_ports.emplace_back(*it, value);
                if (it == own) {
                    alloc->port = value;
                }
            }

            if (alloc->client_status == "pending") {
                switch (plan.outcome) {
                    // No due time is set, so the allocation stays pending until
                    // SetAllocationStatus moves it or it is ended.
                    case AllocationPlan::Outcome::kStayPending:
                        break;
                    default:
                        // Even a zero delay goes through the scheduler, which acts after the
                        // caller has released mu_. The notify in registerJob makes it look at the
                        // new due time.
                        alloc->due = SteadyClock::now() + plan.pending_for;
                        timed_.insert(alloc.get());
                }
            }
            // The plain pointers are stored before the owner moves into allocs_. Moving the
            // unique_ptr leaves the object where it is, so they stay valid.
            job_allocs_[job_id].push_back(alloc.get());
            alloc_order_.push_back(alloc.get());
            allocs_[alloc->id] = std::move(alloc);
        }
    }
}

void NomadSim::startAllocation(AllocState& alloc) {
    // Starting a running allocation again would register its services twice, and an ended one does
    // not come back, so both are ignored.
    if (isTerminal(alloc.client_status) || alloc.client_status == "running") {
        return;
    }
    auto inputs = renderTaskInputs(alloc.job, alloc.group, options_.vault, options_.vault_token);
    if (!inputs) {
        alloc.client_description = inputs.error().Text();
        // A secret that is not there yet leaves the allocation pending with the reason in its
        // description; other template errors fail it.
        if (As<MissingSecret>(inputs.error()) != nullptr) {
            alloc.modify_index = nextIndex();
            alloc.modify_time = nowNanos();
            return;  // held until the secret appears; stays pending
        }
        return endAllocation(alloc, "failed", "run");
    }
    if (alloc.plan.serve) {
        if (!alloc.server) {
            return endAllocation(alloc, "failed", "run");
        }
        // Set before Serve, so the environment endpoint reports the inputs from its first request
        // on.
        alloc.server->SetTaskInputs(std::move(inputs->env), std::move(inputs->files));
        // A script that refuses connections, for a time or for good, still returns Ok here. The
        // allocation is then running while its port refuses, like a task that is slow to listen.
        if (auto served = alloc.server->Serve(alloc.plan.health); !served) {
            alloc.client_description = served.error().Text();
            return endAllocation(alloc, "failed", "run");
        }
    }
    alloc.client_status = "running";
    alloc.modify_index = nextIndex();
    alloc.modify_time = nowNanos();
    taskOutput(alloc, "stdout",
               fmt::format("MCP server listening on {}:{}\n", alloc.host, alloc.port));

    if (options_.consul != nullptr) {
        // Nomad registers every service of the running allocation with the node's address.
        auto portOf = [&](const std::string& label) {
            for (const auto& list : {alloc.dynamic_ports, alloc.reserved_ports}) {
                for (const auto& [l, v] : list) {
                    if (l == label) {
                        return v;
                    }
                }
            }
            return 0;
        };
        // The owner becomes part of the service ID. A group service "web" on port "http" in group
        // "api" gets "_nomad-task-<allocation ID>-group-api-web-http"; a task's service has the
        // task's name in place of "group-api".
        auto registerServices = [&](const json& services, const std::string& owner) {
            for (const json& svc : services) {
                std::string name = TextMember(svc, "Name");
                std::string label = TextMember(svc, "PortLabel");
                ConsulService entry{
                    .id = fmt::format("_nomad-task-{}-{}-{}-{}", alloc.id, owner, name, label),
                    .name = name,
                    .tags = svc.value("Tags", json::array()).is_array()
                                ? svc.value("Tags", json::array()).get<std::vector<std::string>>()
                                : std::vector<std::string>{},
                    .meta = {},
                    .address = alloc.host,
                    .port = portOf(label),
                    .node = alloc.node_name,
                    .node_address = alloc.host,
                    .checks = {}};
                if (auto meta = svc.find("Meta"); meta != svc.end() && meta->is_object()) {
                    for (const auto& [k, v] : meta->items()) {
                        entry.meta[k] = v.is_string() ? v.get<std::string>() : v.dump();
                    }
                }
                int n = 0;
                for (const json& check : ListMember(svc, "Checks")) {
                    std::string check_name = TextMember(check, "Name");
                    // Checks are not run here: their status is the one the plan gives. A check
                    // without a name is called after its service, as in service: "web" check.
                    entry.checks.push_back({.id = fmt::format("_nomad-check-{}-{}", alloc.id, n++),
                                            .name = check_name.empty()
                                                        ? fmt::format("service: \"{}\" check", name)
                                                        : check_name,
                                            .status = alloc.plan.check_status,
                                            .output = ""});
                }
                alloc.consul_ids.push_back(entry.id);
                // Stored before the entry is moved into the Consul simulator, because scheduleLoop
                // registers these copies again after a restart.
                alloc.consul_entries.push_back(entry);
                options_.consul->RegisterService(std::move(entry));
            }
        };
        // The job snapshot holds all groups, but only the services of the allocation's own group,
        // and of the tasks in it, are registered.
        for (const json& group : ListMember(alloc.job, "TaskGroups")) {
            if (TextMember(group, "Name") != alloc.group) {
                continue;
            }
            registerServices(ListMember(group, "Services"), "group-" + alloc.group);
            for (const json& task : ListMember(group, "Tasks")) {
                registerServices(ListMember(task, "Services"), TextMember(task, "Name"));
            }
        }
    }
    refreshJobStatus(alloc.job_id);
}

// Ends an allocation once: it stops the server, removes the services, closes followed logs and
// works out the job's status again. On one that has already ended, just the desired status
// changes, so its final status and modify time stay. Its entry in timed_ is left for scheduleLoop
// to drop.
void NomadSim::endAllocation(AllocState& alloc, const std::string& status,
                             const std::string& desired) {
    alloc.due.reset();
    if (isTerminal(alloc.client_status)) {
        alloc.desired_status = desired;
        return;
    }
    alloc.client_status = status;
    alloc.desired_status = desired;
    alloc.modify_index = nextIndex();
    alloc.modify_time = nowNanos();
    if (alloc.server) {
        // Waits for the instance's threads while mu_ is held. That works because the instance's
        // handlers take its own lock and not this one.
        alloc.server->Stop();
    }
    if (options_.consul != nullptr) {
        for (const auto& id : alloc.consul_ids) {
            options_.consul->DeregisterService(id);
        }
    }
    alloc.consul_ids.clear();
    alloc.consul_entries.clear();
    alloc.restart_due.reset();
    for (auto& follower : alloc.followers) {
        // Finishing the streams ends the open responses of clients that follow the logs, which
        // would otherwise wait for text that no longer comes.
        follower.stream->Finish();
    }
    alloc.followers.clear();
    refreshJobStatus(alloc.job_id);
}

void NomadSim::restartAllocation(AllocState& alloc) {
    // The tasks stop and start again in place: their checks fail meanwhile, so the services
    // leave the passing entries until the restarted tasks answer.
    alloc.restarts++;
    // The client status stays "running" and the instance server keeps answering; what changes is
    // the index, the log and the Consul entries. consul_ids is kept, because the same IDs are
    // registered again later.
    alloc.modify_index = nextIndex();
    taskOutput(alloc, "stdout", "Received SIGTERM, restarting\n");
    if (options_.consul != nullptr) {
        for (const auto& id : alloc.consul_ids) {
            options_.consul->DeregisterService(id);
        }
    }
    // The services are away for at least 50 ms, even when the plan has no pending time; a plan of
    // 200 ms keeps them away for 200 ms.
    alloc.restart_due = SteadyClock::now() +
                        std::max<Duration>(alloc.plan.pending_for, std::chrono::milliseconds(50));
    timed_.insert(&alloc);
    // The scheduler may be waiting without a deadline or for a later one, so it has to be woken to
    // take this due time into account.
    changed_.notify_all();
}

// Derives a job's status from its allocations and is called after each change to one. A purged job
// has no entry any more and is skipped.
void NomadSim::refreshJobStatus(const std::string& job_id) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) {
        return;
    }
    JobState& job = *it->second;
    bool any = false;
    bool running = false;
    bool pending = false;
    for (const AllocState* alloc : allocationsOf(job_id)) {
        // Allocations left from a purged registration of the same ID have another create index and
        // do not influence the new job.
        if (alloc->job_create_index != job.create_index) {
            continue;
        }
        any = true;
        running = running || alloc->client_status == "running";
        pending = pending || !isTerminal(alloc->client_status);
    }
    // The order decides: a stopped job is dead whatever still runs, one running allocation makes
    // the job running, and a job without allocations is pending. One complete and one running
    // allocation give "running"; one complete and one failed give "dead".
    std::string status = job.stop            ? "dead"
                         : running           ? "running"
                         : (pending || !any) ? "pending"
                                             : "dead";
    // An index is drawn just for a real change, so repeated calls do not make the job look
    // modified.
    if (status != job.status) {
        job.status = status;
        job.modify_index = nextIndex();
    }
}

// Holds mu_ except while waiting. Each round finds the earliest due time, sleeps until then or
// until something changes, and handles whatever is due. An early wake-up does no harm, since the
// times are compared with the clock again.
void NomadSim::scheduleLoop() {
    std::unique_lock lock(mu_);
    while (!closing_) {
        std::optional<SteadyTime> next;
        for (const AllocState* alloc : timed_) {
            for (const auto& due : {alloc->due, alloc->restart_due}) {
                if (due && (!next || *due < *next)) {
                    next = due;
                }
            }
        }
        if (next) {
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
        if (closing_) {
            break;
        }
        auto now = SteadyClock::now();
        bool moved = false;
        for (auto it = timed_.begin(); it != timed_.end();) {
            AllocState* alloc = *it;
            // The iterator moves on before the allocation is handled. An entry with neither time
            // set is dropped here; one whose times are cleared further down stays until a later
            // round drops it.
            it = alloc->due || alloc->restart_due ? std::next(it) : timed_.erase(it);
            if (alloc->restart_due && *alloc->restart_due <= now) {
                alloc->restart_due.reset();
                moved = true;
                // After a restart the stored entries are registered again under their old IDs. The
                // list is empty if the allocation has ended meanwhile, but then restart_due is
                // cleared as well.
                for (const auto& entry : alloc->consul_entries) {
                    if (options_.consul != nullptr) {
                        options_.consul->RegisterService(entry);
                    }
                }
            }
            if (!alloc->due || *alloc->due > now) {
                continue;
            }
            // Cleared before acting, so the outcome is applied once, also when startAllocation
            // leaves the allocation pending.
            alloc->due.reset();
            moved = true;
            if (alloc->plan.outcome == AllocationPlan::Outcome::kFail) {
                alloc->client_description = "Failed tasks";
                endAllocation(*alloc, "failed", "run");
            } else {
                startAllocation(*alloc);
            }
        }
        if (moved) {
            // Tests blocked in WaitForPlacement look at the statuses again; without this they
            // would sleep on until their timeout.
            changed_.notify_all();
        }
    }
}

// --- JSON views ---

json NomadSim::jobJSON(const JobState& job) const {
    json out = job.job;
    // The simulator's own values replace members of the same name in the submitted document, so a
    // client cannot set its job's status, version or indexes.
    out.update(jobStatusJSON(job));
    return out;
}

// Kept apart from jobJSON so that the job list can filter on these members without copying the
// whole document.
json NomadSim::jobStatusJSON(const JobState& job) const {
    return {{"Status", job.status},
            {"StatusDescription", ""},
            {"Stop", job.stop},
            {"Stable", false},
            {"Version", job.version},
            {"SubmitTime", job.submit_time},
            {"CreateIndex", job.create_index},
            {"ModifyIndex", job.modify_index},
            {"JobModifyIndex", job.job_modify_index}};
}

json NomadSim::jobStub(const JobState& job) const {
    const std::string id = TextMember(job.job, "ID");
    json summary = json::object();
    for (const json& group : ListMember(job.job, "TaskGroups")) {
        const std::string name = TextMember(group, "Name");
        json counts = {{"Queued", 0},   {"Complete", 0}, {"Failed", 0}, {"Running", 0},
                       {"Starting", 0}, {"Lost", 0},     {"Unknown", 0}};
        // Counts every version of the current registration, ended ones included: after one update
        // of a running job with a single allocation, the group shows one Complete and, once the
        // new one is up, one Running.
        for (const AllocState* alloc : allocationsOf(id)) {
            if (alloc->group != name || alloc->job_create_index != job.create_index) {
                continue;
            }
            const std::string& s = alloc->client_status;
            const char* key = s == "running"    ? "Running"
                              : s == "pending"  ? "Starting"
                              : s == "complete" ? "Complete"
                              : s == "failed"   ? "Failed"
                                                : "Lost";
            counts[key] = counts[key].get<int>() + 1;
        }
        summary[name] = std::move(counts);
    }
    return {{"ID", id},
            {"ParentID", TextMember(job.job, "ParentID")},
            {"Name", TextMember(job.job, "Name")},
            {"Namespace", job.job.value("Namespace", "default")},
            {"Datacenters", job.job.value("Datacenters", json::array())},
            {"NodePool", job.job.value("NodePool", "default")},
            {"Multiregion", nullptr},
            {"Type", job.job.value("Type", "service")},
            {"Priority", job.job.value("Priority", 50)},
            {"Periodic", false},
            {"ParameterizedJob", false},
            {"Stop", job.stop},
            {"Status", job.status},
            {"StatusDescription", ""},
            {"JobSummary",
             {{"JobID", id},
              {"Namespace", job.job.value("Namespace", "default")},
              {"Summary", summary},
              {"Children", {{"Pending", 0}, {"Running", 0}, {"Dead", 0}}},
              {"CreateIndex", job.create_index},
              {"ModifyIndex", job.modify_index}}},
            {"CreateIndex", job.create_index},
            {"ModifyIndex", job.modify_index},
            {"JobModifyIndex", job.job_modify_index},
            {"SubmitTime", job.submit_time}};
}

json NomadSim::allocationStub(const AllocState& alloc) const {
    json task_states = json::object();
    for (const json& group : ListMember(alloc.job, "TaskGroups")) {
        if (TextMember(group, "Name") != alloc.group) {
            continue;
        }
        for (const json& task : ListMember(group, "Tasks")) {
            const std::string& s = alloc.client_status;
            // All tasks of the group share the allocation's status. A complete allocation shows
            // "dead" with Failed false, a failed one "dead" with Failed true.
            task_states[TextMember(task, "Name")] = {
                {"State", s == "running"   ? "running"
                          : s == "pending" ? "pending"
                                           : "dead"},
                {"Failed", s == "failed"},
                {"Restarts", alloc.restarts},
                {"LastRestart", nullptr},
                {"StartedAt",
                 s == "pending" ? json(nullptr)
                                : json(Time::FromUnixNano(alloc.modify_time).FormatRFC3339Nano())},
                {"FinishedAt", nullptr},
                {"Events", json::array()}};
        }
    }
    return {{"ID", alloc.id},
            {"EvalID", alloc.eval_id},
            {"Name", alloc.name},
            {"Namespace", alloc.job.value("Namespace", "default")},
            {"NodeID", alloc.node_id},
            {"NodeName", alloc.node_name},
            {"JobID", alloc.job_id},
            {"JobType", alloc.job.value("Type", "service")},
            {"JobVersion", alloc.job_version},
            {"TaskGroup", alloc.group},
            {"AllocatedResources", nullptr},
            {"DesiredStatus", alloc.desired_status},
            {"DesiredDescription", ""},
            {"ClientStatus", alloc.client_status},
            {"ClientDescription", alloc.client_description},
            {"DesiredTransition",
             {{"Migrate", nullptr}, {"Reschedule", nullptr}, {"ForceReschedule", nullptr}}},
            {"TaskStates", task_states},
            {"DeploymentStatus", nullptr},
            {"FollowupEvalID", ""},
            {"RescheduleTracker", nullptr},
            {"PreemptedAllocations", nullptr},
            {"PreemptedByAllocation", ""},
            {"CreateIndex", alloc.create_index},
            {"ModifyIndex", alloc.modify_index},
            {"CreateTime", alloc.create_time},
            {"ModifyTime", alloc.modify_time}};
}

json NomadSim::allocationJSON(const AllocState& alloc) const {
    json out = allocationStub(alloc);
    // The snapshot from placement, so after an update an old allocation still shows the job
    // version it was made for.
    out["Job"] = alloc.job;

    auto portsJSON = [](const std::vector<std::pair<std::string, int>>& ports) {
        json list = json::array();
        for (const auto& [label, value] : ports) {
            list.push_back(
                {{"Label", label}, {"Value", value}, {"To", 0}, {"HostNetwork", "default"}});
        }
        // An empty port list becomes null and not [], as Go writes a nil slice.
        return list.empty() ? json(nullptr) : list;
    };
    json network = {{"Mode", "host"},
                    {"Device", ""},
                    {"CIDR", ""},
                    {"IP", alloc.host},
                    {"Hostname", ""},
                    {"MBits", 0},
                    {"DNS", nullptr},
                    {"ReservedPorts", portsJSON(alloc.reserved_ports)},
                    {"DynamicPorts", portsJSON(alloc.dynamic_ports)}};
    json mappings = json::array();
    // This flat list names the host address on each port, while the network object above carries
    // the address once for both of its lists.
    for (const auto& list : {alloc.reserved_ports, alloc.dynamic_ports}) {
        for (const auto& [label, value] : list) {
            mappings.push_back(
                {{"Label", label}, {"Value", value}, {"To", 0}, {"HostIP", alloc.host}});
        }
    }

    json task_resources = json::object();
    int64_t cpu = 0;
    int64_t memory = 0;
    for (const json& group : ListMember(alloc.job, "TaskGroups")) {
        if (TextMember(group, "Name") != alloc.group) {
            continue;
        }
        for (const json& task : ListMember(group, "Tasks")) {
            json res = task.value("Resources", json::object());
            // Tasks without resources count as 100 CPU and 300 MB. The sums fill the allocation's
            // total, the single values its per-task entry.
            int64_t task_cpu = res.value("CPU", int64_t{100});
            int64_t task_memory = res.value("MemoryMB", int64_t{300});
            cpu += task_cpu;
            memory += task_memory;
            task_resources[TextMember(task, "Name")] = {
                {"Cpu", {{"CpuShares", task_cpu}, {"ReservedCores", nullptr}}},
                {"Memory", {{"MemoryMB", task_memory}, {"MemoryMaxMB", 0}}},
                {"Networks", nullptr},
                {"Devices", nullptr}};
        }
    }

    // The plan chooses where a client finds the ports. kResourcesOnly puts them in
    // Resources.Networks and makes AllocatedResources null; kResourcesAndShared fills both places;
    // kSharedPortsOnly and kSharedNetworksOnly each leave just that one member of Shared filled.
    // Other layouts fill both members of Shared and not Resources.
    const PortLayout layout = alloc.plan.ports;
    bool legacy = layout == PortLayout::kResourcesAndShared || layout == PortLayout::kResourcesOnly;
    out["Resources"] = {{"CPU", cpu},
                        {"Cores", 0},
                        {"MemoryMB", memory},
                        {"MemoryMaxMB", 0},
                        {"DiskMB", 300},
                        {"IOPS", 0},
                        {"Networks", legacy ? json::array({network}) : json(nullptr)},
                        {"Devices", nullptr}};
    if (layout == PortLayout::kResourcesOnly) {
        out["AllocatedResources"] = nullptr;
    } else {
        bool shared_networks = layout != PortLayout::kSharedPortsOnly;
        bool shared_ports = layout != PortLayout::kSharedNetworksOnly;
        out["AllocatedResources"] = {
            {"Tasks", task_resources},
            {"TaskLifecycles", nullptr},
            {"Shared",
             {{"DiskMB", 300},
              {"Networks", shared_networks ? json::array({network}) : json(nullptr)},
              {"Ports", shared_ports && !mappings.empty() ? mappings : json(nullptr)}}}};
    }
    return out;
}

json NomadSim::nodeJSON(const NodeState& node) const {
    json attributes = {{"kernel.name", "linux"},
                       {"cpu.arch", "amd64"},
                       {"driver.docker", "1"},
                       {"nomad.version", "1.7.7"},
                       {"unique.hostname", node.spec.name}};
    // Without this attribute the node shows its address in HTTPAddr alone.
    if (!node.spec.ip_attribute.empty()) {
        attributes["unique.network.ip-address"] = node.spec.ip_attribute;
    }
    return {{"ID", node.spec.id},
            {"SecretID", ""},
            {"Datacenter", node.spec.datacenter},
            {"Name", node.spec.name},
            {"HTTPAddr", node.spec.http_addr},
            {"TLSEnabled", false},
            {"Attributes", attributes},
            {"NodeClass", ""},
            {"NodePool", "default"},
            {"Drain", false},
            {"SchedulingEligibility", "eligible"},
            {"Status", node.spec.status},
            {"StatusDescription", ""},
            {"CreateIndex", node.create_index},
            {"ModifyIndex", node.create_index}};
}

// --- the HTTP API ---

void NomadSim::handle(const RecordedRequest& req, Reply& reply) {
    // Exactly the two list calls can be slowed by SetListDelay; the other paths answer without
    // delay.
    const bool list = req.method == "GET" && req.segments.size() == 2 && req.segments[0] == "v1" &&
                      (req.segments[1] == "jobs" || req.segments[1] == "allocations");
    Duration delay{};
    {
        std::lock_guard lock(mu_);
        // Recorded before any check, so requests that are refused or abandoned appear in Requests
        // too.
        requests_.push_back(req);
        delay = list ? list_delay_ : Duration::zero();
    }
    // A slow list, which its caller may leave: the request's context ends when it does.
    if (delay > Duration::zero() && req.ctx.WaitFor(delay)) {
        std::lock_guard lock(mu_);
        abandoned_lists_++;
        return reply.Text(503, "abandoned");
    }
    // Held from here to the end, so an answer shows one consistent state. The wait above runs
    // without the lock, which lets other requests and the scheduler go on during a slow list.
    std::lock_guard lock(mu_);
    reply.headers.Set("X-Nomad-Index", std::to_string(index_));
    reply.headers.Set("X-Nomad-KnownLeader", "true");
    reply.headers.Set("X-Nomad-LastContact", "0");

    // Without a configured token no check is made. X-Nomad-Token is looked at first and a bearer
    // token second; a missing one and a wrong one both get 403, with different texts.
    if (!options_.token.empty()) {
        std::string token = req.headers.Get("X-Nomad-Token");
        if (token.empty()) {
            std::string auth = req.headers.Get("Authorization");
            if (auth.starts_with("Bearer ")) {
                token = auth.substr(7);
            }
        }
        if (token.empty()) {
            return reply.Text(403, "Permission denied");
        }
        if (token != options_.token) {
            return reply.Text(403, "ACL token not found");
        }
    }
    // A region left out or empty means this one; another name is answered as a region that cannot
    // be reached.
    if (auto region = req.Query("region");
        region && !region->empty() && *region != options_.region) {
        return reply.Text(500, "No path to region");
    }

    const auto& seg = req.segments;
    const std::string& method = req.method;
    bool write = method == "PUT" || method == "POST";
    // Matches a path whose segments are exactly these, so {"v1", "jobs"} does not match
    // /v1/jobs/parse.
    auto is = [&](std::initializer_list<std::string_view> path) {
        return seg.size() == path.size() && std::equal(seg.begin(), seg.end(), path.begin());
    };

    if (is({"v1", "status", "leader"})) {
        return reply.JSON(200, "127.0.0.1:4647");
    }
    if (is({"v1", "jobs", "parse"})) {
        if (!write) {
            return reply.Text(405, "Invalid method");
        }
        // With exceptions off, a malformed body gives a discarded value, which fails the object
        // test and becomes a 400.
        json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (!body.is_object()) {
            return reply.Text(400, "Unable to decode the request body");
        }
        std::string hcl = body.value("JobHCL", "");
        if (hcl.empty()) {
            return reply.Text(400, "Job spec is empty");
        }
        // Parsing registers nothing and does not validate the job. Defaults are filled in only
        // when the request asks for it.
        auto job = JobFromHCL(hcl, body.value("Canonicalize", false));
        if (!job) {
            return reply.Text(400, job.error().Text());
        }
        return reply.JSON(200, *job);
    }
    if (is({"v1", "jobs"})) {
        if (write) {
            json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
            if (!body.is_object()) {
                return reply.Text(400, "Unable to decode the request body");
            }
            if (!body.contains("Job") || !body["Job"].is_object()) {
                return reply.Text(400, "Job must be specified");
            }
            auto registered = registerJob(body["Job"]);
            if (!registered) {
                return reply.Text(500, registered.error().Text());
            }
            // "ID" was added for the direct callers and is not part of Nomad's reply.
            registered->erase("ID");
            return reply.JSON(200, *registered);
        }
        if (method != "GET") {
            return reply.Text(405, "Invalid method");
        }
        return listJobs(req, reply);
    }
    if (is({"v1", "allocations"})) {
        if (method != "GET") {
            return reply.Text(405, "Invalid method");
        }
        return listAllocations(req, reply);
    }
    // Takes longer paths too; handleJob sorts out /allocations and answers 404 for the rest.
    if (seg.size() >= 3 && seg[0] == "v1" && seg[1] == "job") {
        return handleJob(req, seg[2], reply);
    }
    if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "allocation" && method == "GET") {
        auto it = allocs_.find(seg[2]);
        if (it == allocs_.end()) {
            return reply.Text(404, "alloc not found");
        }
        return reply.JSON(200, allocationJSON(*it->second));
    }
    if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "client" && seg[2] == "fs" &&
        seg[3] == "logs") {
        if (method != "GET") {
            return reply.Text(405, "Invalid method");
        }
        auto it = allocs_.find(seg[4]);
        if (it == allocs_.end()) {
            return reply.Text(404, "Unknown allocation \"" + seg[4] + "\"");
        }
        return handleLogs(req, *it->second, reply);
    }
    if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "client" && seg[2] == "allocation" &&
        seg[4] == "restart") {
        if (!write) {
            return reply.Text(405, "Invalid method");
        }
        auto it = allocs_.find(seg[3]);
        if (it == allocs_.end()) {
            return reply.Text(404, "Unknown allocation \"" + seg[3] + "\"");
        }
        // A pending or ended allocation has no running task to restart, so the call fails and
        // changes nothing.
        if (it->second->client_status != "running") {
            return reply.Text(500, "Task not running");
        }
        restartAllocation(*it->second);
        return reply.JSON(200, json::object());
    }
    if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "node" && method == "GET") {
        for (const auto& node : nodes_) {
            if (node->spec.id == seg[2]) {
                return reply.JSON(200, nodeJSON(*node));
            }
        }
        return reply.Text(404, "node not found");
    }
    if (is({"v1", "nodes"}) && method == "GET") {
        json list = json::array();
        for (const auto& node : nodes_) {
            json full = nodeJSON(*node);
            // The short form of a node, with the address its instances listen on and without the
            // attributes.
            list.push_back({{"ID", full["ID"]},
                            {"Datacenter", full["Datacenter"]},
                            {"Name", full["Name"]},
                            {"NodeClass", ""},
                            {"NodePool", "default"},
                            {"Address", bindHost(node->spec)},
                            {"Drain", false},
                            {"SchedulingEligibility", "eligible"},
                            {"Status", full["Status"]},
                            {"StatusDescription", ""},
                            {"CreateIndex", full["CreateIndex"]},
                            {"ModifyIndex", full["ModifyIndex"]}});
        }
        return reply.JSON(200, list);
    }
    reply.Text(404, "404 page not found");
}

void NomadSim::listJobs(const RecordedRequest& req, Reply& reply) {
    auto query = readListQuery(req, fail_job_list_, {{"meta", false}}, reply);
    if (!query) {
        return;
    }
    const std::string& prefix = query->prefix;
    const bool meta = query->flags["meta"];
    std::vector<const JobState*> listed;
    // The map is sorted by ID, so the IDs with the prefix lie side by side, starting at
    // lower_bound. An empty prefix matches them all.
    for (auto it = jobs_.lower_bound(prefix); it != jobs_.end() && it->first.starts_with(prefix);
         ++it) {
        listed.push_back(it->second.get());
    }
    answerPage(
        listed, *query,
        [](const JobState& job) {
            return job.job.value("Namespace", "default") + "." + TextMember(job.job, "ID");
        },
        // The job as GET /v1/job/<id> answers it, without copying its document.
        [&](const JobState& job) {
            // Status members are tried before the document, the same precedence as in jobJSON. The
            // lookup owns its copy of them, so the pointers it returns are good as long as the
            // lookup itself lives.
            return [doc = &job.job, status = jobStatusJSON(job)](const std::string& name) {
                auto it = status.find(name);
                if (it != status.end()) {
                    return &*it;
                }
                it = doc->find(name);
                return it == doc->end() ? nullptr : &*it;
            };
        },
        [&](const JobState& job) {
            json stub = jobStub(job);
            // "Meta" is added only when the call asks for it and the job has some; otherwise the
            // member is missing altogether.
            if (auto m = job.job.find("Meta");
                meta && m != job.job.end() && m->is_object() && !m->empty()) {
                stub["Meta"] = *m;
            }
            return stub;
        },
        kJobStubMembers, reply);
}

void NomadSim::listAllocations(const RecordedRequest& req, Reply& reply) {
    auto query =
        readListQuery(req, fail_job_list_, {{"task_states", true}, {"resources", false}}, reply);
    if (!query) {
        return;
    }
    const bool task_states = query->flags["task_states"];
    const bool resources = query->flags["resources"];
    // Nomad walks its allocations by ID for a prefix, else in the order they were made.
    const std::string& prefix = query->prefix;
    // Starts with all allocations in creation order. A prefix replaces that list with the matching
    // range of the ID-sorted map.
    std::vector<const AllocState*> listed(alloc_order_.begin(), alloc_order_.end());
    if (!prefix.empty()) {
        listed.clear();
        for (auto it = allocs_.lower_bound(prefix);
             it != allocs_.end() && it->first.starts_with(prefix); ++it) {
            listed.push_back(it->second.get());
        }
    }
    // The filter sees the allocation as GET /v1/allocation/<id> answers it, from its stub, its
    // job and, only when it selects them, its resources; the stub then goes on the page.
    std::optional<json> filtered;  // the stub of the allocation the filter saw last
    std::optional<json> whole;
    answerPage(
        listed, *query,
        [&](const AllocState& alloc) {
            // The token has to follow the order chosen above: creation order needs
            // "<CreateIndex>.<ID>", the walk by ID the bare ID.
            return prefix.empty() ? fmt::format("{}.{}", alloc.create_index, alloc.id) : alloc.id;
        },
        [&](const AllocState& alloc) {
            filtered = allocationStub(alloc);
            // The full view belongs to the previous allocation and must go, or the filter would
            // see another allocation's resources.
            whole.reset();
            return [this, a = &alloc, &filtered, &whole](const std::string& name) -> const json* {
                if (name == "Job") {
                    return &a->job;
                }
                const json* from = &*filtered;
                if (name == "Resources" || name == "AllocatedResources") {
                    // Built on the first use for an allocation and shared by both names, so a
                    // filter that does not touch resources does not pay for the full view.
                    if (!whole) {
                        whole = allocationJSON(*a);
                    }
                    from = &*whole;
                }
                auto it = from->find(name);
                return it == from->end() ? nullptr : &*it;
            };
        },
        [&](const AllocState& alloc) {
            // answerPage asks for the stub right after the filter has taken the same item, so the
            // one in filtered is this allocation's and can be moved out. Without a filter there is
            // none and it is built here.
            json stub = filtered ? std::move(*filtered) : allocationStub(alloc);
            filtered.reset();
            if (resources) {
                // The stub has null here by default. The value comes from the full view and so
                // follows the plan's port layout.
                stub["AllocatedResources"] = allocationJSON(alloc)["AllocatedResources"];
            }
            if (!task_states) {
                stub["TaskStates"] = nullptr;
            }
            return stub;
        },
        kAllocationStubMembers, reply);
}

void NomadSim::handleJob(const RecordedRequest& req, const std::string& job_id, Reply& reply) {
    const auto& seg = req.segments;
    // May be the end iterator, which is not an error yet: a purged job's allocations can still be
    // listed.
    auto it = jobs_.find(job_id);
    if (seg.size() == 4 && seg[3] == "allocations") {
        if (req.method != "GET") {
            return reply.Text(405, "Invalid method");
        }
        auto all = req.Query("all");
        bool include_all = all && (*all == "true" || *all == "1");
        std::vector<const AllocState*> listed;
        for (const AllocState* alloc : allocationsOf(job_id)) {
            // Without "all", allocations of an earlier registration of the same ID are left
            // out; once the job is gone, every one of its allocations is listed.
            if (include_all || it == jobs_.end() ||
                alloc->job_create_index == it->second->create_index) {
                listed.push_back(alloc);
            }
        }
        std::sort(listed.begin(), listed.end(),
                  [](const auto* a, const auto* b) { return a->id < b->id; });
        json list = json::array();
        for (const AllocState* alloc : listed) {
            list.push_back(allocationStub(*alloc));
        }
        return reply.JSON(200, list);
    }
    if (seg.size() != 3) {
        return reply.Text(404, "404 page not found");
    }
    if (req.method == "GET") {
        if (it == jobs_.end()) {
            return reply.Text(404, "job not found");
        }
        return reply.JSON(200, jobJSON(*it->second));
    }
    if (req.method != "DELETE") {
        return reply.Text(405, "Invalid method");
    }
    auto purge = req.Query("purge");
    bool purging = purge && (*purge == "true" || *purge == "1");
    // Drawn even for an unknown job, because a plain delete of one is answered with 200 and an
    // evaluation like any other.
    uint64_t index = nextIndex();
    if (it == jobs_.end()) {
        if (purging) {
            // Purging removes the job from the state store, which fails for an unknown job.
            return reply.Text(500, "job not found");
        }
    } else {
        // Set before the allocations end, since each of them refreshes the job's status, which is
        // then "dead" from the first one on.
        it->second->stop = true;
        for (AllocState* alloc : allocationsOf(job_id)) {
            endAllocation(*alloc, "complete", "stop");
        }
        refreshJobStatus(job_id);
        if (purging) {
            // Erased after the last refresh, which still needs the entry. The allocations stay in
            // allocs_ and job_allocs_ and can be fetched and listed afterwards.
            jobs_.erase(it);
        }
    }
    changed_.notify_all();
    reply.JSON(200, {{"EvalID", NewUUID()},
                     {"EvalCreateIndex", index},
                     {"JobModifyIndex", index},
                     {"VolumeEvalID", ""},
                     {"VolumeEvalIndex", 0},
                     {"Index", index},
                     {"LastContact", 0},
                     {"KnownLeader", false},
                     {"NextToken", ""}});
}

// --- task logs ---

void NomadSim::handleLogs(const RecordedRequest& req, AllocState& alloc, Reply& reply) {
    const std::string task = req.Query("task").value_or("");
    const std::string type = req.Query("type").value_or("");
    if (task.empty()) {
        return reply.Text(400, "must include task name");
    }
    if (type != "stdout" && type != "stderr") {
        return reply.Text(400, "must include type of logs");
    }
    // The task must belong to the allocation's own group; a task of the same job in another group
    // is answered as unknown.
    bool known = false;
    for (const json& group : ListMember(alloc.job, "TaskGroups")) {
        for (const json& t : ListMember(group, "Tasks")) {
            known = known ||
                    (TextMember(group, "Name") == alloc.group && TextMember(t, "Name") == task);
        }
    }
    if (!known) {
        return reply.Text(404, "unknown task name \"" + task + "\"");
    }
    if (req.Query("plain").value_or("") != "true") {
        return reply.Text(400, "the simulator serves plain logs only");
    }
    const std::string origin = req.Query("origin").value_or("start");
    if (origin != "start" && origin != "end") {
        return reply.Text(400, "origin must be start or end");
    }
    int64_t offset = 0;
    if (auto text = req.Query("offset"); text && !text->empty()) {
        try {
            offset = std::stoll(*text);
        } catch (const std::exception&) {
            return reply.Text(400, "invalid offset");
        }
    }
    const std::string key = task + "/" + type;
    const std::string& log = alloc.logs[key];
    const auto size = static_cast<int64_t>(log.size());
    // With a log of 100 bytes, offset 30 starts at byte 30 from the start and at byte 70 from the
    // end. Offsets that point outside are cut to the log, so 500 from the end gives all of it.
    int64_t from = origin == "start" ? offset : size - offset;
    from = std::clamp<int64_t>(from, 0, size);
    reply.status = 200;
    reply.headers.Set("Content-Type", "text/plain; charset=utf-8");
    const std::string body = log.substr(static_cast<size_t>(from));
    const std::string follow = req.Query("follow").value_or("false");
    // An ended allocation writes nothing more by itself, so following it returns the text so far
    // as a complete answer.
    if (follow != "true" || isTerminal(alloc.client_status)) {
        reply.body = body;
        return;
    }
    reply.stream = std::make_shared<http::ResponseStream>();
    if (!body.empty()) {
        (void)reply.stream->Write(body);
    }
    // The existing text is written and the follower added under the same lock that appendLog's
    // callers hold, so text added around this moment reaches the client once, neither lost nor
    // repeated.
    alloc.followers.push_back({.key = key, .stream = reply.stream});
}

bool NomadSim::AppendLog(const std::string& alloc_id, const std::string& task,
                         const std::string& type, std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    if (it == allocs_.end()) {
        return false;
    }
    // The task and type are not checked, so text for an unknown pair is stored under its own key.
    // True means just that the allocation exists.
    appendLog(*it->second, task + "/" + type, text);
    return true;
}

void NomadSim::appendLog(AllocState& alloc, const std::string& key, std::string_view text) {
    // The stored log grows first and is kept after the allocation ends; followers of the same task
    // and type then get the new text alone.
    alloc.logs[key].append(text);
    for (auto& follower : alloc.followers) {
        if (follower.key == key) {
            (void)follower.stream->Write(text);
        }
    }
}

// Writes the same text to the log of each task in the allocation's group, as the simulator has one
// server for all of them.
void NomadSim::taskOutput(AllocState& alloc, const std::string& type, std::string_view text) {
    for (const json& group : ListMember(alloc.job, "TaskGroups")) {
        if (TextMember(group, "Name") != alloc.group) {
            continue;
        }
        for (const json& task : ListMember(group, "Tasks")) {
            appendLog(alloc, TextMember(task, "Name") + "/" + type, text);
        }
    }
}

int NomadSim::LogFollowers(const std::string& alloc_id) const {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    if (it == allocs_.end()) {
        return 0;
    }
    // Clients that went away keep their place in the list until the allocation ends, so those
    // streams are left out of the count.
    return static_cast<int>(std::count_if(it->second->followers.begin(),
                                          it->second->followers.end(),
                                          [](const auto& f) { return !f.stream->Gone(); }));
}

int NomadSim::Restarts(const std::string& alloc_id) const {
    std::lock_guard lock(mu_);
    auto it = allocs_.find(alloc_id);
    return it == allocs_.end() ? 0 : it->second->restarts;
}

}  // namespace trevask::sim
