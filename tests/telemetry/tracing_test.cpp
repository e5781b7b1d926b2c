/*
 * Checks tracing from the wire format up to the exporters: reading and writing traceparent,
 * tracestate and baggage headers, the sampling and cleaning of spans, batching, delivery over
 * OTLP, resource attributes and the setup by InitTracing. Most span tests give a provider an
 * exporter that stores spans in memory and keep a raw pointer to it for inspection. The OTLP test
 * talks to a collector inside the process over a loopback port. Tests that change the global
 * provider or the environment restore it afterwards.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/telemetry/propagation.hpp"
#include "common/telemetry/resource.hpp"
#include "common/telemetry/tracing.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "tests/support/otlp_collector.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::telemetry {
namespace {

// g++ 12 at -O3 wrongly reports the defaulted members of a designated SpanData{...} temporary
// as maybe-uninitialized; spans built member by member avoid that false positive.
SpanData namedSpan(std::string name, std::string scope_name = {}) {
    SpanData span;
    span.name = std::move(name);
    span.scope_name = std::move(scope_name);
    return span;
}

// Keeps what it is given.
class MemoryExporter final : public SpanExporter {
 public:
    Status Export(const Context&, const std::vector<SpanData>& spans) override {
        std::lock_guard lock(mu_);
        // Each call is stored as a batch of its own, so tests can check how spans were grouped and
        // in which order they came.
        batches_.push_back(spans);
        cv_.notify_all();
        return Ok();
    }
    Status Shutdown(const Context&) override { return Ok(); }

    // Returns a copy made under the lock, because a batch processor may export from another thread
    // while the test reads.
    std::vector<std::vector<SpanData>> Batches() {
        std::lock_guard lock(mu_);
        return batches_;
    }
    size_t SpanCount() {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (auto& b : batches_) {
            n += b.size();
        }
        return n;
    }
    // Waits until at least n spans have arrived in total and returns false after ten seconds
    // without them. The sum is written out again because SpanCount() would lock mu_ a second time,
    // and std::mutex is not recursive.
    bool AwaitSpans(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            size_t total = 0;
            for (auto& b : batches_) {
                total += b.size();
            }
            return total >= n;
        });
    }

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::vector<SpanData>> batches_;
};

http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
    http::Headers h;
    for (const auto& [k, v] : fields) {
        h.Add(k, v);
    }
    return h;
}

// Version 00 must have exactly four fields, while a later version may carry more. All-zero ids,
// upper-case hex digits and version ff are refused, and a refused header leaves no span context at
// all.
TEST(TraceContext, ExtractsValidParentsOnly) {
    auto propagator = NewTraceContextPropagator();
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string span = "00f067aa0ba902b7";
    const struct {
        std::string header;
        bool valid;
        bool sampled;
    } cases[] = {
        {"00-" + trace + "-" + span + "-01", true, true},
        {"00-" + trace + "-" + span + "-00", true, false},
        {"01-" + trace + "-" + span + "-01-future", true, true},
        {"00-" + trace + "-" + span + "-01-extra", false, false},
        {"00-00000000000000000000000000000000-" + span + "-01", false, false},
        {"00-" + trace + "-0000000000000000-01", false, false},
        {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + span + "-01", false, false},
        {"ff-" + trace + "-" + span + "-01", false, false},
        {"garbage", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Context ctx = propagator->Extract(
            Context::Background(), headers({{"traceparent", c.header}, {"tracestate", "a=1"}}));
        const SpanContext* sc = ctx.Value(kSpanContextKey);
        // Must end the test on a mismatch, since the lines below dereference the pointer.
        ASSERT_EQ(sc != nullptr, c.valid);
        if (c.valid) {
            EXPECT_EQ(sc->TraceIDHex(), trace);
            EXPECT_EQ(sc->SpanIDHex(), span);
            EXPECT_EQ(sc->IsSampled(), c.sampled);
            // Marks the parent as coming from another process.
            EXPECT_TRUE(sc->remote);
            EXPECT_EQ(sc->trace_state, "a=1");
            http::Headers out;
            propagator->Inject(ctx, out);
            // The header is written as version 00 whatever version was read: "01-...-01-future"
            // goes out as "00-...-01".
            EXPECT_EQ(out.Get("traceparent"),
                      "00-" + trace + "-" + span + (c.sampled ? "-01" : "-00"));
            EXPECT_EQ(out.Get("tracestate"), "a=1");
        }
    }
}

// One bad member drops the whole tracestate, since passing on a part of it could change its
// meaning, but the parent from traceparent is kept.
TEST(TraceContext, KeepsOnlyATraceStateThatFollowsTheRules) {
    // In "a=has,comma" the comma starts a new member without an equals sign. "toolongsystemid" has
    // 15 characters, one more than the W3C format allows after the @. The last case has 256 + 1 +
    // 256 = 513 characters.
    const struct {
        std::vector<std::string> lines;
        std::string want;  // empty: dropped
    } cases[] = {
        {{"vendor=ok"}, "vendor=ok"},
        {{"a=1, b-c_d*/e=2 ,tenant1@sys=x"}, "a=1, b-c_d*/e=2 ,tenant1@sys=x"},
        {{"a=1", "b=2"}, "a=1,b=2"},  // every line, in order
        {{"a=1,,b=2"}, "a=1,,b=2"},   // empty members are allowed
        {{"Upper=1"}, ""},
        {{"a=1,a=2"}, ""},  // a key twice
        {{"a=has,comma"}, ""},
        {{"a=in side"}, "a=in side"},
        {{"a="}, ""},
        {{"9key=1"}, ""},  // a simple key starts with a letter
        {{"9tenant@sys=1"}, "9tenant@sys=1"},
        {{"tenant@toolongsystemid=1"}, ""},
        {{"a=\xff"}, ""},
        {{std::string(256, 'k').append("=").append(256, 'v')}, ""},  // over 512 characters
    };
    auto propagator = NewTraceContextPropagator();
    for (const auto& c : cases) {
        // Cut to 40 characters to keep the failure message readable for the 513-character case.
        SCOPED_TRACE(c.lines.front().substr(0, 40));
        http::Headers h;
        h.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
        for (const std::string& line : c.lines) {
            // Each line becomes a header field of its own, and the propagator has to join them
            // with commas in this order.
            h.Add("tracestate", line);
        }
        Context ctx = propagator->Extract(Context::Background(), h);
        const SpanContext* sc = ctx.Value(kSpanContextKey);
        ASSERT_NE(sc, nullptr) << "the parent stays, whatever the state";
        EXPECT_EQ(sc->trace_state, c.want);
    }
    std::string members;
    for (int i = 0; i < 33; i++) {
        members += i == 0 ? "" : ",";
        members += fmt::format("k{}=v", i);
    }
    EXPECT_FALSE(ValidTraceState(members)) << "33 members";
    // Cuts the last comma and what follows it, ",k32=v", which leaves k0 to k32 without the last
    // one: 32 members, the most that are allowed.
    members.resize(members.rfind(','));
    EXPECT_TRUE(ValidTraceState(members)) << "32 members";
}

