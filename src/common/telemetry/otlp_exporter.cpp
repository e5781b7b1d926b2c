// OTLP over gRPC without the gRPC runtime: one unary call, TraceService/Export, is an HTTP/2
// POST of a length-prefixed protobuf message, answered with a grpc-status trailer. The HTTP
// client speaks HTTP/2, and the few OTLP messages are encoded here by their published field
// numbers. A service that exports spans once every few seconds needs no more, and a process
// that does not trace loads none of gRPC's libraries.
#include <algorithm>
#include <cstring>
#include <map>

#include "common/http/client.hpp"
#include "common/telemetry/tracing.hpp"

namespace trevask::telemetry {
namespace {

// Writes protocol buffer fields. Fields with their default value are left out, as proto3
// encoders do; nested messages are written with their length first.
class ProtoWriter {
 public:
    enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

    void Varint(uint32_t field, uint64_t value) {
        if (value != 0) {
            VarintAlways(field, value);
        }
    }
    // A member of a oneof is written whatever its value: its presence is the information.
    void VarintAlways(uint32_t field, uint64_t value) {
        tag(field, kVarint);
        varint(value);
    }
    void Fixed64(uint32_t field, uint64_t value) {
        if (value != 0) {
            tag(field, kFixed64);
            little(value, 8);
        }
    }
    void Fixed32(uint32_t field, uint32_t value) {
        if (value != 0) {
            tag(field, kFixed32);
            little(value, 4);
        }
    }
    void DoubleAlways(uint32_t field, double value) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        tag(field, kFixed64);
        little(bits, 8);
    }
    void Bytes(uint32_t field, std::string_view value) {
        if (!value.empty()) {
            Message(field, value);
        }
    }
    // A nested message or a string; written even when empty (a set but empty submessage).
    void Message(uint32_t field, std::string_view encoded) {
        tag(field, kBytes);
        varint(encoded.size());
        out_.append(encoded);
    }

    const std::string& Out() const { return out_; }
    std::string Take() { return std::move(out_); }

 private:
    void tag(uint32_t field, WireType type) { varint((uint64_t{field} << 3) | type); }
    void varint(uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<char>(value));
    }
    void little(uint64_t value, int bytes) {
        for (int i = 0; i < bytes; i++) {
            out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    }

    std::string out_;
};

// opentelemetry.proto.common.v1.AnyValue
std::string anyValue(const AttributeValue& value) {
    ProtoWriter w;
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                w.Message(1, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.VarintAlways(2, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                w.VarintAlways(3, static_cast<uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                w.DoubleAlways(4, v);
            } else {
                ProtoWriter array;  // ArrayValue
                for (const std::string& s : v) {
                    ProtoWriter item;
                    item.Message(1, s);
                    array.Message(1, item.Out());
                }
                w.Message(5, array.Out());
            }
        },
        value);
    return w.Take();
}

// opentelemetry.proto.common.v1.KeyValue, one per attribute
void keyValues(ProtoWriter& out, uint32_t field, const Attributes& attributes) {
    for (const auto& [key, value] : attributes) {
        ProtoWriter kv;
        kv.Message(1, key);
        kv.Message(2, anyValue(value));
        out.Message(field, kv.Out());
    }
}

template <size_t N>
std::string_view bytesOf(const std::array<uint8_t, N>& id) {
    return {reinterpret_cast<const char*>(id.data()), N};
}

// opentelemetry.proto.trace.v1.Span
std::string span(const SpanData& s) {
    ProtoWriter w;
    w.Bytes(1, bytesOf(s.context.trace_id));
    w.Bytes(2, bytesOf(s.context.span_id));
    w.Bytes(3, s.context.trace_state);
    if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(),
                    [](uint8_t b) { return b != 0; })) {
        w.Bytes(4, bytesOf(s.parent_span_id));
    }
    w.Bytes(5, s.name);
    w.Varint(6, static_cast<uint64_t>(s.kind));
    w.Fixed64(7, static_cast<uint64_t>(s.start.UnixNano()));
    w.Fixed64(8, static_cast<uint64_t>(s.end.UnixNano()));
    keyValues(w, 9, s.attributes);
    ProtoWriter status;
    status.Bytes(2, s.status_message);
    status.Varint(3, static_cast<uint64_t>(s.status));
    w.Message(15, status.Out());
    w.Fixed32(16, s.context.trace_flags);
    return w.Take();
}

// opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest: one ResourceSpans with a
// ScopeSpans per instrumentation scope, in the order the scopes first appear.
std::string exportRequest(const Attributes& resource, const std::vector<SpanData>& spans) {
    std::vector<std::string> scope_order;
    std::map<std::string, ProtoWriter> scopes;
    for (const SpanData& s : spans) {
        auto [it, added] = scopes.try_emplace(s.scope_name);
        if (added) {
            scope_order.push_back(s.scope_name);
            ProtoWriter scope;  // InstrumentationScope
            scope.Bytes(1, s.scope_name);
            it->second.Message(1, scope.Out());
        }
        it->second.Message(2, span(s));
    }
    ProtoWriter resource_spans;
    ProtoWriter resource_message;  // Resource
    keyValues(resource_message, 1, resource);
    resource_spans.Message(1, resource_message.Out());
    for (const std::string& name : scope_order) {
        resource_spans.Message(2, scopes[name].Out());
    }
    ProtoWriter request;
    request.Message(1, resource_spans.Out());
    return request.Take();
}

// gRPC's message framing: a compression flag and the big-endian length before the message.
std::string grpcFrame(const std::string& message) {
    std::string out(5, '\0');
    auto n = static_cast<uint32_t>(message.size());
    out[1] = static_cast<char>(n >> 24);
    out[2] = static_cast<char>(n >> 16);
    out[3] = static_cast<char>(n >> 8);
    out[4] = static_cast<char>(n);
    return out + message;
}

class OTLPExporter final : public SpanExporter {
 public:
    OTLPExporter(std::string url, Attributes resource, Duration timeout)
        : url_(std::move(url)),
          resource_(std::move(resource)),
          client_({.timeout = timeout, .http2 = true}) {}

    Status Export(const Context& ctx, const std::vector<SpanData>& spans) override {
        if (spans.empty()) {
            return Ok();
        }
        http::Headers headers;
        headers.Set("Content-Type", "application/grpc");
        headers.Set("TE", "trailers");
        auto response =
            client_.Post(ctx, url_, grpcFrame(exportRequest(resource_, spans)), std::move(headers));
        if (!response) {
            return Error::New(fmt::format("failed to export spans: rpc error: code = 14 desc = {}",
                                          response.error().Text()));
        }
        // The outcome is the grpc-status trailer (or header, in a trailers-only answer).
        std::string code = response->headers.Get("grpc-status");
        if (response->status != 200 || code.empty()) {
            return Error::New(fmt::format(
                "failed to export spans: rpc error: code = 14 desc = unexpected HTTP status {}",
                response->status));
        }
        if (code != "0") {
            auto message = http::PercentDecode(response->headers.Get("grpc-message"));
            return Error::New(fmt::format("failed to export spans: rpc error: code = {} desc = {}",
                                          code, message.value_or("")));
        }
        return Ok();
    }

    Status Shutdown(const Context&) override { return Ok(); }

 private:
    const std::string url_;
    const Attributes resource_;
    const http::Client client_;
};

}  // namespace

Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(const std::string& endpoint, bool secure,
                                                      Attributes resource, Duration timeout) {
    std::string target = endpoint;
    if (target.starts_with("https://")) {
        secure = true;
        target = target.substr(8);
    } else if (target.starts_with("http://")) {
        target = target.substr(7);
    }
    while (!target.empty() && target.back() == '/') {
        target.pop_back();
    }
    size_t colon = target.rfind(':');
    if (target.empty() || colon == 0 || target.find('/') != std::string::npos) {
        return Error::New(fmt::format("invalid OTLP endpoint: {}", endpoint));
    }
    std::string url = (secure ? "https://" : "http://") + target +
                      "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
    return std::unique_ptr<SpanExporter>(
        std::make_unique<OTLPExporter>(std::move(url), std::move(resource), timeout));
}

}  // namespace trevask::telemetry
