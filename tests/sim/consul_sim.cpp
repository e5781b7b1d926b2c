/*
 * Answers the parts of Consul's HTTP API that tests need from state in memory: service catalog,
 * health checks, sessions and a key store with locks. Tests change that state through the public
 * methods while server workers run handle, which records a request, checks the token and routes
 * it. mu_ guards the shared state, and changed_ wakes waiting requests. index_ counts changes to
 * services and nodes, kv_index_ those to sessions and keys. A blocking query waits until its index
 * has moved past the one the client sent, then answers under the lock. A background loop ends
 * sessions whose TTL has run out.
 */
#include "tests/sim/consul_sim.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include "common/core/duration.hpp"
#include "common/core/encoding.hpp"
#include "tests/sim/filter.hpp"
#include "tests/sim/text.hpp"

namespace trevask::sim {
namespace {

using nlohmann::json;

constexpr auto kDefaultWait = std::chrono::minutes(5);
constexpr auto kMaxWait = std::chrono::minutes(10);

// Consul reads boolean query values with Go's ParseBool; a bare parameter means true.
std::optional<bool> parseBool(const std::string& text) {
    return text.empty() ? std::optional<bool>(true) : ParseBool(text);
}

// This node exists from construction on, so its check is listed even before a service is
// registered. sessionJSON writes the same name as a literal, and the two must agree.
constexpr std::string_view kAgentNode = "sim-node-1";

// A check without an ID is named after its service: service web-1 gives service:web-1.
// RegisterService matches old and new checks by this result, so checks of one service need
// different IDs to be told apart.
std::string checkID(const ConsulService& svc, const ConsulCheck& check) {
    return check.id.empty() ? "service:" + svc.id : check.id;
}

// answerChecks selects by Status and sorts by Node and CheckID, and filters see this JSON, so the
// key names matter. Type, interval and timeout are fixed whatever the check holds.
json checkJSON(const ConsulService& svc, const ConsulCheck& check, uint64_t create_index,
               uint64_t modify_index) {
    return {{"Node", svc.node},
            {"CheckID", checkID(svc, check)},
            {"Name", check.name.empty() ? "Service '" + svc.name + "' check" : check.name},
            {"Status", check.status},
            {"Notes", ""},
            {"Output", check.output},
            {"ServiceID", svc.id},
            {"ServiceName", svc.name},
            {"ServiceTags", svc.tags},
            {"Type", "http"},
            {"Interval", "10s"},
            {"Timeout", "2s"},
            {"ExposedPort", 0},
            {"Definition", json::object()},
            {"Namespace", "default"},
            {"CreateIndex", create_index},
            {"ModifyIndex", modify_index}};
}

// Has the same keys as a service check, so that both can share a list and a filter. The empty
// service fields mark it as a check of the node itself.
json nodeCheckJSON(const std::string& node, const std::string& status, uint64_t create_index,
                   uint64_t modify_index) {
    return {{"Node", node},
            {"CheckID", "serfHealth"},
            {"Name", "Serf Health Status"},
            {"Status", status},
            {"Notes", ""},
            {"Output",
             status == "passing" ? "Agent alive and reachable" : "Agent not live or unreachable"},
            {"ServiceID", ""},
            {"ServiceName", ""},
            {"ServiceTags", json::array()},
            {"Type", ""},
            {"Interval", ""},
            {"Timeout", ""},
            {"ExposedPort", 0},
            {"Definition", json::object()},
            {"Namespace", "default"},
            {"CreateIndex", create_index},
            {"ModifyIndex", modify_index}};
}

}  // namespace

ConsulSim::ConsulSim() : ConsulSim(Options{}) {}

// Creates the node without taking mu_, which works because neither the server nor the expiry loop
// runs yet. Both call into this object, so they start last.
ConsulSim::ConsulSim(Options options) : options_(std::move(options)) {
    node(std::string(kAgentNode));
    // Blocking queries hold a worker each for their whole wait.
    server_ =
        ServeSimulator([this](const RecordedRequest& req, Reply& reply) { handle(req, reply); },
                       http::Dispatch::kWorker, /*worker_threads=*/16);
    expiry_.Start([this](const Context& ctx) { expireLoop(ctx); });
}

ConsulSim::~ConsulSim() {
    {
        std::lock_guard lock(mu_);
        // Set under mu_, so that a waiting request cannot test the flag, miss the change and then
        // sleep through the notification. Without it, a blocked query could hold its worker for
        // minutes while the server goes down.
        closing_ = true;
    }
    changed_.notify_all();
    server_.reset();
    expiry_.Stop();
}

std::string ConsulSim::URL() const {
    return server_->URL();
}

std::string ConsulSim::Address() const {
    return "127.0.0.1:" + std::to_string(server_->Port());
}

// The caller holds mu_ until its change is complete, so a woken request sees the finished state.
// This allows bumping first and editing afterwards.
void ConsulSim::bump() {
    index_++;
    changed_.notify_all();
}

// Finds or creates a node. Once the server runs, the caller must hold mu_. A new node takes the
// current index_ for both its indexes, so a change that may create one calls bump first.
ConsulSim::NodeState& ConsulSim::node(const std::string& name) {
    auto [it, added] = nodes_.try_emplace(name);
    if (added) {
        it->second.id = NewUUID();
        it->second.indexes = {index_, index_};
    }
    return it->second;
}

void ConsulSim::RegisterService(ConsulService service) {
    std::lock_guard lock(mu_);
    bump();
    node(service.node);
    auto [it, added] = services_.try_emplace(service.id);
    ServiceState& state = it->second;
    if (added) {
        state.indexes.create = index_;
    } else if (state.service.name != service.name) {
        // The service has changed its name, so its ID must leave the old name's set, or
        // answerHealth would still return it there.
        service_ids_[state.service.name].erase(service.id);
    }
    state.indexes.modify = index_;
    // A check registered again keeps its indexes unless it changed.
    std::vector<Indexes> checks;
    for (const auto& check : service.checks) {
        Indexes indexes{index_, index_};
        // state.checks and state.service.checks run in parallel: entry i of one holds the indexes
        // of entry i of the other. The old service must therefore stay in place until this loop is
        // done.
        for (size_t i = 0; i < state.checks.size(); i++) {
            const ConsulCheck& old = state.service.checks[i];
            if (checkID(state.service, old) == checkID(service, check)) {
                indexes.create = state.checks[i].create;
                // For a check made at index 3 and registered again at 7, the same name, status and
                // output keep 3 and 3, while a new status gives create 3 and modify 7.
                bool same = old.name == check.name && old.status == check.status &&
                            old.output == check.output;
                indexes.modify = same ? state.checks[i].modify : index_;
            }
        }
        checks.push_back(indexes);
    }
    state.checks = std::move(checks);
    service_ids_[service.name].insert(service.id);
    state.service = std::move(service);
}

void ConsulSim::DeregisterService(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = services_.find(id);
    if (it == services_.end()) {
        return;
    }
    // The name index is cleaned first, because the name is read from the entry that is erased
    // below.
    auto& ids = service_ids_[it->second.service.name];
    ids.erase(id);
    if (ids.empty()) {
        service_ids_.erase(it->second.service.name);
    }
    services_.erase(it);
    bump();
}

void ConsulSim::SetCheckStatus(const std::string& service_id, const std::string& status) {
    std::lock_guard lock(mu_);
    auto it = services_.find(service_id);
    if (it == services_.end()) {
        return;
    }
    // Raises the index even if the checks already have this status, which wakes blocked queries. A
    // check's own modify index moves only with a real change.
    bump();
    auto& checks = it->second.service.checks;
    for (size_t i = 0; i < checks.size(); i++) {
        if (checks[i].status != status) {
            checks[i].status = status;
            it->second.checks[i].modify = index_;
        }
    }
}

void ConsulSim::SetNodeStatus(const std::string& name, const std::string& status) {
    std::lock_guard lock(mu_);
    // Comes before node(), so that a node created here carries the new index.
    bump();
    NodeState& state = node(name);
    if (state.status != status) {
        state.status = status;
        state.indexes.modify = index_;
    }
}

std::vector<ConsulService> ConsulSim::Services() const {
    std::lock_guard lock(mu_);
    std::vector<ConsulService> out;
    for (const auto& [id, state] : services_) {
        out.push_back(state.service);
    }
    return out;
}

uint64_t ConsulSim::Index() const {
    std::lock_guard lock(mu_);
    return index_;
}

// Accepts a lower value too. A query that waits for an index above 50 goes on waiting when this
// sets 3, since the notification only makes it compare again.
void ConsulSim::SetIndex(uint64_t index) {
    std::lock_guard lock(mu_);
    index_ = index;
    changed_.notify_all();
}

void ConsulSim::SetHealthDelay(Duration delay) {
    std::lock_guard lock(mu_);
    health_delay_ = delay;
}

std::vector<RecordedRequest> ConsulSim::Requests(size_t first) const {
    std::lock_guard lock(mu_);
    // Clamped, so a start beyond the end gives an empty list. A test can take RequestCount, act,
    // and then ask for what came after that count.
    return {requests_.begin() + static_cast<std::ptrdiff_t>(std::min(first, requests_.size())),
            requests_.end()};
}

size_t ConsulSim::RequestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

// Call with mu_ held, in the same locked stretch that builds the body. The client sends this index
// back to wait for newer state, so an index newer than the body would make it miss a change.
void ConsulSim::setIndexHeaders(Reply& reply) const {
    reply.headers.Set("X-Consul-Index", std::to_string(index_));
    reply.headers.Set("X-Consul-KnownLeader", "true");
    reply.headers.Set("X-Consul-LastContact", "0");
}

// Waits as a blocking query asks. False means that the reply already holds a 400 and the caller
// must stop; true means go on, whether the index moved or the time ran out. mu_ is free again on
// return, so callers lock anew and answer from the state they then find.
bool ConsulSim::block(const RecordedRequest& req, Reply& reply) {
    uint64_t min_index = 0;
    if (auto index = req.Query("index")) {
        // The whole text must be a number: 12x stops early and is refused, and so is an empty
        // value.
        auto [end, ec] = std::from_chars(index->data(), index->data() + index->size(), min_index);
        if (ec != std::errc() || end != index->data() + index->size()) {
            reply.Text(400, "Invalid index");
            return false;
        }
    }
    Duration wait = kDefaultWait;
    if (auto text = req.Query("wait")) {
        auto parsed = ParseDuration(*text);
        if (!parsed) {
            reply.Text(400, "Invalid wait time");
            return false;
        }
        wait = std::min<Duration>(*parsed, kMaxWait);
    }
    if (min_index == 0) {
        return true;
    }
    // Consul spreads waking clients with up to a sixteenth of the wait on top.
    thread_local std::mt19937_64 rng(std::random_device{}());
    // With the default wait of 5 minutes this adds less than 18.75 s. A wait below 16 ticks would
    // make the divisor 0, so it gets no jitter.
    Duration jitter{wait.count() >= 16 ? static_cast<Duration::rep>(rng() % (wait.count() / 16))
                                       : 0};
    auto until = std::chrono::steady_clock::now() + wait + jitter;
    std::unique_lock lock(mu_);
    // Strictly greater: a client that has seen index 7 sleeps while the index is 7 and wakes at 8.
    // If the index is already past, there is no wait.
    changed_.wait_until(lock, until, [&] { return closing_ || index_ > min_index; });
    return true;
}

void ConsulSim::handle(const RecordedRequest& req, Reply& reply) {
    {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        if (SteadyClock::now() < unreachable_until_) {
            reply.Text(500, "No cluster leader");
            return;
        }
    }
    if (!options_.token.empty()) {
        std::string token = req.headers.Get("X-Consul-Token");
        if (token.empty()) {
            token = req.Query("token").value_or("");
        }
        if (token.empty()) {
            reply.Text(403, "Permission denied");
            return;
        }
        if (token != options_.token) {
            reply.Text(403, "ACL not found");
            return;
        }
    }
    const auto& seg = req.segments;
    if (seg.size() >= 3 && seg[0] == "v1" && seg[1] == "session") {
        handleSession(req, reply);
        return;
    }
    if (seg.size() >= 3 && seg[0] == "v1" && seg[1] == "kv") {
        // The path arrives split into segments, so the key is put together again: v1, kv, a, b
        // gives a/b.
        std::string key;
        for (size_t i = 2; i < seg.size(); i++) {
            key += (i == 2 ? "" : "/") + seg[i];
        }
        handleKV(req, key, reply);
        return;
    }
    if (req.method != "GET") {
        reply.Text(405, "Method not allowed");
        return;
    }
    if (seg == std::vector<std::string>{"v1", "status", "leader"}) {
        reply.JSON(200, "127.0.0.1:8300");
        return;
    }
    if (seg == std::vector<std::string>{"v1", "catalog", "services"}) {
        if (!block(req, reply)) {
            return;
        }
        std::lock_guard lock(mu_);
        json out = {{"consul", json::array()}};
        for (const auto& [id, state] : services_) {
            const ConsulService& svc = state.service;
            // The first service of a name finds null here and starts an array; later ones merge
            // their tags into it. Tags a, b and then b, c give a, b, c.
            json& tags = out[svc.name];
            if (tags.is_null()) {
                tags = json::array();
            }
            for (const auto& tag : svc.tags) {
                if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
                    tags.push_back(tag);
                }
            }
        }
        setIndexHeaders(reply);
        reply.JSON(200, out);
        return;
    }
    if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "health" && seg[2] == "service") {
        {
            std::unique_lock lock(mu_);
            // Waiting on changed_ instead of sleeping frees mu_ for other requests and lets the
            // destructor end the delay. Other notifications fail the predicate and do not shorten
            // it.
            auto until = std::chrono::steady_clock::now() + health_delay_;
            changed_.wait_until(
                lock, until, [&] { return closing_ || std::chrono::steady_clock::now() >= until; });
        }
        answerHealth(req, seg[3], reply);
        return;
    }
    if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "health" && seg[2] == "state") {
        reply.Text(400, "Missing check state");
        return;
    }
    if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "health" && seg[2] == "state") {
        answerChecks(req, seg[3], reply);
        return;
    }
    reply.Text(404, "404 page not found");
}