// OTLP carries these texts as protobuf strings, which must be valid UTF-8. Bad bytes are therefore
// replaced in the name, in keys and values, inside lists and in the status message.
TEST(Tracer, SpanTextIsValidUTF8AndBounded) {
    auto exporter = std::make_unique<MemoryExporter>();
    MemoryExporter* spans = exporter.get();
    std::vector<std::unique_ptr<SpanProcessor>> processors;
    processors.push_back(NewSimpleSpanProcessor(std::move(exporter)));
    auto provider = std::make_shared<TracerProvider>(Attributes{}, std::move(processors));
    Tracer tracer = provider->GetTracer("test");
    auto span = tracer.Start(Context::Background(), "GET /\xff", SpanKind::kServer,
                             {{"http.user_agent", std::string("agent\xfe")},
                              {"long", std::string(10000, 'x')},
                              {"list", std::vector<std::string>{"ok", "\xc3"}}});
    // Attributes set after the start have to pass through the same cleaning as those given to
    // Start, and keys as well as values.
    span->SetAttribute("late\xff", std::string("v\xff"));
    span->SetStatus(SpanStatus::kError, "bad \xff");
    // Ending the span makes the simple processor export it at once, so the checks can follow
    // directly.
    span->End();
    ASSERT_EQ(spans->SpanCount(), 1u);
    const SpanData data = spans->Batches()[0][0];
    EXPECT_EQ(data.name, "GET /\xef\xbf\xbd");
    EXPECT_EQ(std::get<std::string>(*FindAttribute(data.attributes, "http.user_agent")),
              "agent\xef\xbf\xbd");
    // The 10000 characters are cut to the limit of 4096.
    EXPECT_EQ(std::get<std::string>(*FindAttribute(data.attributes, "long")).size(), 4096u);
    EXPECT_EQ(std::get<std::vector<std::string>>(*FindAttribute(data.attributes, "list"))[1],
              "\xef\xbf\xbd");
    EXPECT_EQ(std::get<std::string>(*FindAttribute(data.attributes, "late\xef\xbf\xbd")),
              "v\xef\xbf\xbd");
    EXPECT_EQ(data.status_message, "bad \xef\xbf\xbd");
}

