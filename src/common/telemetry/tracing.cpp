/*
 * Carries a span from its start to an exporter. Tracer::Start gives it an identity, under the
 * parent found in the context or as a new root, and the span gathers attributes and a status until
 * End moves its data to the TracerProvider. The provider passes the data to its processors: the
 * simple one exports in the thread that ended the span, the batch one queues it for a worker
 * thread. Shutdown takes the same path, and a processor stops its exporter only after its last
 * export. Spans share ownership of their provider, so it lives as long as they do.
 */
#include "common/telemetry/tracing.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/core/encoding.hpp"
#include "common/core/strings.hpp"
#include "common/core/tasks.hpp"

namespace trevask::telemetry {
namespace {

// Holds the span object, while kSpanContextKey holds just its identity; ContextWithSpan sets both.
const ContextKey<std::shared_ptr<Span>> kSpanKey("telemetry.span");

std::mutex global_mu;
std::shared_ptr<TracerProvider> global_provider;  // Guarded by global_mu.

// Draws again when all bytes are zero, because an all-zero parent_span_id marks a root span and a
// zero identifier is not valid in W3C trace context.
template <size_t N>
std::array<uint8_t, N> randomID() {
    std::array<uint8_t, N> id{};
    do {
        RandomBytes(id);
    } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
    return id;
}

// Span text comes from requests (paths, user agents) and goes where only UTF-8 is allowed: a
// collector refuses a whole batch over one bad string. Each text is made valid and bounded.
constexpr size_t kMaxSpanTextBytes = 4096;

// The limit counts bytes, not characters: valid text of 4096 bytes stays as it is, 4097 bytes are
// cut.
void boundText(std::string& text) {
    if (text.size() > kMaxSpanTextBytes || !IsValidUTF8(text)) {
        text = TruncateUTF8(text, kMaxSpanTextBytes);
    }
}

// Booleans and numbers pass through unchanged; in a list each item gets the full limit of its own.
void boundAttribute(std::string& key, AttributeValue& value) {
    boundText(key);
    if (auto* text = std::get_if<std::string>(&value)) {
        boundText(*text);
    } else if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
        for (std::string& item : *list) {
            boundText(item);
        }
    }
}

void boundAttributes(Attributes& attributes) {
    for (auto& [key, value] : attributes) {
        boundAttribute(key, value);
    }
}

// Takes and returns by value so that the TracerProvider constructor can bound its const resource_
// in the initializer list.
Attributes boundedAttributes(Attributes attributes) {
    boundAttributes(attributes);
    return attributes;
}

class SimpleSpanProcessor final : public SpanProcessor {
 public:
    explicit SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter)
        : exporter_(std::move(exporter)) {}

    // The lock is held during the export, so exports run one at a time and a thread ending a span
    // waits for those before it.
    void OnEnd(SpanData span) override {
        std::lock_guard lock(mu_);
        if (!stopped_) {
            (void)exporter_->Export(Context::Background(), {std::move(span)});
        }
    }

    // Taking mu_ first lets a running export finish before the exporter is stopped; stopped_ then
    // keeps later spans away from it.
    Status Shutdown(const Context& ctx) override {
        std::lock_guard lock(mu_);
        if (stopped_) {
            return Ok();
        }
        stopped_ = true;
        return exporter_->Shutdown(ctx);
    }