// --- sessions and keys ---

namespace {

json sessionJSON(const ConsulSession& s, uint64_t index) {
    return {{"ID", s.id},
            {"Name", s.name},
            {"Node", "sim-node-1"},
            {"LockDelay", s.lock_delay.count()},
            {"Behavior", s.behavior},
            {"TTL", FormatDuration(s.ttl)},
            {"NodeChecks", json::array()},
            {"ServiceChecks", json::array()},
            {"Namespace", "default"},
            {"CreateIndex", index},
            {"ModifyIndex", index}};
}

}  // namespace

std::vector<ConsulSession> ConsulSim::Sessions() const {
    std::lock_guard lock(mu_);
    std::vector<ConsulSession> out;
    for (const auto& [id, state] : sessions_) {
        out.push_back(state.session);
    }
    return out;
}

// Gives the session's name, not its ID, so a test can recognise the client that holds the lock. A
// missing key and an unheld key both give an empty string.
std::string ConsulSim::KeyHolder(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second.session.empty()) {
        return "";
    }
    auto session = sessions_.find(it->second.session);
    return session == sessions_.end() ? "" : session->second.session.name;
}

// New requests get a 500 during this time, and blocked key reads are woken to fail too. Queries
// waiting in block() do not look at it and go on waiting. Sessions still expire meanwhile. A zero
// duration ends the outage.
void ConsulSim::SetUnreachable(Duration duration) {
    std::lock_guard lock(mu_);
    unreachable_until_ = SteadyClock::now() + duration;
    changed_.notify_all();
}