// Values are percent-decoded on the way in and encoded again on the way out. The property after
// the semicolon is not kept, and the member "broken" is left out without losing the others.
TEST(Baggage, RoundTripsMembers) {
    auto propagator = NewCompositePropagator({NewTraceContextPropagator(), NewBaggagePropagator()});
    Context ctx = propagator->Extract(
        Context::Background(), headers({{"baggage", "user=alice, tenant=a%20b;prop=1,broken"}}));
    const Baggage* baggage = ctx.Value(kBaggageKey);
    ASSERT_NE(baggage, nullptr);
    EXPECT_EQ(*baggage, (Baggage{{"tenant", "a b"}, {"user", "alice"}}));
    http::Headers out;
    propagator->Inject(ctx, out);
    // Members go out in order of their keys, so tenant comes before user although the request had
    // them the other way round.
    EXPECT_EQ(out.Get("baggage"), "tenant=a%20b,user=alice");
    // The context holds baggage but no span context, so the trace propagator has nothing to write.
    EXPECT_FALSE(out.Has("traceparent"));
}

// A span without a parent is sampled, and one with a parent follows the parent's flag. Both kinds
// belong to a trace, but only sampled spans reach the exporter.
TEST(Tracer, SamplesRootsAndFollowsTheParentsFlag) {
    auto exporter = std::make_unique<MemoryExporter>();
    MemoryExporter* spans = exporter.get();
    std::vector<std::unique_ptr<SpanProcessor>> processors;
    processors.push_back(NewSimpleSpanProcessor(std::move(exporter)));
    auto provider = std::make_shared<TracerProvider>(Attributes{}, std::move(processors));
    Tracer tracer = provider->GetTracer("execution");

    auto root = tracer.Start(Context::Background(), "root", SpanKind::kServer,
                             {{"http.method", std::string("GET")}});
    ASSERT_TRUE(root->IsRecording());
    EXPECT_TRUE(root->GetContext().IsSampled());
    auto child = tracer.Start(ContextWithSpan(Context::Background(), root), "child");
    EXPECT_EQ(child->GetContext().trace_id, root->GetContext().trace_id);
    child->SetStatus(SpanStatus::kError, "boom");
    child->End();
    root->End();
    // The second call must have no effect; the count of two batches below would otherwise be
    // three.
    root->End();

    // The flags field 00 says that the caller did not sample this trace.
    auto parent = NewTraceContextPropagator()->Extract(
        Context::Background(),
        headers({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}}));
    auto unsampled = tracer.Start(parent, "unsampled");
    EXPECT_FALSE(unsampled->IsRecording());
    // Though nothing is recorded, the span has a valid context with the caller's trace id, so the
    // trace can still be passed on to further services.
    EXPECT_TRUE(unsampled->GetContext().IsValid());
    EXPECT_EQ(unsampled->GetContext().TraceIDHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    unsampled->End();

    auto batches = spans->Batches();
    // One batch for each recorded span, in the order they ended: the child first, then the root.
    // The unsampled span adds none.
    ASSERT_EQ(batches.size(), 2u);
    const SpanData& c = batches[0][0];
    const SpanData& r = batches[1][0];
    EXPECT_EQ(c.name, "child");
    EXPECT_EQ(c.parent_span_id, r.context.span_id);
    EXPECT_EQ(c.status, SpanStatus::kError);
    EXPECT_EQ(c.status_message, "boom");
    EXPECT_EQ(r.kind, SpanKind::kServer);
    EXPECT_EQ(r.scope_name, "execution");
    EXPECT_EQ(std::get<std::string>(*FindAttribute(r.attributes, "http.method")), "GET");
    EXPECT_FALSE(r.end.Before(r.start));

    // Without a provider nothing is recorded and no identity is invented.
    auto nothing = Tracer().Start(Context::Background(), "x");
    EXPECT_FALSE(nothing->IsRecording());
    EXPECT_FALSE(nothing->GetContext().IsValid());
}

