/*
 * Runs MCP instances as Nomad jobs and reads their state back. A launch goes through
 * StartContainer: submitJob renders the template, has Nomad parse it, adds meta and registers the
 * job; allocationEndpoint waits for a running allocation and joins its node's address and port
 * into a URL; awaitReady then waits for the server to answer. For reading, statusOf combines a job
 * with its newest allocation for both ContainerStatus and EachContainer, and
 * ContainersByServerName finds usable endpoints. Job IDs tie the two sides together: they are
 * built in newJobTemplate, and the listings select by the same prefix.
 */
#include "execution/adapters/nomad.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "common/core/json.hpp"
#include "common/core/strings.hpp"
#include "common/text/hcl.hpp"
#include "common/text/template.hpp"

namespace trevask::execution::adapters {
namespace {

// The operator's job template has to give its port this label; without it getAllocatedPort finds
// nothing and the launch fails.
constexpr std::string_view kHTTPPortLabel = "http";
constexpr std::string_view kNodeIPAttribute = "unique.network.ip-address";
constexpr size_t kMaxServiceNameLength = 63;

// Calls that are not given up halfway run without the caller's context, bounded by the Nomad
// client's timeout: a launch's submission, so that a job a launch began is in Nomad for the next
// process even when the service stops meanwhile, and the purge of a job that failed or missed its
// launch's deadline, whose context has ended by then.
const Context& detachedCtx() {
    // Static because a reference is returned; C++ makes the first initialization thread-safe.
    static const Context background = Context::Background();
    return background;
}

// Lists are read in pages of this many, so that a cluster with many jobs is read in bounded
// pieces.
constexpr int kListPageSize = 500;
// The platform's job IDs, as a pattern of Nomad's filter language.
constexpr std::string_view kPlatformJobs = "^mcp-trevask-";
// Allocations are selected by the pattern and jobs by the prefix. If the two drifted apart,
// EachContainer would list jobs without finding their allocations. substr(1) drops the "^".
static_assert(kPlatformJobs.substr(1) == service::kJobIDPrefix);

// The source serves the log lines in nodeIP; kNone goes with an empty host.
struct NodeAddress {
    enum class Source { kNone, kAttribute, kHTTPAddr };
    std::string host;
    Source source = Source::kNone;
};

// The attribute "unique.network.ip-address" when set, else the host of the node's HTTP
// address, else nothing.
NodeAddress nodeAddress(const nomad::Node& node) {
    if (auto it = node.Attributes.find(std::string(kNodeIPAttribute));
        it != node.Attributes.end() && !it->second.empty()) {
        return {it->second, NodeAddress::Source::kAttribute};
    }
    if (!node.HTTPAddr.empty()) {
        // An address that cannot be split is treated like a missing one and leaves the host empty.
        if (auto hp = SplitHostPort(node.HTTPAddr)) {
            return {hp->host, NodeAddress::Source::kHTTPAddr};
        }
    }
    return {};
}

// "http://host:port"; an IPv6 host is bracketed so that the URL stays valid.
std::string endpointURL(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) {
        return fmt::format("http://[{}]:{}", host, port);
    }
    return fmt::format("http://{}:{}", host, port);
}

std::string healthURL(std::string_view endpoint) {
    if (endpoint.ends_with("/health")) {
        return std::string(endpoint);
    }
    if (endpoint.ends_with('/')) {
        endpoint.remove_suffix(1);
    }
    return std::string(endpoint) + "/health";
}

// Whether an error of a Nomad call says that Nomad could not be read (it did not answer, or
// failed), rather than that what was asked for is not there.
bool nomadFailed(const Error& err) {
    // Errors made in this file without an HTTP cause, such as "no running allocations found", give
    // false. ContainersByServerName uses the difference to choose between failing as a whole and
    // noting the error on one job.
    if (As<http::TransportError>(err) != nullptr) {
        return true;
    }
    const auto* api = As<http::APIError>(err);
    return api != nullptr && api->Status != 404;
}

// A null list and an empty one both give an empty text; "a" and "b" give "a,b".
std::string joinGroups(const model::StringList& groups) {
    std::string out;
    if (!groups) {
        return out;
    }
    for (size_t i = 0; i < groups->size(); i++) {
        if (i > 0) {
            out += ',';
        }
        out += (*groups)[i];
    }
    return out;
}

// Gives the value for one field name of the job template, or nullopt for a name it does not know.
// Text is escaped for use inside an HCL string, so a quote in a server name cannot end the string
// early; the numbers need no escaping. A new JobTemplate field must be added here too before a
// template can use it.
std::optional<std::string> templateField(const JobTemplate& t, std::string_view name) {
    if (name == "JobID") {
        return text::EscapeHCLString(t.JobID);
    }
    if (name == "Datacenter") {
        return text::EscapeHCLString(t.Datacenter);
    }
    if (name == "Image") {
        return text::EscapeHCLString(t.Image);
    }
    if (name == "ImagePullTimeout") {
        return text::EscapeHCLString(t.ImagePullTimeout);
    }
    if (name == "CPU") {
        return std::to_string(t.CPU);
    }
    if (name == "Memory") {
        return std::to_string(t.Memory);
    }
    if (name == "ServerName") {
        return text::EscapeHCLString(t.ServerName);
    }
    if (name == "ServerNameSanitized") {
        return text::EscapeHCLString(t.ServerNameSanitized);
    }
    if (name == "ServerID") {
        return text::EscapeHCLString(t.ServerID);
    }
    if (name == "Groups") {
        return text::EscapeHCLString(t.Groups);
    }
    // Inserted unescaped, as it holds whole HCL blocks rather than the content of a string; it
    // must be valid HCL already.
    if (name == "SecretBlocks") {
        return t.SecretBlocks;
    }
    return std::nullopt;
}

// Decodes one UTF-8 sequence at text[i]; returns the code point (or -1 when malformed) and
// advances i past it.
int32_t nextCodePoint(std::string_view text, size_t& i) {
    // Through unsigned char, because a plain char may be negative from 0x80 up and would break the
    // shifts and comparisons below.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // The high bits of the first byte tell the length. A continuation byte (0x80 to 0xBF) or a
    // byte from 0xF8 up cannot start a sequence and gives 0.
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    // A malformed sequence moves i by one byte only, so the caller's loop always advances and can
    // pick up again at the next valid character. The caller must pass i below the text's size.
    if (length == 0 || i + length > text.size()) {
        i++;
        return -1;
    }
    // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 that is 3, and the loop makes it 3 * 64 + 0x29 = 0xE9.
    int32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; k++) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            i++;
            return -1;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. Without this check the
    // bytes C0 AF would decode to "/" although they are not valid UTF-8.
    constexpr int32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length]) {
        i++;
        return -1;  // an overlong encoding
    }
    i += length;
    return cp;
}