// Ends a session and frees its keys; the caller holds mu_. id is still compared after the map
// entry is erased, so it must not be a reference into sessions_.
void ConsulSim::invalidateLocked(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        return;
    }
    const ConsulSession session = it->second.session;
    sessions_.erase(it);
    const SteadyTime delay_until = SteadyClock::now() + session.lock_delay;
    for (auto key = keys_.begin(); key != keys_.end();) {
        if (key->second.session != id) {
            ++key;
            continue;
        }
        // Keeps the key from being acquired for a while, so that a former holder which has not
        // noticed the loss has time to stop. It is recorded even when the key itself is deleted.
        lock_delays_[key->first] = delay_until;
        kv_index_++;
        if (session.behavior == "delete") {
            key = keys_.erase(key);
            continue;
        }
        key->second.session.clear();
        key->second.modify_index = kv_index_;
        ++key;
    }
    changed_.notify_all();
}

void ConsulSim::expireLoop(const Context& ctx) {
    while (!ctx.WaitFor(std::chrono::milliseconds(20))) {
        std::lock_guard lock(mu_);
        const SteadyTime now = SteadyClock::now();
        // Collected first, because invalidateLocked erases from sessions_ and would break the loop
        // over it. With a look about every 20 ms, a session can outlive its TTL by roughly that
        // much.
        std::vector<std::string> expired;
        for (const auto& [id, state] : sessions_) {
            if (state.expires <= now) {
                expired.push_back(id);
            }
        }
        for (const auto& id : expired) {
            invalidateLocked(id);
        }
    }
}

