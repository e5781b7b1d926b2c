/*
 * Keeps named metrics in a Registry and renders them as Prometheus text. A New... method builds a
 * metric and shares its ownership with a Family in the registry, so callers update the object that
 * Gather later reads through Family::Write. Process figures are instead sampled by callbacks that
 * run during Gather. ServiceMetrics bundles one service's HTTP metrics: its middleware times
 * requests and bounds the label values a client can create, while InstrumentServer feeds the
 * connection figures. MetricsEndpoint wraps all this for a setup in which metrics may be switched
 * off. Names and labels are checked at registration, where a bad or repeated one throws
 * std::logic_error.
 */
#include "common/telemetry/metrics.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <variant>

namespace trevask::telemetry {
namespace {

// Accepts ASCII letters and underscores anywhere and digits from the second character on, so "p99"
// passes while "9p" and the empty name fail. Colons are for metric names only; checkLabels passes
// false for them.
bool validName(std::string_view name, bool allow_colon) {
    if (name.empty()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); i++) {
        char ch = name[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
                  (allow_colon && ch == ':') || (i > 0 && ch >= '0' && ch <= '9');
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Joins the parts that are not empty with '_', so a metric that sets only Name, as the process
// metrics do, keeps it without a leading underscore: "", "", "up" gives "up" and "a", "", "b"
// gives "a_b".
std::string fullName(const Opts& opts) {
    std::string name;
    for (const std::string* part : {&opts.Namespace, &opts.Subsystem, &opts.Name}) {
        if (part->empty()) {
            continue;
        }
        if (!name.empty()) {
            name += '_';
        }
        name += *part;
    }
    return name;
}

// Throws std::logic_error on the first bad label name. Prometheus reserves names starting with
// "__" for itself, and "le" is refused for histograms because appendHistogram adds a label of that
// name to each bucket line.
void checkLabels(const std::string& metric, const std::vector<std::string>& labels,
                 bool histogram) {
    for (const std::string& label : labels) {
        if (!validName(label, false) || label.starts_with("__") || (histogram && label == "le")) {
            throw std::logic_error(
                fmt::format("metric {}: invalid label name \"{}\"", metric, label));
        }
    }
}

// Sample values as Prometheus writes them: shortest round-trip text, +Inf, -Inf, NaN.
void appendValue(std::string& out, double v) {
    // NaN and the infinities are handled first because fmt would write them as "nan" and "inf",
    // not in the spelling of the exposition format.
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

// Escapes for the text format, where a raw newline would end the line early. Label values stand in
// double quotes and need quotes set; HELP text is not quoted, so there a '"' stays as it is.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
    for (char ch : text) {
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '"':
                out += quotes ? "\\\"" : "\"";
                break;
            default:
                out += ch;
        }
    }
}

// name{a="x",b="y",extra} value
void appendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra_name,
                  std::string_view extra_value, double v) {
    out += name;
    // The braces are left out altogether when there is neither a label nor an extra one.
    if (!names.empty() || !extra_name.empty()) {
        out += '{';
        bool first = true;
        auto label = [&](std::string_view n, std::string_view value) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += n;
            out += "=\"";
            appendEscaped(out, value, true);
            out += '"';
        };
        // Names and values are matched by position, so values must hold at least as many entries
        // as names.
        for (size_t i = 0; i < names.size(); i++) {
            label(names[i], values[i]);
        }
        if (!extra_name.empty()) {
            label(extra_name, extra_value);
        }
        out += '}';
    }
    out += ' ';
    appendValue(out, v);
    out += '\n';
}

// Writes one series of a histogram: a cumulative line for each bound, the "+Inf" bucket, then the
// sum and the count. A single snapshot feeds them all, so observations arriving meanwhile cannot
// make the "+Inf" bucket and the count disagree.
void appendHistogram(std::string& out, const std::string& name,
                     const std::vector<std::string>& names, const std::vector<std::string>& values,
                     const Histogram& h) {
    Histogram::Snapshot snap = h.Snap();
    const std::string bucket = name + "_bucket";
    for (size_t i = 0; i < h.Bounds().size(); i++) {
        std::string le;
        appendValue(le, h.Bounds()[i]);
        appendSample(out, bucket, names, values, "le", le, static_cast<double>(snap.cumulative[i]));
    }
    appendSample(out, bucket, names, values, "le", "+Inf", static_cast<double>(snap.Count()));
    appendSample(out, name + "_sum", names, values, {}, {}, snap.sum);
    appendSample(out, name + "_count", names, values, {}, {}, static_cast<double>(snap.Count()));
}

}  // namespace