 private:
    std::mutex mu_;
    std::unique_ptr<SpanExporter> exporter_;  // Guarded by mu_.
    bool stopped_ = false;                    // Guarded by mu_.
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
    BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSettings settings)
        : exporter_(std::move(exporter)), settings_(settings), worker_([this] { run(); }) {}

    // Destroying a std::thread that is still joinable ends the program, so the worker is joined
    // here unless an earlier Shutdown did it.
    ~BatchSpanProcessor() override {
        auto [ctx, cancel] = WithTimeout(Context::Background(), settings_.export_timeout);
        (void)Shutdown(ctx);
        cancel();
    }

    void OnEnd(SpanData span) override {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= settings_.max_queue_size) {
            dropped_++;
            return;
        }
        queue_.push_back(std::move(span));
        // Wakes the worker early once a full batch waits; smaller amounts stay until batch_timeout
        // passes.
        if (queue_.size() >= settings_.max_export_batch_size) {
            cv_.notify_all();
        }
    }

    Status Shutdown(const Context& ctx) override {
        {
            std::lock_guard lock(mu_);
            // A second call must not reach join, which throws on a thread already joined.
            if (stopping_) {
                return Ok();
            }
            // The flag and the context change under one lock, so a worker that sees stopping_ also
            // sees the context that bounds its flush.
            stopping_ = true;
            shutdown_ctx_ = ctx;
        }
        // Without this the worker could sleep on for up to batch_timeout before it noticed the
        // stop.
        cv_.notify_all();
        // The worker exports what waits, then ends; a context that ends first cuts it short.
        worker_.join();
        // Read without the lock: join has returned, so the worker's writes are finished and
        // visible. For the same reason no Export can be running when the exporter is shut down
        // next. A flush error takes precedence over an error from stopping the exporter.
        Status flushed = flush_status_;
        Status stopped = exporter_->Shutdown(ctx);
        if (!flushed) {
            return flushed;
        }
        return stopped;
    }

 private:
    // Worker loop. It holds mu_ except while exporting, so spans can be queued during a slow
    // export. With the default batch size of 512, 600 waiting spans give one batch of 512; the
    // other 88 wait for the next timeout or a full batch, unless a shutdown is under way, which
    // drains them at once.
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            // The result is ignored on purpose: after a timeout the loop below sends whatever
            // waits, and an empty queue just leads to another wait.
            cv_.wait_for(lock, settings_.batch_timeout, [&] {
                return stopping_ || queue_.size() >= settings_.max_export_batch_size;
            });
            while (!queue_.empty()) {
                size_t n = std::min(queue_.size(), settings_.max_export_batch_size);
                std::vector<SpanData> batch(
                    std::make_move_iterator(queue_.begin()),
                    std::make_move_iterator(queue_.begin() + static_cast<long>(n)));
                // The moved-from spans are removed before the lock is released, so the queue never
                // shows them to OnEnd or counts them against max_queue_size.
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
                // Batches taken once stopping_ is set are bounded by the shutdown context as well
                // as by export_timeout; earlier ones have export_timeout alone.
                Context ctx = stopping_ ? shutdown_ctx_ : Context::Background();
                lock.unlock();
                auto [export_ctx, cancel] = WithTimeout(ctx, settings_.export_timeout);
                // Starts as a failure, so an export that leaves without assigning a result counts
                // as failed.
                Status exported = Error::New("span export failed");
                // An export that throws loses its batch, not the worker.
                RunGuarded("span-export", [&] { exported = exporter_->Export(export_ctx, batch); });
                cancel();
                lock.lock();
                // stopping_ is read again because Shutdown may have been called while the lock was
                // released. Failures before a shutdown are not kept, since nobody is waiting for
                // them.
                if (stopping_ && !exported) {
                    flush_status_ = exported;
                }
                if (stopping_ && shutdown_ctx_.Done()) {
                    flush_status_ = shutdown_ctx_.Err();
                    // Emptying the queue ends the inner loop, and the stopping_ check after it
                    // then ends the thread.
                    queue_.clear();
                }
                if (!stopping_ && queue_.size() < settings_.max_export_batch_size) {
                    break;
                }
            }
            if (stopping_) {
                return;
            }
        }
    }

    std::unique_ptr<SpanExporter> exporter_;
    const BatchSettings settings_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SpanData> queue_;                   // Guarded by mu_.
    bool stopping_ = false;                         // Guarded by mu_.
    Context shutdown_ctx_ = Context::Background();  // Guarded by mu_.
    Status flush_status_;                           // Written by the worker before it ends.
    uint64_t dropped_ = 0;                          // Guarded by mu_.
    // Declared last because members are initialized in declaration order: the thread starts in the
    // constructor and uses the mutex, the queue and the flags at once.
    std::thread worker_;
};

// Wraps a value with its type name, so the integer 42 becomes {"Type": "INT64", "Value": 42}. The
// last branch is reached only by the list of strings; a type added to AttributeValue would fall
// into it too.
nlohmann::ordered_json attributeJSON(const AttributeValue& v) {
    return std::visit(
        [](const auto& x) -> nlohmann::ordered_json {
            using T = std::decay_t<decltype(x)>;
            nlohmann::ordered_json out;
            if constexpr (std::is_same_v<T, std::string>) {
                out["Type"] = "STRING";
            } else if constexpr (std::is_same_v<T, bool>) {
                out["Type"] = "BOOL";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                out["Type"] = "INT64";
            } else if constexpr (std::is_same_v<T, double>) {
                out["Type"] = "FLOAT64";
            } else {
                out["Type"] = "STRINGSLICE";
            }
            out["Value"] = x;
            return out;
        },
        v);
}