// Copies the text members of a JSON meta object into meta, keeping keys already there; members
// of other types are left out.
void addMeta(const nlohmann::json* from, std::map<std::string, std::string>& meta) {
    if (from == nullptr || !from->is_object()) {
        return;
    }
    for (const auto& [key, value] : from->items()) {
        std::string text;
        if (ReadJSONValue(value, text)) {
            meta.emplace(key, std::move(text));
        }
    }
}

// Calls fn with every element of a list member; anything but a list has none.
template <class F>
void forEach(const nlohmann::json& doc, std::string_view name, F fn) {
    const nlohmann::json* list = FindMember(doc, name);
    if (list == nullptr || !list->is_array()) {
        return;
    }
    for (const nlohmann::json& element : *list) {
        fn(element);
    }
}

// Takes meta only from services tagged as MCP. A service whose tags are absent or unreadable is
// skipped, so meta of a side service does not end up as the job's.
void addServiceMeta(const nlohmann::json& owner, std::map<std::string, std::string>& meta) {
    forEach(owner, "Services", [&](const nlohmann::json& service) {
        std::vector<std::string> tags;
        if (const nlohmann::json* found = FindMember(service, "Tags");
            found != nullptr && ReadJSONValue(*found, tags) &&
            std::find(tags.begin(), tags.end(), service::kMCPServiceTag) != tags.end()) {
            addMeta(FindMember(service, "Meta"), meta);
        }
    });
}

}  // namespace

// --- free functions ---

std::map<std::string, std::string> jobMeta(const nlohmann::json& job) {
    // The order sets the precedence, since addMeta keeps what is there: the job's own meta wins
    // over that of group services, which in turn wins over task services of the same group.
    std::map<std::string, std::string> meta;
    addMeta(FindMember(job, "Meta"), meta);
    // Jobs rendered from an older template carry the platform's values on the service only.
    forEach(job, "TaskGroups", [&](const nlohmann::json& group) {
        addServiceMeta(group, meta);
        forEach(group, "Tasks", [&](const nlohmann::json& task) { addServiceMeta(task, meta); });
    });
    return meta;
}