// --- Histogram ---

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
    // There is one counter more than there are bounds; the last takes values above the highest
    // bound. The array is sized from the member bounds_, not from the moved-out parameter, so
    // bounds_ has to be declared before counts_.
    for (size_t i = 0; i <= bounds_.size(); i++) {
        counts_[i].store(0, std::memory_order_relaxed);
    }
}

void Histogram::Observe(double v) {
    // Upper bounds are inclusive: v lands in the first bucket whose bound is >= v.
    size_t i =
        static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    // With bounds 0.1, 0.5 and 1, a value of 0.5 gives index 1 and a value of 2 gives index 3, the
    // extra counter. The search needs the bounds in ascending order. Count and sum are two
    // separate atomic steps, so a snapshot taken between them has the observation in its count but
    // not yet in its sum.
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals: counts of 2, 1, 0 and 4 become 2, 3, 3 and
// 7, the last being the number of all observations. It takes no lock, yet the totals can never
// decrease from one bucket to the next, since each adds an unsigned count to the one before.
Histogram::Snapshot Histogram::Snap() const {
    Snapshot snap;
    uint64_t running = 0;
    for (size_t i = 0; i <= bounds_.size(); i++) {
        running += counts_[i].load(std::memory_order_relaxed);
        snap.cumulative.push_back(running);
    }
    snap.sum = sum_.load(std::memory_order_relaxed);
    return snap;
}

// --- Registry ---

struct Registry::Family {
    std::string name;
    std::string help;
    // Shared with whoever registered the metric, so it can still be read here after the caller has
    // dropped its pointer, and the other way round.
    std::variant<std::shared_ptr<Counter>, std::shared_ptr<CounterVec>, std::shared_ptr<Gauge>,
                 std::shared_ptr<GaugeVec>, std::shared_ptr<Histogram>,
                 std::shared_ptr<HistogramVec>, std::shared_ptr<SampledValue>>
        metric;

    // Appends the HELP and TYPE lines followed by the samples. The samples are collected in body
    // first, because the type is found in the same visit but has to be written before them.
    void Write(std::string& out) const {
        std::string_view type;
        std::string body;
        static const std::vector<std::string> kNone;
        std::visit(
            [&](const auto& m) {
                using M = typename std::decay_t<decltype(m)>::element_type;
                if constexpr (std::is_same_v<M, Counter> || std::is_same_v<M, Gauge>) {
                    type = std::is_same_v<M, Counter> ? "counter" : "gauge";
                    appendSample(body, name, kNone, kNone, {}, {}, m->Value());
                } else if constexpr (std::is_same_v<M, SampledValue>) {
                    type = m->counter ? "counter" : "gauge";
                    // The callback runs here, while Gather holds the registry's lock; it must not
                    // register a metric in the same registry, as add would wait for that lock.
                    appendSample(body, name, kNone, kNone, {}, {}, m->read());
                } else if constexpr (std::is_same_v<M, Histogram>) {
                    type = "histogram";
                    appendHistogram(body, name, kNone, kNone, *m);
                } else {
                    using Child = typename M::MetricType;
                    type = std::is_same_v<Child, Counter> ? "counter"
                           : std::is_same_v<Child, Gauge> ? "gauge"
                                                          : "histogram";
                    // Each child is one combination of label values and becomes one sample line,
                    // or a full set of bucket, sum and count lines for a histogram.
                    m->ForEach([&](const std::vector<std::string>& values, const Child& child) {
                        if constexpr (std::is_same_v<Child, Histogram>) {
                            appendHistogram(body, name, m->LabelNames(), values, child);
                        } else {
                            appendSample(body, name, m->LabelNames(), values, {}, {},
                                         child.Value());
                        }
                    });
                }
            },
            metric);
        // A vector without series still declares itself, so that its name can be relied on
        // before its first event.
        out += "# HELP ";
        out += name;
        out += ' ';
        appendEscaped(out, help, false);
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
        out += body;
    }
};

Registry::Registry() = default;
Registry::~Registry() = default;

// All New... methods end here. The name is checked before the lock is taken, and a name already
// present throws instead of replacing the earlier family, whose holders would otherwise go on
// updating a metric that is no longer written.
void Registry::add(std::shared_ptr<Family> family) {
    if (!validName(family->name, true)) {
        throw std::logic_error(fmt::format("invalid metric name \"{}\"", family->name));
    }
    std::unique_lock lock(mu_);
    if (families_.contains(family->name)) {
        throw std::logic_error(
            fmt::format("duplicate metrics collector registration attempted: {}", family->name));
    }
    // Reading the name beside std::move is in order: the move is only a cast at this point, and
    // the pointer is taken over inside emplace, after the key has been copied.
    families_.emplace(family->name, std::move(family));
}

std::shared_ptr<Counter> Registry::NewCounter(const Opts& opts) {
    auto m = std::make_shared<Counter>();
    add(std::make_shared<Family>(Family{fullName(opts), opts.Help, m}));
    return m;
}

std::shared_ptr<CounterVec> Registry::NewCounterVec(const Opts& opts,
                                                    std::vector<std::string> labels) {
    // Checked before the labels are moved into the vector and before anything reaches the
    // registry, so a bad label leaves no half-made family behind.
    checkLabels(fullName(opts), labels, false);
    auto m =
        std::make_shared<CounterVec>(std::move(labels), [] { return std::make_unique<Counter>(); });
    add(std::make_shared<Family>(Family{fullName(opts), opts.Help, m}));
    return m;
}

std::shared_ptr<Gauge> Registry::NewGauge(const Opts& opts) {
    auto m = std::make_shared<Gauge>();
    add(std::make_shared<Family>(Family{fullName(opts), opts.Help, m}));
    return m;
}

std::shared_ptr<GaugeVec> Registry::NewGaugeVec(const Opts& opts, std::vector<std::string> labels) {
    checkLabels(fullName(opts), labels, false);
    auto m =
        std::make_shared<GaugeVec>(std::move(labels), [] { return std::make_unique<Gauge>(); });
    add(std::make_shared<Family>(Family{fullName(opts), opts.Help, m}));
    return m;
}

std::shared_ptr<Histogram> Registry::NewHistogram(const Opts& opts, std::vector<double> buckets) {
    auto m = std::make_shared<Histogram>(std::move(buckets));
    add(std::make_shared<Family>(Family{fullName(opts), opts.Help, m}));
    return m;
}

std::shared_ptr<HistogramVec> Registry::NewHistogramVec(const Opts& opts,
                                                        std::vector<double> buckets,
                                                        std::vector<std::string> labels) {
    checkLabels(fullName(opts), labels, true);
    // The factory owns a copy of the buckets because it is kept beyond this call; each child
    // histogram then gets its own copy from it.
    auto m = std::make_shared<HistogramVec>(
        std::move(labels), [buckets] { return std::make_unique<Histogram>(buckets); });
    add(std::make_shared<Family>(Family{fullName(opts), opts.Help, m}));
    return m;
}

// Returns no handle: the value is not stored anywhere but asked for through the callback at each
// Gather.
void Registry::NewSampled(const Opts& opts, SampledValue value) {
    add(std::make_shared<Family>(
        Family{fullName(opts), opts.Help, std::make_shared<SampledValue>(std::move(value))}));
}

std::string Registry::Gather() const {
    std::string out;
    // A shared lock lets several scrapes run side by side while add, which needs the lock
    // exclusively, waits. Observing a histogram does not involve this lock, so a scrape does not
    // hold up its updates.
    std::shared_lock lock(mu_);
    for (const auto& [name, family] : families_) {
        family->Write(out);
    }
    return out;
}

Registry& DefaultRegistry() {
    static Registry* registry = new Registry();  // never destroyed: used until the process ends
    return *registry;
}

// --- the process ---

namespace {

// The fields of /proc/self/stat after the command name, which may hold spaces: field 3 (state)
// is the first.
std::vector<std::string> selfStat() {
    // An unreadable file leaves the text empty, which ends in an empty list below.
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is the one to look for, since the command name may itself contain some: "7 (a)
    // b) S 1" yields "S", "1".
    const size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) {
        return {};
    }
    std::vector<std::string> fields;
    std::istringstream rest(text.substr(end_of_name + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(std::move(field));
    }
    return fields;
}

// Field n of /proc/self/stat (1-based, as proc(5) counts), or 0.
double statField(size_t n) {
    // The file is read afresh for each call. Field 3 is at index 0, so field 24 is at index 21;
    // testing n >= 3 first keeps the unsigned subtraction from wrapping round.
    auto fields = selfStat();
    return n >= 3 && n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0;
}

// Seconds since the Unix epoch at which the system booted, from the "btime" line; the 6 skips the
// key and its space. Gives 0 when the line cannot be found.
double bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("btime ")) {
            return std::strtod(line.c_str() + 6, nullptr);
        }
    }
    return 0;
}

}  // namespace