nlohmann::ordered_json attributesJSON(const Attributes& attributes) {
    // Made an array explicitly so that a span without attributes prints [] instead of null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [key, value] : attributes) {
        list.push_back({{"Key", key}, {"Value", attributeJSON(value)}});
    }
    return list;
}

const char* kindName(SpanKind kind) {
    switch (kind) {
        case SpanKind::kServer:
            return "server";
        case SpanKind::kClient:
            return "client";
        case SpanKind::kProducer:
            return "producer";
        case SpanKind::kConsumer:
            return "consumer";
        // Covers kInternal and values outside the enum.
        default:
            return "internal";
    }
}

// Writes two lowercase digits per byte, high half first: 0x3c gives 3 and then c. The zero parent
// of a root span comes out as sixteen zeros.
template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

class ConsoleExporter final : public SpanExporter {
 public:
    explicit ConsoleExporter(std::FILE* out) : out_(out) {}

    Status Export(const Context&, const std::vector<SpanData>& spans) override {
        for (const SpanData& s : spans) {
            nlohmann::ordered_json j;
            j["Name"] = s.name;
            j["SpanContext"] = {{"TraceID", s.context.TraceIDHex()},
                                {"SpanID", s.context.SpanIDHex()},
                                {"TraceFlags", s.context.IsSampled() ? "01" : "00"},
                                {"TraceState", s.context.trace_state},
                                {"Remote", false}};
            j["Parent"] = {{"SpanID", hex(s.parent_span_id)}};
            j["SpanKind"] = kindName(s.kind);
            j["StartTime"] = s.start.FormatRFC3339Nano();
            j["EndTime"] = s.end.FormatRFC3339Nano();
            j["Attributes"] = attributesJSON(s.attributes);
            j["Status"] = {{"Code", s.status == SpanStatus::kError ? "Error"
                                    : s.status == SpanStatus::kOk  ? "Ok"
                                                                   : "Unset"},
                           {"Description", s.status_message}};
            j["InstrumentationScope"] = {{"Name", s.scope_name}};
            // Invalid UTF-8 is replaced because dump would otherwise throw on it; trace_state and
            // scope_name reach this point without passing through boundText.
            std::string text =
                j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
            // The text is complete before the lock is taken, and one write under it keeps spans
            // from different threads from mixing.
            std::lock_guard lock(mu_);
            std::fwrite(text.data(), 1, text.size(), out_);
            std::fflush(out_);
        }
        return Ok();
    }

    Status Shutdown(const Context&) override { return Ok(); }

 private:
    std::mutex mu_;
    std::FILE* out_;
};

}  // namespace