void ConsulSim::handleSession(const RecordedRequest& req, Reply& reply) {
    const auto& seg = req.segments;
    if (req.method != "PUT") {
        reply.Text(405, "Method not allowed");
        return;
    }
    std::lock_guard lock(mu_);
    if (seg.size() == 3 && seg[2] == "create") {
        // Parsing without exceptions turns bad JSON into a discarded value, which is not an object
        // and so ends in the 400 below. An empty body counts as an empty object.
        json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            reply.Text(400, "Request decode failed: invalid JSON");
            return;
        }
        ConsulSession session{.id = NewUUID(),
                              .name = body.value("Name", ""),
                              .behavior = body.value("Behavior", "release"),
                              .lock_delay = std::chrono::seconds(15)};
        if (session.behavior != "release" && session.behavior != "delete") {
            reply.Text(400, "Invalid Behavior setting '" + session.behavior + "'");
            return;
        }
        if (auto ttl = body.find("TTL"); ttl != body.end() && ttl->is_string()) {
            auto parsed = ParseDuration(ttl->get<std::string>());
            if (!parsed) {
                reply.Text(400, "Request decode failed: invalid TTL");
                return;
            }
            session.ttl = *parsed;
        }
        // Zero stands for no TTL and skips the range check; otherwise both ends of the range are
        // allowed.
        if (session.ttl != Duration::zero() &&
            (session.ttl < options_.min_session_ttl || session.ttl > std::chrono::hours(24))) {
            reply.Text(400, "Invalid Session TTL '" + std::to_string(session.ttl.count()) +
                                "', must be between [" + FormatDuration(options_.min_session_ttl) +
                                "=24h0m0s]");
            return;
        }
        if (auto delay = body.find("LockDelay"); delay != body.end() && delay->is_string()) {
            auto parsed = ParseDuration(delay->get<std::string>());
            if (!parsed) {
                reply.Text(400, "Request decode failed: invalid LockDelay");
                return;
            }
            session.lock_delay = *parsed;
        }
        kv_index_++;
        // A session without a TTL lives until destroyed.
        const SteadyTime expires =
            session.ttl == Duration::zero() ? SteadyTime::max() : SteadyClock::now() + session.ttl;
        sessions_[session.id] = {session, expires, kv_index_};
        reply.JSON(200, {{"ID", session.id}});
        return;
    }
    if (seg.size() != 4 || (seg[2] != "renew" && seg[2] != "destroy")) {
        reply.Text(404, "404 page not found");
        return;
    }
    const std::string& id = seg[3];
    if (seg[2] == "destroy") {
        invalidateLocked(id);
        reply.JSON(200, true);
        return;
    }
    // Renewal needs the session to be in the map still, so the 404 tells a client that its
    // session, and with it its locks, are gone.
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        reply.Text(404, "Session id '" + id + "' not found");
        return;
    }
    if (it->second.session.ttl != Duration::zero()) {
        it->second.expires = SteadyClock::now() + it->second.session.ttl;
    }
    reply.JSON(200, json::array({sessionJSON(it->second.session, it->second.create_index)}));
}