// "@Tools/Web.Search_" becomes "-tools-web-search-" and, trimmed, "tools-web-search". Dashes in a
// row inside the name stay. A name made up of dropped characters alone gives an empty text.
std::string sanitizeServiceName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // There is no increment here because nextCodePoint moves i, by at least one byte each time.
    for (size_t i = 0; i < name.size();) {
        int32_t cp = nextCodePoint(name, i);
        char c = 0;
        if (cp == '/' || cp == '.' || cp == '_' || cp == '@' || cp == '-') {
            c = '-';
        } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
            c = static_cast<char>(cp);
        } else if (cp >= 'A' && cp <= 'Z') {
            c = static_cast<char>(cp - 'A' + 'a');
        } else if (cp == 0x130) {
            c = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to "i"
        } else if (cp == 0x212A) {
            c = 'k';  // KELVIN SIGN lower-cases to "k"
        } else {
            continue;  // every other character, non-ASCII letters included, is dropped
        }
        out.push_back(c);
    }
    auto trimBack = [&out] {
        while (!out.empty() && out.back() == '-') {
            out.pop_back();
        }
    };
    // In a text of dashes alone nothing is found, and min turns npos into the size, so the whole
    // text is erased.
    out.erase(0, std::min(out.find_first_not_of('-'), out.size()));
    trimBack();
    // The text is plain ASCII by now, so cutting by bytes cannot split a character. The cut can
    // leave a dash at the end, hence the second trim: with a dash in 63rd place the result has 62
    // characters or fewer.
    if (out.size() > kMaxServiceNameLength) {
        out.resize(kMaxServiceNameLength);
        trimBack();
    }
    return out;
}

// Fails when the instance has no usable requested image, even if RunImage is set. The job ID uses
// the server name as given, not the sanitized one: server "web" and instance "42" give
// "mcp-trevask-web-42", the form ContainersByServerName searches by.
Result<JobTemplate> newJobTemplate(const model::MCPInstance& instance, const Nomad& config) {
    auto image = service::RequestedImage(instance);
    if (!image) {
        return image.error();
    }
    return JobTemplate{
        .JobID = fmt::format("{}{}-{}", service::kJobIDPrefix, instance.ServerName, instance.ID),
        .Datacenter = config.Datacenter,
        // The image policy's choice (pinned to the digest it checked) over the text as given.
        .Image = instance.RunImage.empty() ? std::move(*image) : instance.RunImage,
        .ImagePullTimeout = config.ImagePullTimeout,
        .CPU = config.CPU,
        .Memory = config.Memory,
        .ServerName = instance.ServerName,
        .ServerNameSanitized = sanitizeServiceName(instance.ServerName),
        .ServerID = instance.ServerID,
        .Groups = joinGroups(instance.Groups),
        .SecretBlocks = instance.SecretBlocks,
    };
}

// The template text is parsed anew at each call. Errors from parsing and from filling in are
// worded apart, so the log shows which of the two went wrong.
Result<std::string> renderJobTemplate(const model::MCPInstance& instance, const Nomad& config) {
    auto values = newJobTemplate(instance, config);
    if (!values) {
        return values.error();
    }
    auto tmpl = text::Template::Parse("job", config.JobTemplate);
    if (!tmpl) {
        return Wrap("failed to parse HCL template", tmpl.error());
    }
    auto rendered = tmpl->Execute(
        "JobTemplate", [&](std::string_view name) { return templateField(*values, name); });
    if (!rendered) {
        return Wrap("failed to render HCL template", rendered.error());
    }
    return rendered;
}

// --- the manager ---

nomad::ClientConfig NomadClientConfig(const Nomad& config) {
    nomad::ClientConfig client;
    // An empty address leaves the default that ClientConfig starts with, where assigning it would
    // erase that default.
    if (!config.Address.empty()) {
        client.Address = config.Address;
    }
    client.Region = config.Region;
    client.SecretID = config.Token;
    return client;
}

// Health checks get an HTTP client of their own, so their timeout is independent of the one for
// calls to Nomad.
nomadJob::nomadJob(logger::Logger log, Nomad config, std::shared_ptr<const nomad::Client> client,
                   NomadJobSettings settings)
    : log_(std::move(log)),
      config_(std::move(config)),
      client_(std::move(client)),
      settings_(settings),
      health_client_(http::ClientOptions{.timeout = settings.health_request_timeout}) {}

Result<std::shared_ptr<nomadJob>> NewNomadJob(logger::Logger log, const Nomad& config,
                                              NomadJobSettings settings) {
    auto client = nomad::Client::New(NomadClientConfig(config));
    if (!client) {
        return Wrap("failed to create Nomad client", client.error());
    }
    return std::make_shared<nomadJob>(std::move(log), config, std::move(*client), settings);
}