// Uses three processors, each configured so that only one cause can lead to an export: a full
// batch, the timer, or the shutdown.
TEST(BatchSpanProcessor, ExportsBySizeAndTimeDropsWhenFullAndFlushesOnShutdown) {
    auto exporter = std::make_unique<MemoryExporter>();
    MemoryExporter* spans = exporter.get();
    // The timer is an hour away, so spans that arrive within the ten-second wait can only be there
    // because three of them filled a batch.
    auto processor = NewBatchSpanProcessor(
        std::move(exporter),
        {.batch_timeout = std::chrono::hours(1), .max_export_batch_size = 3, .max_queue_size = 5});
    for (int i = 0; i < 3; i++) {
        processor->OnEnd(namedSpan("full-" + std::to_string(i)));
    }
    ASSERT_TRUE(spans->AwaitSpans(3));
    EXPECT_EQ(spans->Batches().front().size(), 3u);

    auto exporter2 = std::make_unique<MemoryExporter>();
    MemoryExporter* spans2 = exporter2.get();
    // A single span is far from a batch of 100, so only the 20 ms timer can send it.
    auto timed =
        NewBatchSpanProcessor(std::move(exporter2), {.batch_timeout = std::chrono::milliseconds(20),
                                                     .max_export_batch_size = 100,
                                                     .max_queue_size = 100});
    timed->OnEnd(namedSpan("alone"));
    ASSERT_TRUE(spans2->AwaitSpans(1));

    auto exporter3 = std::make_unique<MemoryExporter>();
    MemoryExporter* spans3 = exporter3.get();
    // Neither the timer nor the batch size can empty this queue while it fills. Of the ten spans
    // four fit and six are dropped, without blocking OnEnd.
    auto small =
        NewBatchSpanProcessor(std::move(exporter3), {.batch_timeout = std::chrono::hours(1),
                                                     .max_export_batch_size = 100,
                                                     .max_queue_size = 4});
    for (int i = 0; i < 10; i++) {
        small->OnEnd(namedSpan("queued"));
    }
    EXPECT_TRUE(small->Shutdown(Context::Background()));
    // Read straight after Shutdown with no waiting, so Shutdown must have exported the queue
    // before it returned.
    EXPECT_EQ(spans3->SpanCount(), 4u);
}