// A missing key reports the store's current index, so a client can wait for its creation. A reader
// also notices a deletion: having seen 9, it wakes when the delete moves the counter to 10. The
// caller holds mu_.
uint64_t ConsulSim::keyIndexLocked(const std::string& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? kv_index_ : it->second.modify_index;
}

void ConsulSim::handleKV(const RecordedRequest& req, const std::string& key, Reply& reply) {
    if (req.method == "GET") {
        uint64_t min_index = 0;
        if (auto index = req.Query("index")) {
            auto [end, ec] =
                std::from_chars(index->data(), index->data() + index->size(), min_index);
            if (ec != std::errc() || end != index->data() + index->size()) {
                reply.Text(400, "Invalid index");
                return;
            }
        }
        Duration wait = kDefaultWait;
        if (auto text = req.Query("wait")) {
            auto parsed = ParseDuration(*text);
            if (!parsed) {
                reply.Text(400, "Invalid wait time");
                return;
            }
            wait = std::min<Duration>(*parsed, kMaxWait);
        }
        std::unique_lock lock(mu_);
        // Key reads compare the key's own modify index and not index_, so block() cannot serve
        // them. Writes to other keys leave the reader of an existing key waiting.
        if (min_index != 0) {
            changed_.wait_until(lock, SteadyClock::now() + wait, [&] {
                return closing_ || keyIndexLocked(key) > min_index ||
                       SteadyClock::now() < unreachable_until_;
            });
        }
        if (SteadyClock::now() < unreachable_until_) {
            reply.Text(500, "No cluster leader");
            return;
        }
        reply.headers.Set("X-Consul-Index", std::to_string(keyIndexLocked(key)));
        reply.headers.Set("X-Consul-KnownLeader", "true");
        reply.headers.Set("X-Consul-LastContact", "0");
        auto it = keys_.find(key);
        if (it == keys_.end()) {
            reply.status = 404;
            return;
        }
        const Key& k = it->second;
        json pair = {{"LockIndex", k.lock_index},
                     {"Key", key},
                     {"Flags", k.flags},
                     {"Value", k.value.empty() ? json(nullptr) : json(Base64Encode(k.value))},
                     {"CreateIndex", k.create_index},
                     {"ModifyIndex", k.modify_index}};
        if (!k.session.empty()) {
            pair["Session"] = k.session;
        }
        reply.JSON(200, json::array({pair}));
        return;
    }
    if (req.method != "PUT") {
        reply.Text(405, "Method not allowed");
        return;
    }
    std::lock_guard lock(mu_);
    auto acquire = req.Query("acquire");
    auto release = req.Query("release");
    const std::string session = acquire ? *acquire : release ? *release : "";
    if ((acquire || release) && !sessions_.contains(session)) {
        reply.Text(500, "invalid session \"" + session + "\"");
        return;
    }
    auto it = keys_.find(key);
    if (release) {
        if (it == keys_.end() || it->second.session != session) {
            reply.JSON(200, false);
            return;
        }
        // The value stays, and no lock delay begins: that is for sessions that ended, not for a
        // voluntary release.
        it->second.session.clear();
        it->second.modify_index = ++kv_index_;
        changed_.notify_all();
        reply.JSON(200, true);
        return;
    }
    if (acquire) {
        if (it != keys_.end() && !it->second.session.empty() && it->second.session != session) {
            reply.JSON(200, false);
            return;
        }
        // The holder may acquire again to change the value. This passes over the lock delay and
        // does not raise the lock index.
        bool held = it != keys_.end() && it->second.session == session;
        if (auto delay = lock_delays_.find(key);
            !held && delay != lock_delays_.end() && SteadyClock::now() < delay->second) {
            reply.JSON(200, false);
            return;
        }
        if (it == keys_.end()) {
            // kv_index_ + 1 is what the increment below will give: with the counter at 7, a new
            // key gets create and modify index 8.
            it = keys_.emplace(key, Key{.create_index = kv_index_ + 1}).first;
        }
        if (!held) {
            // Goes up when the key passes from unheld to held, so a client can tell a new tenure
            // from a rewrite by the same holder.
            it->second.lock_index++;
            it->second.session = session;
        }
    } else if (it == keys_.end()) {
        it = keys_.emplace(key, Key{.create_index = kv_index_ + 1}).first;
    }
    // A write without acquire gets here even when a session holds the key, and leaves that holder
    // in place.
    it->second.value = req.body;
    it->second.modify_index = ++kv_index_;
    changed_.notify_all();
    reply.JSON(200, true);
}