// Nomad itself parses the HCL, so this needs a reachable Nomad before anything is registered.
// Canonicalizing fills in the defaults of fields the template leaves out.
Result<nomad::Job> nomadJob::buildJobFromTemplate(const Context& ctx,
                                                  const model::MCPInstance& instance,
                                                  const Nomad& config) const {
    auto hcl = renderJobTemplate(instance, config);
    if (!hcl) {
        return hcl.error();
    }
    auto job = client_->ParseHCL(ctx, *hcl, /*canonicalize=*/true);
    if (!job) {
        return Wrap("failed to parse HCL to job", job.error());
    }
    return job;
}

// The submission runs without ctx, and the waiting that follows obeys it. Once the job is
// registered, an error does not undo that here: a failed or timed-out allocation is purged in
// waitForAllocation, while a missing port or address or a server that never becomes ready leaves
// the job in Nomad.
Result<service::StartedContainer> nomadJob::StartContainer(const Context& ctx,
                                                           const model::MCPInstance& instance) {
    auto job_id = submitJob(instance);
    if (!job_id) {
        return job_id.error();
    }
    auto endpoint = allocationEndpoint(ctx, *job_id);
    if (!endpoint) {
        return endpoint.error();
    }
    if (Status ready = awaitReady(ctx, *endpoint); !ready) {
        return ready.error();
    }
    log_.Info("nomad job started successfully", {{"job_id", *job_id}, {"endpoint", *endpoint}});
    return service::StartedContainer{.JobID = std::move(*job_id),
                                     .EndpointURL = std::move(*endpoint)};
}

Result<std::string> nomadJob::submitJob(const model::MCPInstance& instance) const {
    auto job = buildJobFromTemplate(detachedCtx(), instance, config_);
    if (!job) {
        log_.Error("Failed to build job from template",
                   {{"server_name", instance.ServerName}, {"error", job.error()}});
        return job.error();
    }
    {
        // What was asked for and the digest that was checked, whatever the operator's template
        // records: the inspect answer shows them.
        nlohmann::json& meta = job->Raw["Meta"];
        // Raw["Meta"] creates a null entry when the job has none, and assigning keys to a value of
        // another type would throw, so anything but an object is replaced first.
        if (!meta.is_object()) {
            meta = nlohmann::json::object();
        }
        if (auto image = service::RequestedImage(instance)) {  // rendered above, so it is there
            meta["image"] = *image;
        }
        // Without a checked digest, whatever the template recorded under this key is left as it
        // is.
        if (!instance.ImageDigest.empty()) {
            meta["image_digest"] = instance.ImageDigest;
        }
        if (!instance.Secrets.is_null()) {
            meta["secrets"] = instance.Secrets.dump();  // Nomad's meta holds text only
        }
    }
    // Read from the parsed job instead of being built again, because the template decides which ID
    // the job really gets. The later steps of the launch look the job up by it.
    std::string job_id = job->ID;
    log_.Info("Submitting job to Nomad", {{"job_id", job_id}});
    if (auto registered = client_->Register(detachedCtx(), *job); !registered) {
        log_.Error("Failed to register Nomad job",
                   {{"job_id", job_id}, {"error", registered.error()}});
        return Wrap("failed to register Nomad job", registered.error());
    }
    return job_id;
}

Result<std::string> nomadJob::allocationEndpoint(const Context& ctx,
                                                 const std::string& job_id) const {
    auto allocs = waitForAllocation(ctx, job_id);
    if (!allocs) {
        return Wrap("failed to wait for allocation", allocs.error());
    }
    if (allocs->empty()) {
        return Errorf("no allocations found for job {}", job_id);
    }
    // The same entry that waitForAllocation saw running, as it judges the front of the list too.
    const nomad::AllocationListStub& alloc = allocs->front();
    auto port = getAllocatedPort(ctx, alloc, kHTTPPortLabel);
    if (!port) {
        return Wrap("failed to get allocated port", port.error());
    }
    std::string node_ip = nodeIP(ctx, alloc);
    if (node_ip.empty()) {
        return Errorf("failed to determine node IP for allocation {}: node info unavailable",
                      alloc.ID);
    }
    return endpointURL(node_ip, *port);
}

// Returns an empty text for each kind of failure: no node ID yet, a node that cannot be read, or
// one without an address. allocationEndpoint turns that into a single error.
std::string nomadJob::nodeIP(const Context& ctx, const nomad::AllocationListStub& alloc) const {
    if (alloc.NodeID.empty()) {
        return "";
    }
    auto node = client_->NodeInfo(ctx, alloc.NodeID);
    if (!node) {
        return "";
    }
    NodeAddress address = nodeAddress(*node);
    if (address.source == NodeAddress::Source::kAttribute) {
        log_.Info("Using node IP from attributes", {{"node_ip", address.host}});
    } else if (address.source == NodeAddress::Source::kHTTPAddr) {
        log_.Info("Using node IP from Nomad",
                  {{"node_ip", address.host}, {"http_addr", node->HTTPAddr}});
    }
    // A member of a local is not moved implicitly on return, so the move is spelled out to avoid a
    // copy.
    return std::move(address.host);
}