// Field numbers follow proc(5): 14 and 15 are user and system time in clock ticks, 22 is the start
// time in ticks after boot, 23 the virtual size in bytes and 24 the resident size in pages.
// Calling this twice for one registry throws, as the names are then taken.
void RegisterProcessMetrics(Registry& registry) {
    // Static, so that the callbacks below can use both values without capturing them, long after
    // this function has returned.
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    static const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
    registry.NewSampled(
        {.Name = "process_resident_memory_bytes", .Help = "Resident memory size in bytes."},
        {.read = [] { return statField(24) * page_size; }});
    registry.NewSampled(
        {.Name = "process_virtual_memory_bytes", .Help = "Virtual memory size in bytes."},
        {.read = [] { return statField(23); }});
    registry.NewSampled(
        {.Name = "process_open_fds", .Help = "Number of open file descriptors."}, {.read = [] {
            std::error_code ec;
            // The overload with an error code turns a directory that cannot be opened into a
            // reading of 0 instead of an exception in the middle of a scrape.
            auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
            return ec ? 0.0
                      : static_cast<double>(
                            std::distance(it, std::filesystem::directory_iterator()));
        }});
    // With 100 ticks a second, 300 user and 100 system ticks make 4 seconds. The counter flag
    // makes Family::Write declare the type as counter.
    registry.NewSampled(
        {.Name = "process_cpu_seconds_total",
         .Help = "Total user and system CPU time spent in seconds."},
        {.read = [] { return (statField(14) + statField(15)) / ticks; }, .counter = true});
    // Worked out once at registration, since it does not change: a boot time of 1000 and a start
    // 500 ticks later, at 100 ticks a second, give 1005.
    const double started = bootTimeSeconds() + statField(22) / ticks;
    registry.NewSampled({.Name = "process_start_time_seconds",
                         .Help = "Start time of the process since unix epoch in seconds."},
                        {.read = [started] { return started; }});
}