void ConsulSim::answerChecks(const RecordedRequest& req, const std::string& state, Reply& reply) {
    std::optional<Filter> filter;
    // Parsed before blocking, so a bad filter fails at once and not after the wait.
    if (auto text = req.Query("filter"); text && !text->empty()) {
        auto parsed = ParseFilter(*text);
        if (!parsed) {
            reply.Text(
                400, Wrap("Failed to create boolean expression evaluator", parsed.error()).Text());
            return;
        }
        filter = std::move(*parsed);
    }
    if (!block(req, reply)) {
        return;
    }
    std::lock_guard lock(mu_);
    // Consul keeps checks by node and check ID, and lists them in that order.
    std::vector<std::pair<std::pair<std::string, std::string>, json>> checks;
    auto add = [&](json check) {
        if ((state == "any" || check["Status"] == state) && (!filter || filter->Matches(check))) {
            checks.emplace_back(
                std::pair(check["Node"].get<std::string>(), check["CheckID"].get<std::string>()),
                std::move(check));
        }
    };
    for (const auto& [name, n] : nodes_) {
        add(nodeCheckJSON(name, n.status, n.indexes.create, n.indexes.modify));
    }
    for (const auto& [id, svc] : services_) {
        for (size_t i = 0; i < svc.checks.size(); i++) {
            add(checkJSON(svc.service, svc.service.checks[i], svc.checks[i].create,
                          svc.checks[i].modify));
        }
    }
    // Node checks were added first and service checks after them, so the order by node and check
    // ID has to be made here.
    std::sort(checks.begin(), checks.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::array();
    for (auto& [key, check] : checks) {
        out.push_back(std::move(check));
    }
    setIndexHeaders(reply);
    reply.JSON(200, out);
}

void ConsulSim::answerHealth(const RecordedRequest& req, const std::string& service, Reply& reply) {
    bool passing_only = false;
    if (auto passing = req.Query("passing")) {
        auto parsed = parseBool(*passing);
        if (!parsed) {
            reply.Text(400, "Invalid value for ?passing");
            return;
        }
        passing_only = *parsed;
    }
    std::optional<std::string> tag = req.Query("tag");
    if (!block(req, reply)) {
        return;
    }
    std::lock_guard lock(mu_);
    json entries = json::array();
    static const std::set<std::string> kNone;
    auto named = service_ids_.find(service);
    for (const auto& id : named == service_ids_.end() ? kNone : named->second) {
        // at() throws if the name index and services_ disagree. RegisterService and
        // DeregisterService change both under one lock to keep them in step.
        const ServiceState& state = services_.at(id);
        const ConsulService& svc = state.service;
        if (tag && std::find(svc.tags.begin(), svc.tags.end(), *tag) == svc.tags.end()) {
            continue;
        }
        const NodeState& n = node(svc.node);
        json checks =
            json::array({nodeCheckJSON(svc.node, n.status, n.indexes.create, n.indexes.modify)});
        // With passing requested, the node check and each service check have to pass; a single
        // warning leaves the service out. A service without checks depends on its node alone.
        bool all_passing = n.status == "passing";
        for (size_t i = 0; i < svc.checks.size(); i++) {
            checks.push_back(
                checkJSON(svc, svc.checks[i], state.checks[i].create, state.checks[i].modify));
            all_passing = all_passing && svc.checks[i].status == "passing";
        }
        if (passing_only && !all_passing) {
            continue;
        }
        entries.push_back(
            {{"Node",
              {{"ID", n.id},
               {"Node", svc.node},
               {"Address", svc.node_address},
               {"Datacenter", options_.datacenter},
               {"TaggedAddresses", {{"lan", svc.node_address}, {"wan", svc.node_address}}},
               {"Meta", {{"consul-network-segment", ""}}},
               {"CreateIndex", 5},
               {"ModifyIndex", 5}}},
             {"Service",
              {{"ID", svc.id},
               {"Service", svc.name},
               {"Tags", svc.tags},
               {"Address", svc.address},
               {"Meta", svc.meta.empty() ? json(nullptr) : json(svc.meta)},
               {"Port", svc.port},
               {"Weights", {{"Passing", 1}, {"Warning", 1}}},
               {"EnableTagOverride", false},
               {"Namespace", "default"},
               {"CreateIndex", state.indexes.create},
               {"ModifyIndex", state.indexes.modify}}},
             {"Checks", checks}});
    }
    setIndexHeaders(reply);
    reply.JSON(200, entries);
}

}  // namespace trevask::sim
