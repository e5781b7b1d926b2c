// What the service's cost does as the number of instances grows: the real binary against the
// simulators holding 100, 1,000 and 5,000 instances (quiet jobs: running, registered in Consul,
// nothing listening). For each size: the calls a listing and the health view make to Nomad and
// Consul, the service's own CPU time per request (from /proc: what the threads that serve
// requests spent), p50 and p99 latency, and the resident size after the requests; then what one
// changed check costs the Consul watch, and what a quiet cluster costs it per blocking wait. Prints
// Markdown tables.
//
//   build/bench/scale/scale_bench [sizes...]      (default 100 1000 5000)
//
// SCALE_MONITOR_INTERVAL sets the watch's blocking wait (consul.monitor_interval; default 10s).
// With SCALE_HOLD=<file>, it stops once each size has settled, prints the service's PID, URL and
// token to stderr, and goes on when <file> exists (and removes it): time to profile the service
// by hand.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/client.hpp"
#include "execution/adapters/mcp_probe.hpp"
#include "tests/devstack/service.hpp"
#include "tests/devstack/stack.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace trevask;
using namespace std::chrono_literals;
using nlohmann::json;
using trevask::sim::RecordedRequest;

// User and system CPU time, in seconds, of one stat file's process or thread.
double statCPUSeconds(const std::string& text) {
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) {
        fields.push_back(f);
    }
    // utime and stime are fields 14 and 15; fields here start at 3.
    return (std::stod(fields[11]) + std::stod(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process's CPU time, in seconds.
double cpuSeconds(pid_t pid) {
    return statCPUSeconds(readAll("/proc/" + std::to_string(pid) + "/stat"));
}

// The CPU time of one thread, in seconds, to the nanosecond (the scheduler's own account; stat
// counts in ticks of 10 ms).
double threadCPUSeconds(const std::filesystem::path& task) {
    std::istringstream in(readAll(task / "schedstat"));
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

// The CPU time of a process's threads of that name, in seconds.
double threadCPUSeconds(pid_t pid, std::string_view name) {
    double total = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string comm = readAll(task.path() / "comm");
        comm.erase(comm.find_last_not_of('\n') + 1);
        if (comm == name) {
            total += threadCPUSeconds(task.path());
        }
    }
    return total;
}

// The CPU time of the threads that serve requests (the server's I/O threads and workers, which
// also make the request's calls to Nomad and Consul): what a request costs, without the watch,
// the sessions and the probes that run beside it.
double requestCPUSeconds(pid_t pid) {
    return threadCPUSeconds(pid, "http-worker") + threadCPUSeconds(pid, "http-io");
}

double residentMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.empty()
               ? 0
               : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

struct Figures {
    size_t nomad = 0, consul = 0;
    double cpu_per_request_ms = 0, p50_ms = 0, p99_ms = 0;
};

class Bench {
 public:
    Bench(devstack::LocalStack& stack, devstack::ServiceProcess& service)
        : stack_(stack), service_(service) {
        headers_.Set("Authorization", "Bearer " + stack_.Token());
    }

    json get(const std::string& path) {
        auto resp = client_.Get(Context::Background(), service_.URL(path), headers_);
        return resp && resp->status == 200 ? json::parse(resp->body)["data"] : json();
    }

    // The calls a request makes, but for the watch's and the leader's own (blocking health
    // state, session, keys), which run beside it. The service's own CPU per request is what its
    // request threads spent on it: the median of the requests, which a stray burst of the
    // machine's other work does not move.
    Figures measure(const std::string& path, int requests) {
        Figures f;
        std::vector<double> latencies;
        std::vector<double> cpu;
        const pid_t pid = service_.Process().Pid();
        for (int i = 0; i < requests; i++) {
            const double cpu_before = requestCPUSeconds(pid);
            const size_t nomad_before = stack_.Nomad().RequestCount();
            const size_t consul_before = stack_.Consul().RequestCount();
            const auto started = std::chrono::steady_clock::now();
            auto resp = client_.Get(Context::Background(), service_.URL(path), headers_);
            latencies.push_back(std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
            cpu.push_back((requestCPUSeconds(pid) - cpu_before) * 1000.0);
            if (!resp || resp->status != 200) {
                std::fprintf(stderr, "%s failed\n", path.c_str());
            }
            f.nomad = stack_.Nomad().RequestCount() - nomad_before;
            f.consul = 0;
            for (const RecordedRequest& r : stack_.Consul().Requests(consul_before)) {
                const std::string& t = r.target;
                f.consul += !t.starts_with("/v1/health/state/") && !t.starts_with("/v1/session/") &&
                                    !t.starts_with("/v1/kv/")
                                ? 1
                                : 0;
            }
        }
        f.cpu_per_request_ms = percentile(cpu, 0.5);
        f.p50_ms = percentile(latencies, 0.5);
        f.p99_ms = percentile(latencies, 0.99);
        return f;
    }

    // Waits until the health view shows n instances, each with its endpoint.
    bool settled(size_t n) {
        for (int i = 0; i < 600; i++) {
            json health = get("/v1/admin/instances/health");
            if (!health.is_null() && health["total_count"] == n) {
                bool all = true;
                for (const json& e : health["instances"]) {
                    all = all && !e.value("endpoint_url", "").empty();
                }
                if (all) {
                    return true;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // What a changed check costs the watch, over several changes one after another: the Consul
    // calls until the watch blocks again, the CPU of its thread (which also runs the leader's
    // monitor over the new snapshot), and the time from the change to the read of its service.
    struct Changes {
        double queries = 0, reads = 0, cpu_ms = 0, p50_ms = 0, p99_ms = 0;
    };
    Changes changes(const std::string& batch, int count) {
        const pid_t pid = service_.Process().Pid();
        Changes c;
        std::vector<double> latencies;
        for (int i = 0; i < count; i++) {
            const std::string service = fmt::format("mcp-{}{}", batch, i);
            std::string id;
            for (const auto& svc : stack_.Consul().Services()) {
                if (svc.name == service) {
                    id = svc.id;
                }
            }
            const size_t before = stack_.Consul().RequestCount();
            const double cpu_before = threadCPUSeconds(pid, "consul-watch");
            const auto started = std::chrono::steady_clock::now();
            stack_.Consul().SetCheckStatus(id, "critical");
            // Read, then blocking again: a health state query after the read.
            const std::string read = "/v1/health/service/" + service;
            bool was_read = false, blocks = false;
            size_t seen = before;
            for (int wait = 0; wait < 20000 && !blocks; wait++) {
                for (const RecordedRequest& r : stack_.Consul().Requests(seen)) {
                    seen++;
                    const std::string path = r.target.substr(0, r.target.find('?'));
                    if (!was_read && path == read) {
                        was_read = true;
                        latencies.push_back(std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
                    } else if (was_read && path.starts_with("/v1/health/state/")) {
                        blocks = true;
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
            auto [queries, reads] = countSince(before);
            c.queries += static_cast<double>(queries) / count;
            c.reads += static_cast<double>(reads) / count;
            c.cpu_ms += (threadCPUSeconds(pid, "consul-watch") - cpu_before) * 1000 / count;
        }
        c.p50_ms = percentile(latencies, 0.5);
        c.p99_ms = percentile(latencies, 0.99);
        return c;
    }

    // Calls of the watch while nothing changes, over a time: health state queries and reads,
    // and the service's CPU seconds per second meanwhile.
    struct Quiet {
        size_t state = 0, reads = 0;
        double cpu_per_second = 0;
    };
    Quiet quiet(std::chrono::seconds d) {
        const size_t before = stack_.Consul().RequestCount();
        const double cpu_before = cpuSeconds(service_.Process().Pid());
        std::this_thread::sleep_for(d);
        Quiet q;
        std::tie(q.state, q.reads) = countSince(before);
        q.cpu_per_second = (cpuSeconds(service_.Process().Pid()) - cpu_before) / d.count();
        return q;
    }

 private:
    std::pair<size_t, size_t> countSince(size_t before) {
        size_t state = 0, reads = 0;
        for (const RecordedRequest& r : stack_.Consul().Requests(before)) {
            state += r.target.starts_with("/v1/health/state/") ? 1 : 0;
            reads += r.target.starts_with("/v1/health/service/") ? 1 : 0;
        }
        return {state, reads};
    }

    devstack::LocalStack& stack_;
    devstack::ServiceProcess& service_;
    http::Client client_{http::ClientOptions{.timeout = 120s}};
    http::Headers headers_;
};

// The bytes the prober keeps for n instances: their last results and next times.
size_t proberBytes(size_t n) {
    const size_t before = mallinfo2().uordblks;
    auto health = std::make_shared<execution::service::MCPHealth>(execution::Health{});
    for (size_t i = 0; i < n; i++) {
        execution::model::MCPProbeResult r{.Initialized = true,
                                           .ProtocolVersion = "2025-06-18",
                                           .ServerName = "weather-server",
                                           .ServerVersion = "1.2.3",
                                           .Capabilities = {"tools", "logging"},
                                           .ToolsCount = 4};
        health->Put(fmt::format("mcp-trevask-weather{}-abcdefgh", i), std::move(r));
    }
    const size_t after = mallinfo2().uordblks;
    return (after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; i++) {
        sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {100, 1000, 5000};
    }
    auto stack = devstack::LocalStack::Start();
    if (!stack) {
        std::fprintf(stderr, "stack: %s\n", stack.error().Text().c_str());
        return 1;
    }
    testing::TempDir dir;
    devstack::ServiceSettings settings{
        .log_level = "warn", .rate_limit = false, .mcp_probe_interval = "1h"};
    if (const char* interval = std::getenv("SCALE_MONITOR_INTERVAL")) {
        settings.monitor_interval = interval;
    }
    auto service = devstack::ServiceProcess::Start(
        **stack, TREVASK_EXECUTION_BINARY, dir.Path().string(), TREVASK_SOURCE_DIR, settings, 60s);
    if (!service) {
        std::fprintf(stderr, "service: %s\n", service.error().Text().c_str());
        return 1;
    }
    Bench bench(**stack, **service);
    std::printf(
        "| instances | request | Nomad calls | Consul calls | CPU per request | CPU per "
        "instance | p50 | p99 | resident |\n|---|---|---|---|---|---|---|---|---|\n");
    int made = 0;
    std::vector<std::string> watch_rows;
    for (int n : sizes) {
        // Each batch under server names of its own, so that its numbers are new jobs.
        std::string job(sim::kQuietJobTemplate);
        const std::string batch = fmt::format("b{}x", n);
        for (size_t at = job.find("quiet"); at != std::string::npos; at = job.find("quiet", at)) {
            job.replace(at, 5, batch);
        }
        const int batch_size = n - made;
        auto jobs = (*stack)->Nomad().RunQuietJobs(job, batch_size);
        if (!jobs) {
            std::fprintf(stderr, "jobs: %s\n", jobs.error().Text().c_str());
            return 1;
        }
        made = n;
        if (!bench.settled(static_cast<size_t>(n))) {
            std::fprintf(stderr, "the service did not settle at %d instances\n", n);
        }
        if (const char* hold = std::getenv("SCALE_HOLD")) {
            std::fprintf(stderr, "holding at %d instances: pid %d url %s token %s\n", n,
                         static_cast<int>((*service)->Process().Pid()), (*service)->URL("").c_str(),
                         (*stack)->Token().c_str());
            while (!std::filesystem::exists(hold)) {
                std::this_thread::sleep_for(200ms);
            }
            std::filesystem::remove(hold);
        }
        // The new instances' started events go out 30 s after they first passed: only then does
        // nothing change.
        std::this_thread::sleep_for(35s);
        const Bench::Quiet quiet = bench.quiet(25s);
        for (const char* path : {"/v1/instances", "/v1/admin/instances/health"}) {
            Figures f = bench.measure(path, 30);
            const double rss = residentMiB((*service)->Process().Pid());
            std::printf(
                "| %d | `GET %s` | %zu | %zu | %.2f ms | %.2f µs | %.1f ms | %.1f ms | %.1f MiB "
                "|\n",
                n, path, f.nomad, f.consul, f.cpu_per_request_ms, f.cpu_per_request_ms * 1000.0 / n,
                f.p50_ms, f.p99_ms, rss);
        }
        // Ten changes, or one for each instance of a smaller batch.
        const int change_count = std::min(10, batch_size);
        const Bench::Changes changed = bench.changes(batch, change_count);
        watch_rows.push_back(fmt::format(
            "| {} | {} queries, {} reads in 25 s; idle CPU {:.1f} ms/s | {:.1f} queries, {:.1f} "
            "reads; watch CPU {:.2f} ms; read after {:.1f} ms (p50), {:.1f} ms (p99) |",
            n, quiet.state, quiet.reads, quiet.cpu_per_second * 1000, changed.queries,
            changed.reads, changed.cpu_ms, changed.p50_ms, changed.p99_ms));
    }
    std::printf(
        "\n| instances | Consul watch, nothing changing | one check changing (up to 10 changes) |\n"
        "|---|---|---|\n");
    for (const std::string& row : watch_rows) {
        std::printf("%s\n", row.c_str());
    }
    std::printf("\nprober: %zu bytes kept per instance\n", proberBytes(5000));
    (*service)->Stop(30s);
    return 0;
}