// Two waits in a row: first until the health URL answers, then until ready_check_ agrees, if one
// is set. Each has the full launch_ready_timeout, so a limit of 30 seconds allows about 60 in
// total.
Status nomadJob::awaitReady(const Context& ctx, const std::string& endpoint) const {
    // A container runs a moment before its server listens, so a refused connection is retried.
    if (!waitForContainer(ctx, endpoint, settings_.launch_ready_timeout,
                          RefusedConnection::kRetry)) {
        return Errorf("container failed to become ready at {}", endpoint);
    }
    if (!ready_check_) {
        return Ok();
    }
    auto [limited, cancel] = WithTimeout(ctx, settings_.launch_ready_timeout);
    ScopedCancel release(cancel);
    Status ready = ready_check_(limited, endpoint);
    // The check has run once before the loop, so even a very short limit gets one try. When the
    // limit passes or ctx ends, SleepFor returns false and ready still holds the last failure,
    // which becomes the reported reason.
    while (!ready && SleepFor(limited, settings_.health_retry_interval)) {
        ready = ready_check_(limited, endpoint);
    }
    if (!ready) {
        return Wrap(fmt::format("container failed to become ready at {}", endpoint), ready.error());
    }
    return Ok();
}

// Polls until the first listed allocation runs and returns the list. It ends in one of three other
// ways: the allocation failed or the startup timeout passed, both of which purge the job, or the
// caller gave up, which leaves it in place.
Result<std::vector<nomad::AllocationListStub>> nomadJob::waitForAllocation(
    const Context& ctx, const std::string& job_id) const {
    auto [deadline_ctx, cancel] = WithTimeout(ctx, config_.StartupTimeout);
    ScopedCancel release(cancel);
    const Duration interval = settings_.allocation_poll_interval;
    // The first look comes one interval in, not at once. Taking the later of the planned tick and
    // the present moment keeps ticks missed during a slow call from piling up into a burst of
    // requests.
    SteadyTime next_tick = SteadyClock::now() + interval;

    while (!deadline_ctx.WaitUntil(next_tick)) {
        // Like a ticker: the next look is one interval after the last tick, not after the work.
        next_tick = std::max(next_tick + interval, SteadyClock::now());
        auto allocs = client_->Allocations(deadline_ctx, job_id, /*all=*/false);
        // A failed call is treated like an empty list, so a short outage of Nomad costs some polls
        // but not the launch; the deadline still ends the loop.
        if (!allocs || allocs->empty()) {
            continue;
        }
        // Any status other than running or failed, such as pending, leads to another round.
        const nomad::AllocationListStub& first = allocs->front();
        if (first.ClientStatus == "running") {
            return std::move(*allocs);
        }
        if (first.ClientStatus == "failed") {
            log_.Error("Allocation failed, cleaning up",
                       {{"job_id", job_id},
                        {"alloc_id", first.ID},
                        {"description", first.ClientDescription}});
            // The purge keeps Nomad from rescheduling a job whose launch is reported as failed. If
            // it fails itself, that is only logged, and the caller still learns of the
            // allocation's failure.
            if (auto purged = client_->Deregister(detachedCtx(), job_id, /*purge=*/true); !purged) {
                log_.Error("Failed to cleanup failed job",
                           {{"job_id", job_id}, {"error", purged.error()}});
            }
            return Errorf("allocation failed for job {}", job_id);
        }
    }

    if (Is(deadline_ctx.Err(), ErrCanceled)) {
        // Given up by the caller (the service stops), not failed: the job stays for the next
        // process to find, announced by Consul once it runs.
        log_.Info("Stopped waiting for job allocation", {{"job_id", job_id}});
        return Wrap("stopped waiting for job allocation", deadline_ctx.Err());
    }
    // The deadline passed with the allocation still not running. Left in place, the job could come
    // up later although its launch was reported as failed.
    if (auto purged = client_->Deregister(detachedCtx(), job_id, /*purge=*/true); !purged) {
        log_.Error("Failed to cleanup timed-out job",
                   {{"job_id", job_id}, {"error", purged.error()}});
    }
    return Errorf("timeout waiting for job allocation after {}",
                  FormatDuration(config_.StartupTimeout));
}

