#include "common/telemetry/propagation.hpp"

#include <mutex>

#include "common/core/strings.hpp"
#include "common/core/trace_context.hpp"

namespace trevask::telemetry {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;  // upper case is not allowed in traceparent
}

template <size_t N>
bool parseHex(std::string_view text, std::array<uint8_t, N>& out) {
    if (text.size() != N * 2) {
        return false;
    }
    for (size_t i = 0; i < N; i++) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

class TraceContextPropagator final : public TextMapPropagator {
 public:
    Context Extract(const Context& ctx, const http::Headers& headers) const override {
        // version "-" trace-id "-" parent-id "-" flags; later versions may append fields.
        std::string value = headers.Get("traceparent");
        if (value.size() < 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') {
            return ctx;
        }
        std::array<uint8_t, 1> version{};
        std::array<uint8_t, 1> flags{};
        SpanContext sc;
        if (!parseHex(std::string_view(value).substr(0, 2), version) || version[0] == 0xff ||
            !parseHex(std::string_view(value).substr(3, 32), sc.trace_id) ||
            !parseHex(std::string_view(value).substr(36, 16), sc.span_id) ||
            !parseHex(std::string_view(value).substr(53, 2), flags) ||
            (version[0] == 0 && value.size() != 55) || (value.size() > 55 && value[55] != '-')) {
            return ctx;
        }
        sc.trace_flags = flags[0] & 0x01;
        sc.remote = true;
        if (!sc.IsValid()) {
            return ctx;
        }
        sc.trace_state = headers.Get("tracestate");
        return WithValue(ctx, kSpanContextKey, sc);
    }

    void Inject(const Context& ctx, http::Headers& headers) const override {
        const SpanContext* sc = ctx.Value(kSpanContextKey);
        if (sc == nullptr || !sc->IsValid()) {
            return;
        }
        headers.Set("traceparent", "00-" + sc->TraceIDHex() + "-" + sc->SpanIDHex() +
                                       (sc->IsSampled() ? "-01" : "-00"));
        if (!sc->trace_state.empty()) {
            headers.Set("tracestate", sc->trace_state);
        }
    }
};

class BaggagePropagator final : public TextMapPropagator {
 public:
    Context Extract(const Context& ctx, const http::Headers& headers) const override {
        Baggage baggage;
        for (const std::string& header : headers.Values("baggage")) {
            std::string_view rest = header;
            while (!rest.empty()) {
                size_t comma = rest.find(',');
                std::string_view member = rest.substr(0, comma);
                rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
                member = member.substr(0, member.find(';'));  // properties are dropped
                size_t eq = member.find('=');
                if (eq == std::string_view::npos) {
                    continue;
                }
                std::string_view key = TrimSpace(member.substr(0, eq));
                auto value = http::PercentDecode(TrimSpace(member.substr(eq + 1)));
                if (!key.empty() && value) {
                    baggage[std::string(key)] = *value;
                }
            }
        }
        if (baggage.empty()) {
            return ctx;
        }
        return WithValue(ctx, kBaggageKey, std::move(baggage));
    }

    void Inject(const Context& ctx, http::Headers& headers) const override {
        const Baggage* baggage = ctx.Value(kBaggageKey);
        if (baggage == nullptr || baggage->empty()) {
            return;
        }
        std::string value;
        for (const auto& [k, v] : *baggage) {
            if (!value.empty()) {
                value.push_back(',');
            }
            value += k + "=" + http::PercentEncode(v);
        }
        headers.Set("baggage", value);
    }
};

class CompositePropagator final : public TextMapPropagator {
 public:
    explicit CompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> parts)
        : parts_(std::move(parts)) {}

    Context Extract(const Context& ctx, const http::Headers& headers) const override {
        Context out = ctx;
        for (const auto& p : parts_) {
            out = p->Extract(out, headers);
        }
        return out;
    }
    void Inject(const Context& ctx, http::Headers& headers) const override {
        for (const auto& p : parts_) {
            p->Inject(ctx, headers);
        }
    }

 private:
    std::vector<std::shared_ptr<TextMapPropagator>> parts_;
};

std::mutex global_mu;
std::shared_ptr<TextMapPropagator> global_propagator;  // Guarded by global_mu.

}  // namespace

std::shared_ptr<TextMapPropagator> NewTraceContextPropagator() {
    return std::make_shared<TraceContextPropagator>();
}

std::shared_ptr<TextMapPropagator> NewBaggagePropagator() {
    return std::make_shared<BaggagePropagator>();
}

std::shared_ptr<TextMapPropagator> NewCompositePropagator(
    std::vector<std::shared_ptr<TextMapPropagator>> parts) {
    return std::make_shared<CompositePropagator>(std::move(parts));
}

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator) {
    std::lock_guard lock(global_mu);
    global_propagator = std::move(propagator);
}

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
    std::lock_guard lock(global_mu);
    if (!global_propagator) {
        return NewCompositePropagator({});
    }
    return global_propagator;
}

}  // namespace trevask::telemetry