// --- ServiceMetrics ---

// The paths of unmatched requests that have a label of their own: the first 100 distinct ones.
// A flood of made-up paths then shares one label instead of growing the page without end.
class ServiceMetrics::UnmatchedPaths {
 public:
    static constexpr size_t kMaxLabels = 100;

    // path itself when it has, or may still get, a label of its own; "/*unmatched" otherwise.
    std::string_view Label(std::string_view path) {
        // One lock covers both lookup and insertion, so concurrent requests cannot push the set
        // past its limit. The view returned refers to the caller's text, not to the copy in the
        // set, and lasts only as long as that text.
        std::lock_guard lock(mu_);
        if (paths_.contains(path)) {
            return path;
        }
        if (paths_.size() < kMaxLabels) {
            paths_.emplace(path);
            return path;
        }
        // Paths are never removed, so the first 100 keep their labels for the life of this object,
        // and the 101st distinct path and later newcomers end up here.
        return "/*unmatched";
    }

 private:
    std::mutex mu_;
    std::set<std::string, std::less<>> paths_;  // Guarded by mu_.
};

// Keeps the method label to ten possible values, whatever a client sends. The comparison is
// case-sensitive, so "get" counts as "OTHER".
std::string_view MethodLabel(std::string_view method) {
    for (std::string_view known :
         {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"}) {
        if (method == known) {
            return method;
        }
    }
    return "OTHER";
}

// Registers the service's metrics under its name as subsystem, so a second call with the same name
// and registry throws. Only the address of clock is kept: it must outlive the result and the
// middleware copies made from it.
ServiceMetrics NewServiceMetrics(std::string_view service_name, logger::Logger logger,
                                 Registry& registry, const Clock& clock) {
    ServiceMetrics m;
    m.namespace_ = std::string(kMetricsNamespace);
    m.subsystem_ = std::string(service_name);
    m.logger_ = std::move(logger);
    m.clock_ = &clock;
    m.logger_.Info("Initializing service metrics",
                   {{"namespace", m.namespace_}, {"subsystem", m.subsystem_}});
    auto opts = [&](std::string name, std::string help) {
        return Opts{m.namespace_, m.subsystem_, std::move(name), std::move(help)};
    };
    m.RequestsTotal = registry.NewCounterVec(
        opts("http_requests_total", "Total number of HTTP requests received"),
        {"method", "path", "status"});
    m.RequestDuration = registry.NewHistogramVec(
        opts("http_request_duration_seconds", "HTTP request duration in seconds"),
        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}, {"method", "path"});
    m.RequestsActive =
        registry.NewGauge(opts("http_requests_active", "Number of active HTTP requests"));
    m.ErrorsTotal = registry.NewCounterVec(opts("errors_total", "Total number of errors by type"),
                                           {"type", "method", "path"});
    m.ConnectionsActive =
        registry.NewGauge(opts("http_connections_active", "Number of open HTTP connections"));
    m.ConnectionsRefused = registry.NewCounter(
        opts("http_connections_refused_total",
             "HTTP connections closed at once because the connection limit was reached"));
    // Held by shared_ptr so that copies of the ServiceMetrics, such as the one inside each
    // middleware handler, draw on one common limit of paths.
    m.unmatched_ = std::make_shared<ServiceMetrics::UnmatchedPaths>();
    return m;
}