// The stub from the listing carries no ports, so the full allocation is read. The places that may
// hold them are tried in turn: the allocation's own networks, the shared networks, then the shared
// port list. The first port with the label wins.
Result<int> nomadJob::getAllocatedPort(const Context& ctx, const nomad::AllocationListStub& stub,
                                       std::string_view label) const {
    auto alloc = client_->AllocationInfo(ctx, stub.ID);
    if (!alloc) {
        return Wrap("failed to get allocation details", alloc.error());
    }
    // Looks at dynamic ports only, the ones whose numbers Nomad picks.
    auto findIn = [&](const std::vector<nomad::NetworkResource>& networks) -> std::optional<int> {
        for (const auto& network : networks) {
            for (const auto& port : network.DynamicPorts) {
                if (port.Label == label) {
                    return port.Value;
                }
            }
        }
        return std::nullopt;
    };
    if (alloc->Resources) {
        if (auto port = findIn(alloc->Resources->Networks)) {
            return *port;
        }
    }
    // Current Nomad versions keep the ports of a group network here only.
    if (alloc->AllocatedResources) {
        const auto& shared = alloc->AllocatedResources->Shared;
        if (auto port = findIn(shared.Networks)) {
            return *port;
        }
        for (const auto& port : shared.Ports) {
            if (port.Label == label) {
                return port.Value;
            }
        }
    }
    return Errorf("no {} port found in allocation", label);
}

// A single try, in contrast to waitForContainer. Any status from 200 to 499 counts, since a 404
// from a server without a health page still proves that it is listening; a 5xx does not count.
bool nomadJob::answersHealth(const Context& ctx, const std::string& endpoint) const {
    auto resp = health_client_.Get(ctx, healthURL(endpoint));
    return resp && resp->status >= 200 && resp->status <= 499;
}

// Asks again and again until the endpoint answers with a status from 200 to 499. The deadline is
// looked at between requests, so the last one can run past it by up to the request's own timeout.
// With a timeout of zero no request is made and the result is false.
bool nomadJob::waitForContainer(const Context& ctx, const std::string& endpoint, Duration timeout,
                                RefusedConnection on_refused) const {
    const SteadyTime deadline = SteadyClock::now() + timeout;
    const std::string url = healthURL(endpoint);
    while (SteadyClock::now() < deadline) {
        auto resp = health_client_.Get(ctx, url);
        if (!resp) {
            const auto* transport = As<http::TransportError>(resp.error());
            bool refused =
                transport != nullptr && transport->kind == http::TransportError::Kind::kConnect;
            // Only a failure to connect can mean that the server has not started listening.
            // Others, such as a connection that opened and then timed out, end the wait at once,
            // as does a refusal under kFail.
            if (!refused || on_refused == RefusedConnection::kFail) {
                log_.Warn("Failed to connect to health check endpoint");
                return false;
            }
            log_.Debug("Health check endpoint not listening yet", {{"endpoint", url}});
        } else if (resp->status >= 200 && resp->status <= 499) {
            return true;
        }
        // The end of ctx gives false without the warning below, as the server was not the one to
        // run out of time.
        if (ctx.WaitFor(settings_.health_retry_interval)) {
            return false;
        }
    }
    log_.Warn("Server did not become ready", {{"endpoint", url}, {"timeout", timeout}});
    return false;
}

// Purging removes the job from Nomad altogether; a mere stop would leave it in the listings as
// dead until garbage collection.
Status nomadJob::StopContainer(const Context& ctx, const std::string& container_id) {
    if (auto purged = client_->Deregister(ctx, container_id, /*purge=*/true); !purged) {
        return Wrap("failed to deregister job", purged.error());
    }
    log_.Info("Nomad job stopped successfully", {{"job_id", container_id}});
    return Ok();
}

namespace {

// What a job's listing keeps of its newest allocation.
struct NewestAllocation {
    std::string ClientStatus;
    // Nomad's index grows with each write to its state, so comparing it finds the newest
    // allocation without trusting clocks.
    uint64_t CreateIndex = 0;
    int64_t CreateTime = 0;
    int64_t ModifyTime = 0;
};

// The status of a job as its newest allocation tells it, else as the job itself does.
template <class Allocation>
model::ContainerStatus statusOf(const std::string& id, const std::string& job_status,
                                int64_t submit_time, std::map<std::string, std::string> meta,
                                const Allocation* newest) {
    // Starts from the job's own values, which stand when there is no allocation. Nomad's times are
    // in nanoseconds since the epoch.
    model::ContainerStatus status{
        .ID = id,
        .Status = job_status,
        .CreatedAt = Time::FromUnixNano(submit_time).Local(),
        .Meta = std::move(meta),
    };
    if (newest != nullptr) {
        status.Status = newest->ClientStatus;
        status.CreatedAt = Time::FromUnixNano(newest->CreateTime).Local();
        // A ModifyTime of zero leaves StartedAt unset rather than placing it in 1970. The value is
        // the time of the allocation's last change.
        if (newest->ModifyTime > 0) {
            status.StartedAt = Time::FromUnixNano(newest->ModifyTime).Local();
        }
    }
    return status;
}

}  // namespace

