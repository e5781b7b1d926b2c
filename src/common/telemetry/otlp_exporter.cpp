// The only translation unit that includes gRPC and the generated OTLP messages.
#include <grpcpp/grpcpp.h>

#include "common/telemetry/tracing.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace trevask::telemetry {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otlp = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

void toAnyValue(const AttributeValue& value, common::AnyValue* out) {
    std::visit(
        [out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out->set_string_value(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out->set_bool_value(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                out->set_int_value(v);
            } else if constexpr (std::is_same_v<T, double>) {
                out->set_double_value(v);
            } else {
                for (const std::string& s : v) {
                    out->mutable_array_value()->add_values()->set_string_value(s);
                }
            }
        },
        value);
}

template <class Repeated>
void toKeyValues(const Attributes& attributes, Repeated* out) {
    for (const auto& [key, value] : attributes) {
        common::KeyValue* kv = out->Add();
        kv->set_key(key);
        toAnyValue(value, kv->mutable_value());
    }
}

template <size_t N>
std::string bytes(const std::array<uint8_t, N>& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), N);
}

class OTLPExporter final : public SpanExporter {
 public:
    OTLPExporter(std::shared_ptr<grpc::Channel> channel, Attributes resource, Duration timeout)
        : stub_(collector::TraceService::NewStub(channel)),
          resource_(std::move(resource)),
          timeout_(timeout) {}

    Status Export(const Context& ctx, const std::vector<SpanData>& spans) override {
        if (spans.empty()) {
            return Ok();
        }
        collector::ExportTraceServiceRequest request;
        otlp::ResourceSpans* rs = request.add_resource_spans();
        toKeyValues(resource_, rs->mutable_resource()->mutable_attributes());
        std::map<std::string, otlp::ScopeSpans*> scopes;
        for (const SpanData& s : spans) {
            otlp::ScopeSpans*& scope = scopes[s.scope_name];
            if (scope == nullptr) {
                scope = rs->add_scope_spans();
                scope->mutable_scope()->set_name(s.scope_name);
            }
            otlp::Span* span = scope->add_spans();
            span->set_trace_id(bytes(s.context.trace_id));
            span->set_span_id(bytes(s.context.span_id));
            span->set_trace_state(s.context.trace_state);
            if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(),
                            [](uint8_t b) { return b != 0; })) {
                span->set_parent_span_id(bytes(s.parent_span_id));
            }
            span->set_flags(s.context.trace_flags);
            span->set_name(s.name);
            span->set_kind(static_cast<otlp::Span::SpanKind>(s.kind));
            span->set_start_time_unix_nano(static_cast<uint64_t>(s.start.UnixNano()));
            span->set_end_time_unix_nano(static_cast<uint64_t>(s.end.UnixNano()));
            toKeyValues(s.attributes, span->mutable_attributes());
            span->mutable_status()->set_code(static_cast<otlp::Status::StatusCode>(s.status));
            span->mutable_status()->set_message(s.status_message);
        }

        grpc::ClientContext call;
        auto deadline = std::chrono::system_clock::now() + timeout_;
        if (auto ctx_deadline = ctx.Deadline()) {
            auto left = *ctx_deadline - SteadyClock::now();
            deadline = std::min(deadline, std::chrono::system_clock::now() +
                                              std::chrono::duration_cast<Duration>(left));
        }
        call.set_deadline(deadline);
        collector::ExportTraceServiceResponse response;
        grpc::Status status = stub_->Export(&call, request, &response);
        if (!status.ok()) {
            return Error::New(fmt::format("failed to export spans: rpc error: code = {} desc = {}",
                                          static_cast<int>(status.error_code()),
                                          status.error_message()));
        }
        return Ok();
    }

    Status Shutdown(const Context&) override { return Ok(); }

 private:
    std::unique_ptr<collector::TraceService::Stub> stub_;
    Attributes resource_;
    Duration timeout_;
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
    std::shared_ptr<grpc::ChannelCredentials> creds =
        secure ? grpc::SslCredentials(grpc::SslCredentialsOptions())
               : grpc::InsecureChannelCredentials();
    auto channel = grpc::CreateChannel(target, creds);
    if (!channel) {
        return Error::New(fmt::format("cannot create a channel to {}", target));
    }
    return std::unique_ptr<SpanExporter>(
        std::make_unique<OTLPExporter>(std::move(channel), std::move(resource), timeout));
}

}  // namespace trevask::telemetry