void ServiceMetrics::RecordError(std::string_view error_type, std::string_view operation) const {
    // Values go by position as type, method and path: errors outside HTTP requests carry
    // "internal" as their method and the operation as their path.
    ErrorsTotal->WithLabelValues({error_type, "internal", operation}).Inc();
}

// The handler holds its own copy of this object, so it may outlive the original; the metrics
// behind the copied pointers are the same.
http::Handler ServiceMetrics::HTTPMiddleware() const {
    return [m = *this](http::RequestContext& c) {
        // The matched route pattern is preferred over the actual path, so that requests differing
        // only in their parameters share one series. An empty FullPath marks a request that
        // matched no route.
        const std::string& route = c.FullPath().empty() ? c.Path() : c.FullPath();
        if (route == "/health" || route == "/metrics") {
            c.Next();
            return;
        }
        Time start = m.clock_->Now();
        // Balanced by the Dec in finish, which has to run exactly once on either way out of the
        // chain.
        m.RequestsActive->Inc();
        // Holds the handler's m, the request context and the text behind route by reference; all
        // three must still exist when the copy given to AfterChain runs.
        auto finish = [&m, &c, &route, start](size_t attached_errors) {
            // Clamped at zero in case the clock was set back during the request, as a negative
            // duration would lower the histogram's sum.
            Duration elapsed = std::max(m.clock_->Now().Sub(start), Duration::zero());
            m.RequestsActive->Dec();
            std::string_view path = route;
            // Tested before the unmatched paths, so that overlong ones do not use up places in
            // that set. A route of exactly 100 characters keeps its own label.
            if (route.size() > 100) {
                path = "/long-path";
            } else if (c.FullPath().empty() && m.unmatched_ != nullptr) {
                path = m.unmatched_->Label(route);
            }
            const std::string_view method = MethodLabel(c.Method());
            const std::string status = std::to_string(c.StatusCode());
            m.RequestsTotal->WithLabelValues({method, path, status}).Inc();
            m.RequestDuration->WithLabelValues({method, path})
                .Observe(std::chrono::duration<double>(elapsed).count());
            // Errors carry no numeric kind of their own: each counts as kind 1.
            for (size_t i = 0; i < attached_errors; i++) {
                m.ErrorsTotal->WithLabelValues({"1", method, path}).Inc();
            }
            if (elapsed > std::chrono::seconds(1)) {
                m.logger_.Debug("Slow request detected", {{"method", method},
                                                          {"path", path},
                                                          {"duration", elapsed},
                                                          {"status", c.StatusCode()}});
            }
        };
        try {
            c.Next();
        } catch (...) {
            // Count the crashed request once an outer stage has answered it, with the errors
            // attached inside this stage only.
            size_t attached = c.Errors().size();
            // Until this callback runs, the request still counts as active. The exception is
            // passed on unchanged, since answering it is left to an outer stage.
            c.AfterChain([finish, attached] { finish(attached); });
            throw;
        }
        finish(c.Errors().size());
    };
}