// Sends spans over real gRPC and reads them back from the protobuf messages the collector
// received, then checks how a refusal and a dead endpoint are reported.
TEST(OTLPExporter, DeliversSpansWithTheResourceToACollector) {
    trevask::testing::OTLPCollector collector;
    const int port = collector.Port();
    ASSERT_NE(port, 0);

    // The endpoint is accepted both as a bare host and port and as an http URL.
    for (std::string endpoint :
         {"127.0.0.1:" + std::to_string(port), "http://127.0.0.1:" + std::to_string(port)}) {
        SCOPED_TRACE(endpoint);
        auto exporter =
            NewOTLPExporter(endpoint, false, {{"service.name", std::string("execution")}});
        ASSERT_TRUE(exporter) << exporter.error().Text();
        SpanData span = namedSpan("GET /v1/instances", "execution");
        span.kind = SpanKind::kServer;
        // One non-zero byte in each id is enough to make it valid, since only all-zero ids are
        // invalid.
        span.context.trace_id[0] = 1;
        span.context.span_id[0] = 2;
        span.attributes = {{"http.status_code", int64_t{200}}};
        ASSERT_TRUE((*exporter)->Export(Context::Background(), {span}));
    }
    auto requests = collector.Await(1, std::chrono::seconds(10));
    ASSERT_FALSE(requests.empty());
    // Both rounds send the same span and resource, so looking at the first request is enough.
    const auto& rs = requests[0].resource_spans(0);
    EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
    EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "execution");
    const auto& span = rs.scope_spans(0).spans(0);
    EXPECT_EQ(rs.scope_spans(0).scope().name(), "execution");
    EXPECT_EQ(span.name(), "GET /v1/instances");
    EXPECT_EQ(span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    EXPECT_EQ(span.trace_id().size(), 16u);
    // A span without a parent is sent with an empty parent id and not with eight zero bytes.
    EXPECT_EQ(span.parent_span_id(), "");
    EXPECT_EQ(span.attributes(0).value().int_value(), 200);

    // A scheme without a host is refused when the exporter is created, not at the first export.
    EXPECT_FALSE(NewOTLPExporter("http://", false, {}));

    // The collector's answer is the gRPC status, with its message decoded.
    collector.Refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "queue full: try later"));
    auto exporter = NewOTLPExporter(collector.Endpoint(), false, {});
    ASSERT_TRUE(exporter);
    auto refused = (*exporter)->Export(Context::Background(), {namedSpan("refused")});
    ASSERT_FALSE(refused);
    // 8 is the number of RESOURCE_EXHAUSTED in gRPC. The collector's own message must come through
    // unchanged.
    EXPECT_EQ(refused.error().Text(),
              "failed to export spans: rpc error: code = 8 desc = queue full: try later");

    // Nobody listening: the transport error, as gRPC's "unavailable".
    collector.Refuse(grpc::Status::OK);
    auto nobody = NewOTLPExporter("127.0.0.1:1", false, {});
    // Creating the exporter succeeds although nothing listens there; the failure appears only when
    // spans are exported.
    ASSERT_TRUE(nobody);
    auto unreachable = (*nobody)->Export(Context::Background(), {namedSpan("lost")});
    ASSERT_FALSE(unreachable);
    // Only the start is compared, because the text after the code comes from the transport and can
    // vary. 14 is UNAVAILABLE.
    EXPECT_TRUE(unreachable.error().Text().starts_with(
        "failed to export spans: rpc error: code = 14 desc = "))
        << unreachable.error().Text();
}