Result<model::ContainerStatus> nomadJob::ContainerStatus(const Context& ctx,
                                                         const std::string& container_id) {
    auto job = client_->Info(ctx, container_id);
    if (!job) {
        return Wrap("failed to get job info", job.error());
    }
    // A failed allocation list leaves the job's own values.
    auto allocs = client_->Allocations(ctx, container_id, /*all=*/false);
    // Also false for a failed listing, so statusOf then gets a null pointer and falls back to the
    // job.
    const bool have = allocs && !allocs->empty();
    return statusOf(container_id, job->Status, job->SubmitTime, jobMeta(job->Raw),
                    have ? &allocs->front() : nullptr);
}

// Streams the jobs to each instead of building a list, so memory holds one page of jobs plus a
// small record per job with allocations. A JobID in the query takes precedence over a ServerID.
Status nomadJob::EachContainer(const Context& ctx, const service::ContainerQuery& query,
                               const std::function<void(service::ListedContainer&&)>& each) {
    // The allocations first, one call per page, of which each job keeps its newest: a job's
    // status is that allocation's. A failed allocation list leaves the jobs' own values.
    const std::string alloc_filter =
        query.JobID.empty() ? fmt::format("JobID matches {}", nomad::Quote(kPlatformJobs))
                            : fmt::format("JobID == {}", nomad::Quote(query.JobID));
    std::unordered_map<std::string, NewestAllocation> newest;
    Status allocs = client_->ListAllocations(
        ctx, {.filter = alloc_filter, .per_page = kListPageSize},
        [&](std::vector<nomad::AllocationSummary>& page) {
            for (const nomad::AllocationSummary& alloc : page) {
                auto [slot, first] = newest.try_emplace(std::string(alloc.JobID));
                // Pages need not come in order of age: indexes 40, 55 and 48 for one job leave 55.
                // The test of first lets a new entry be filled even when its index is 0, the value
                // an empty slot starts with.
                if (first || alloc.CreateIndex > slot->second.CreateIndex) {
                    slot->second = {.ClientStatus = std::string(alloc.ClientStatus),
                                    .CreateIndex = alloc.CreateIndex,
                                    .CreateTime = alloc.CreateTime,
                                    .ModifyTime = alloc.ModifyTime};
                }
            }
            return Ok();
        });
    // If ctx has ended, listing the jobs would fail as well, so it stops here. With ctx still live
    // the jobs are listed without allocations.
    if (!allocs && ctx.Done()) {
        return Wrap("failed to list allocations", allocs.error());
    }

    // Then the jobs with their meta, one page at a time, in Nomad's order, which is by ID.
    nomad::ListOptions jobs_options{.prefix = std::string(service::kJobIDPrefix),
                                    .per_page = kListPageSize};
    if (!query.JobID.empty()) {
        jobs_options.prefix = query.JobID;
        // The prefix alone would also match longer IDs: "mcp-trevask-web-4" is the start of
        // "mcp-trevask-web-42". The filter leaves the exact one.
        jobs_options.filter = "ID == " + nomad::Quote(query.JobID);
    } else if (!query.ServerID.empty()) {
        jobs_options.filter = "Meta.server_id == " + nomad::Quote(query.ServerID);
    }
    Status jobs = client_->ListJobs(
        ctx, jobs_options, /*meta=*/true, [&](std::vector<nomad::JobListStub>& page) {
            for (nomad::JobListStub& job : page) {
                auto alloc = newest.find(job.ID);
                service::ListedContainer listed;
                // Built before info, which moves the ID and status out of job. After a failed
                // allocation listing the entries gathered so far are ignored, because the newest
                // allocation may have been on a page that was never read.
                listed.status =
                    statusOf(job.ID, job.Status, job.SubmitTime, std::move(job.Meta),
                             alloc == newest.end() || !allocs ? nullptr : &alloc->second);
                listed.info = {.ID = std::move(job.ID),
                               .Name = std::move(job.Name),
                               .Status = std::move(job.Status),
                               .CreatedAt = Time::FromUnixNano(job.SubmitTime).Local()};
                each(std::move(listed));
            }
            return Ok();
        });
    // Jobs from earlier pages have already gone to each by then, so a caller that gets an error
    // must discard what it collected or treat it as incomplete.
    if (!jobs) {
        return Wrap("failed to list jobs", jobs.error());
    }
    return Ok();
}

