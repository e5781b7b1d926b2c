/*
 * Runs a fixed list of dependency probes one after another and condenses their answers into a
 * report, either on demand or repeatedly from Watch, which keeps only the on_result call.
 */
#include "execution/readiness.hpp"

namespace trevask::execution {

Readiness::Readiness(std::vector<Probe> probes, std::function<std::string()> role,
                     std::function<void(bool ready)> on_result, Duration probe_timeout)
    : probes_(std::move(probes)),
      role_(std::move(role)),
      on_result_(std::move(on_result)),
      probe_timeout_(probe_timeout) {}

Readiness::Report Readiness::Check(const Context& ctx, bool show_errors) const {
    Report report;
    for (const Probe& probe : probes_) {
        // Each probe gets a fresh timeout, so three that hang take about 6 s at the default 2 s.
        auto [bounded, cancel] = WithTimeout(ctx, probe_timeout_);
        ScopedCancel release(cancel);
        Status status = probe.check(bounded);
        report.checks[probe.name] = status        ? "ok"
                                    : show_errors ? status.error().Text()
                                                  : "unavailable";
        if (!status) {
            report.failed.push_back(probe.name);
        }
    }
    report.role = role_ ? role_() : "leader";
    if (on_result_) {
        // With no probes, failed stays empty and this reports ready.
        on_result_(report.Ready());
    }
    return report;
}

void Readiness::Watch(const Context& ctx, Duration interval) const {
    while (!ctx.Done()) {
        (void)Check(ctx, false);
        SleepFor(ctx, interval);
    }
}

}  // namespace trevask::execution