// Covers what wins when several sources set the same key, and that detected values for the host,
// the process and the SDK are present besides the given ones.
TEST(Resource, LaterSourcesReplaceEarlierOnes) {
    // %2D is a percent-encoded hyphen, so the region must read "eu-west".
    testing::ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES", "team=core,region=eu%2Dwest");
    // Unset for this part, so a value from the surrounding environment cannot replace the service
    // name.
    testing::ScopedEnv name("OTEL_SERVICE_NAME", nullptr);
    auto resource = BuildResource({.service_name = "execution",
                                   .service_version = "1.0.0",
                                   .environment = "development",
                                   .attributes = {{"service.name", "x"}, {"owner", "ops"}}});
    ASSERT_TRUE(resource) << resource.error().Text();
    auto text = [&](std::string_view key) {
        const AttributeValue* v = FindAttribute(*resource, key);
        return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v)
                                                                       : "<none>";
    };
    // The explicit attribute replaces the name given by service_name.
    EXPECT_EQ(text("service.name"), "x");
    EXPECT_EQ(text("deployment.environment"), "development");
    EXPECT_EQ(text("owner"), "ops");
    EXPECT_EQ(text("team"), "core");
    EXPECT_EQ(text("region"), "eu-west");
    EXPECT_EQ(text("os.type"), "linux");
    EXPECT_NE(text("host.name"), "<none>");
    EXPECT_NE(text("process.owner"), "<none>");
    EXPECT_EQ(text("telemetry.sdk.language"), "cpp");
    EXPECT_NE(FindAttribute(*resource, "process.pid"), nullptr);

    // From here on the variable is set, and it takes precedence over the service_name option.
    testing::ScopedEnv override_name("OTEL_SERVICE_NAME", "from-env");
    EXPECT_EQ(std::get<std::string>(
                  *FindAttribute(*BuildResource({.service_name = "execution"}), "service.name")),
              "from-env");
    // An entry without an equals sign makes the whole build fail and is not skipped. This object
    // goes out of scope before attrs, which sets the same variable, so the two restore its values
    // in the right order.
    testing::ScopedEnv broken("OTEL_RESOURCE_ATTRIBUTES", "novalue");
    EXPECT_FALSE(BuildResource({.service_name = "execution"}));
}

// Tracing that is disabled must leave the global provider alone yet still return a usable
// Shutdown, so callers need not treat that case separately.
TEST(InitTracing, DisabledInstallsNothingAndEnabledWiresTheExporters) {
    logger::Logger log = logger::NewNop();
    // Clears any provider left by an earlier test, so that the null check below says something
    // about InitTracing.
    SetTracerProvider(nullptr);
    auto disabled = InitTracing(Context::Background(), {.ServiceName = "execution"}, log);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->TraceProvider, nullptr);
    EXPECT_EQ(GetTracerProvider(), nullptr);
    EXPECT_TRUE(disabled->Shutdown(Context::Background()));

    auto enabled =
        InitTracing(Context::Background(),
                    {.ServiceName = "execution", .ServiceVersion = "1.0.0", .Enabled = true}, log);
    ASSERT_TRUE(enabled) << enabled.error().Text();
    EXPECT_EQ(GetTracerProvider(), enabled->TraceProvider);
    auto span = enabled->Tracer.Start(Context::Background(), "nowhere");
    // With no exporter configured, spans are still recorded, so their ids are available to the
    // code that runs within them.
    EXPECT_TRUE(span->IsRecording());
    span->End();  // no processor: dropped
    EXPECT_TRUE(enabled->Shutdown(Context::Background()));
    // The provider is global and would otherwise stay in place for later tests.
    SetTracerProvider(nullptr);
}

// Writes one span to a temporary file and reads it back, once as parsed JSON and once as raw text.
TEST(ConsoleExporter, WritesIndentedJSONPerSpan) {
    std::FILE* out = std::tmpfile();
    auto exporter = NewConsoleExporter(out);
    SpanData span = namedSpan("console-span", "execution");
    // Index 15 is the last of the 16 bytes, so the id reads as 31 zeros followed by a 1 in hex.
    span.context.trace_id[15] = 1;
    span.context.span_id[7] = 1;
    ASSERT_TRUE(exporter->Export(Context::Background(), {span}));
    // Goes back to the start, and C also requires a reposition or flush between writing and
    // reading the same stream.
    std::rewind(out);
    std::string text(4096, '\0');
    // Shrinks the buffer to the bytes read, so the parser does not meet the zero bytes that filled
    // the rest.
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["Name"], "console-span");
    EXPECT_EQ(json["SpanContext"]["TraceID"], "00000000000000000000000000000001");
    // Parsing ignores white space, so the two-space indentation has to be checked on the text
    // itself.
    EXPECT_NE(text.find("\n  \"SpanContext\""), std::string::npos);
}

}  // namespace
}  // namespace trevask::telemetry