// The error is returned unwrapped, with Nomad's status in it, so a caller can tell a missing job
// from an outage.
Result<nomad::Job> nomadJob::JobInfo(const Context& ctx, const std::string& job_id) {
    return client_->Info(ctx, job_id);
}

// With all set to false, allocations of an earlier job registered under the same ID are left out.
Result<std::vector<nomad::AllocationListStub>> nomadJob::JobAllocations(const Context& ctx,
                                                                        const std::string& job_id) {
    return client_->Allocations(ctx, job_id, /*all=*/false);
}

Status nomadJob::RestartAllocation(const Context& ctx, const std::string& alloc_id) {
    return client_->RestartAllocation(ctx, alloc_id);
}

Result<std::string> nomadJob::TaskLog(const Context& ctx, const service::LogRead& read) {
    return client_->TaskLogs(ctx, read.AllocationID, read.Task, read.Type, read.Origin,
                             read.Offset);
}

Result<http::ClientRequest> nomadJob::FollowLogRequest(const std::string& alloc_id,
                                                       const std::string& task,
                                                       const std::string& type) {
    return client_->FollowLogsRequest(alloc_id, task, type);
}

// Asks for the cluster's leader and keeps only whether the call worked, so it needs no job to
// exist.
Status nomadJob::Ping(const Context& ctx) {
    return Status(client_->Leader(ctx).error());
}

// Lists the running jobs of one server with their endpoints. If Nomad fails while an endpoint is
// looked up, the whole call fails, since a shortened list would look as if fewer instances ran.
// Each job costs several calls to Nomad and a health request, one job after another.
Result<std::vector<model::ContainerInfo>> nomadJob::ContainersByServerName(
    const Context& ctx, const std::string& server_name) {
    const std::string prefix = fmt::format("{}{}-", service::kJobIDPrefix, server_name);
    auto jobs = client_->List(ctx, prefix);
    if (!jobs) {
        return Wrap("failed to list jobs", jobs.error());
    }
    std::vector<model::ContainerInfo> out;
    for (const auto& job : *jobs) {
        // Only this server's running jobs: the prefix alone would also match "<server>-pro",
        // and a pending job is a launch in progress, which its launch lock tells of.
        if (!service::isServerJobID(job.ID, server_name) || !job.Name.starts_with(prefix) ||
            job.Status != "running") {
            continue;
        }
        model::ContainerInfo info{
            .ID = job.ID, .Name = job.Name, .Status = job.Status, .ServerName = server_name};
        auto endpoint = jobEndpointURL(ctx, job.ID);
        if (endpoint) {
            info.EndpointURL = std::move(*endpoint);
        } else if (nomadFailed(endpoint.error())) {
            return Wrap("failed to get job endpoints", endpoint.error());
        } else {
            // There, but not usable: the caller decides what a job without an endpoint means.
            info.EndpointError = endpoint.error().Text();
        }
        out.push_back(std::move(info));
    }
    return out;
}

// Finds the address of a job that is already running. Failed Nomad calls are wrapped with their
// cause, while a job without a running allocation or a healthy answer gives a plain error;
// nomadFailed relies on this difference.
Result<std::string> nomadJob::jobEndpointURL(const Context& ctx, const std::string& job_id) const {
    auto allocs = client_->Allocations(ctx, job_id, /*all=*/true);
    if (!allocs) {
        return Wrap("failed to get job allocations", allocs.error());
    }
    // The listing above may include stopped allocations and those of an earlier job with this ID,
    // so the first running one is picked out.
    auto running = std::find_if(allocs->begin(), allocs->end(),
                                [](const auto& a) { return a.ClientStatus == "running"; });
    if (running == allocs->end()) {
        return Errorf("no running allocations found for job {}", job_id);
    }
    auto port = getAllocatedPort(ctx, *running, kHTTPPortLabel);
    if (!port) {
        return Wrap("failed to get allocated port", port.error());
    }
    // Read here directly and not through nodeIP, which would turn a failed call into an empty text
    // and hide an outage from the caller.
    auto node = client_->NodeInfo(ctx, running->NodeID);
    if (!node) {
        return Wrap("failed to get node info", node.error());
    }
    std::string url = endpointURL(nodeAddress(*node).host, *port);
    // One look, bounded by the health request's timeout: a start beside a job that does not
    // answer must not wait for it.
    if (!answersHealth(ctx, url)) {
        return Errorf("endpoint {} is not responding to health checks", url);
    }
    return url;
}

}  // namespace trevask::execution::adapters