// Searches linearly and replaces in place, so a key keeps its first position in the list.
void SetAttribute(Attributes& attributes, std::string key, AttributeValue value) {
    for (auto& [k, v] : attributes) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    attributes.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into the list and is valid only until the list changes, since adding an
// attribute may move its elements.
const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key) {
    for (const auto& [k, v] : attributes) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// --- Span ---

void Span::SetAttribute(std::string key, AttributeValue value) {
    if (!recording_) {
        return;
    }
    // Bounding comes before the lookup, because stored keys are already bounded: an overlong key
    // set twice is cut the same way and replaces its earlier value.
    boundAttribute(key, value);
    std::lock_guard lock(mu_);
    if (!ended_) {
        telemetry::SetAttribute(data_.attributes, std::move(key), std::move(value));
    }
}

// Until Ok is set the latest call wins, and a message is kept only with kError. Error "timeout"
// followed by Ok leaves Ok with no message, and a further Error changes nothing.
void Span::SetStatus(SpanStatus status, std::string message) {
    if (!recording_) {
        return;
    }
    std::lock_guard lock(mu_);
    if (ended_ || data_.status == SpanStatus::kOk) {
        return;  // Ok is final
    }
    data_.status = status;
    data_.status_message = status == SpanStatus::kError ? std::move(message) : "";
    boundText(data_.status_message);
}

// Of several concurrent calls only the one that sets ended_ goes on. Moving data_ out leaves
// GetContext usable, since context_ is a separate copy.
void Span::End() {
    SpanData finished;
    {
        std::lock_guard lock(mu_);
        if (ended_) {
            return;
        }
        ended_ = true;
        if (!recording_ || !provider_) {
            return;
        }
        data_.end = provider_->GetClock().Now();
        finished = std::move(data_);
    }
    // Called after the lock is released, so a slow processor does not block other threads using
    // this span.
    provider_->OnEnd(std::move(finished));
}

// --- Tracer ---

std::shared_ptr<Span> Tracer::Start(const Context& ctx, std::string name, SpanKind kind,
                                    Attributes attributes) const {
    SpanData data;
    // The parent is looked up by identity, not by span object, so a context holding only a
    // SpanContext still continues its trace.
    const SpanContext* parent = ctx.Value(kSpanContextKey);
    bool sampled = true;
    if (parent != nullptr && parent->IsValid()) {
        data.context.trace_id = parent->trace_id;
        data.context.trace_state = parent->trace_state;
        data.parent_span_id = parent->span_id;
        sampled = parent->IsSampled();
    } else {
        data.context.trace_id = randomID<16>();
    }
    data.context.span_id = randomID<8>();
    // Only the sampled bit is carried on; other flag bits of the parent are not copied.
    data.context.trace_flags = sampled ? 0x01 : 0x00;
    if (!provider_) {
        // No provider: the span records nothing and its identity is not valid.
        data.context = SpanContext{};
        return std::shared_ptr<Span>(new Span(std::move(data), false, nullptr));
    }
    data.name = std::move(name);
    boundText(data.name);
    data.kind = kind;
    data.start = provider_->GetClock().Now();
    data.attributes = std::move(attributes);
    boundAttributes(data.attributes);
    data.scope_name = name_;
    // Uses new because the constructor is private: Tracer is a friend, std::make_shared is not. An
    // unsampled span gets recording false here, which keeps End from handing it to the provider.
    return std::shared_ptr<Span>(new Span(std::move(data), sampled, provider_));
}

Context ContextWithSpan(const Context& ctx, const std::shared_ptr<Span>& span) {
    return WithValue(WithValue(ctx, kSpanContextKey, span->GetContext()), kSpanKey, span);
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
    const auto* span = ctx.Value(kSpanKey);
    return span != nullptr ? *span : nullptr;
}

// --- TracerProvider ---

TracerProvider::TracerProvider(Attributes resource,
                               std::vector<std::unique_ptr<SpanProcessor>> processors,
                               const Clock* clock)
    : resource_(boundedAttributes(std::move(resource))),
      processors_(std::move(processors)),
      clock_(clock) {}

// Every processor but the last gets a copy and the last takes the original: with two, index 0
// copies and index 1 moves. A span that passes the check just as Shutdown begins is still turned
// away by a processor that has stopped.
void TracerProvider::OnEnd(SpanData span) {
    if (shut_down_.load()) {
        return;
    }
    for (size_t i = 0; i < processors_.size(); i++) {
        processors_[i]->OnEnd(i + 1 == processors_.size() ? std::move(span) : span);
    }
}

Status TracerProvider::Shutdown(const Context& ctx) {
    // The exchange lets exactly one caller stop the processors.
    if (shut_down_.exchange(true)) {
        return Ok();
    }
    Status first;
    for (auto& p : processors_) {
        // A failure does not end the loop, so the remaining processors are still flushed and
        // stopped.
        if (auto stopped = p->Shutdown(ctx); !stopped && first) {
            first = stopped;
        }
    }
    return first;
}

std::unique_ptr<SpanProcessor> NewSimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter) {
    return std::make_unique<SimpleSpanProcessor>(std::move(exporter));
}

std::unique_ptr<SpanProcessor> NewBatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                                     BatchSettings settings) {
    return std::make_unique<BatchSpanProcessor>(std::move(exporter), settings);
}

std::unique_ptr<SpanExporter> NewConsoleExporter(std::FILE* out) {
    return std::make_unique<ConsoleExporter>(out);
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
    std::lock_guard lock(global_mu);
    global_provider = std::move(provider);
}

// Returns a shared pointer of the caller's own, so the provider stays alive even if another
// replaces it meanwhile.
std::shared_ptr<TracerProvider> GetTracerProvider() {
    std::lock_guard lock(global_mu);
    return global_provider;
}

}  // namespace trevask::telemetry