// --- the metrics route ---

http::Handler MetricsHandler(const Registry& registry) {
    // Keeps a reference only, so the registry must outlive the handler. The page is built anew for
    // each request.
    return [&registry](http::RequestContext& c) {
        c.Data(200, kExpositionContentType, registry.Gather());
    };
}

void SetupMetricsEndpoint(http::Router& router, std::string_view path, const logger::Logger& logger,
                          const Registry& registry) {
    std::string route = path.empty() ? "/metrics" : std::string(path);
    logger.Info("Setting up metrics endpoint", {{"path", route}});
    router.GET(route, MetricsHandler(registry), http::Dispatch::kWorker);
}

void ServiceMetrics::InstrumentServer(http::ServerSettings& settings) const {
    // The callbacks capture the metric pointers, not this object, so the settings may be used
    // after it is gone.
    settings.connections_changed = [active = ConnectionsActive](int delta) { active->Add(delta); };
    settings.connection_refused = [refused = ConnectionsRefused] { refused->Inc(); };
}

http::Handler PassThroughMiddleware() {
    return [](http::RequestContext& c) { c.Next(); };
}

// A null metrics pointer means metrics are off: the middleware then just passes requests on, and
// the other two methods do nothing.
MetricsEndpoint::MetricsEndpoint(std::shared_ptr<const ServiceMetrics> metrics, std::string path,
                                 logger::Logger logger, const Registry& registry)
    : metrics_(std::move(metrics)),
      path_(std::move(path)),
      logger_(std::move(logger)),
      registry_(registry) {}

http::Handler MetricsEndpoint::HTTPMiddleware() const {
    return metrics_ ? metrics_->HTTPMiddleware() : PassThroughMiddleware();
}

void MetricsEndpoint::SetupMetricsEndpoint(http::Router& router) const {
    if (metrics_) {
        // The qualification is needed because the member function of the same name hides the free
        // one.
        telemetry::SetupMetricsEndpoint(router, path_, logger_, registry_);
    }
}

void MetricsEndpoint::InstrumentServer(http::ServerSettings& settings) const {
    if (metrics_) {
        metrics_->InstrumentServer(settings);
    }
}

}  // namespace trevask::telemetry
