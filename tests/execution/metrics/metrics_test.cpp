/*
 * Checks the metrics that NewExecutionMetrics registers by reading the text the registry's Gather
 * returns. Each test makes its own registry, so samples do not leak from one test to another.
 * Metrics with labels show series only after WithLabelValues has been used, hence the pattern of
 * gathering, recording and gathering again. The first test looks for chosen lines, the second
 * compares the complete list of families and the label names, and the third hands the text to
 * promtool.
 */
#include "execution/metrics/metrics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::execution::metrics {
namespace {

TEST(ExecutionMetrics, NamesHelpAndBuckets) {
    telemetry::Registry reg;
    auto capture = std::make_shared<trevask::testing::LogCapture>();
    ExecutionMetrics m = NewExecutionMetrics(trevask::testing::CaptureLogger(capture), reg);
    auto init = capture->WithMessage("Initializing service metrics");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["namespace"], "trevask");
    EXPECT_EQ(init[0]["subsystem"], "execution");

    std::string text = reg.Gather();
    // Only the unlabelled ones have samples before anything is recorded.
    for (std::string line : {
             "# HELP trevask_execution_http_requests_active Number of active HTTP requests\n"
             "# TYPE trevask_execution_http_requests_active gauge\n"
             "trevask_execution_http_requests_active 0\n",
             "# HELP trevask_execution_mcp_servers_running Number of running MCP server "
             "instances\n# TYPE trevask_execution_mcp_servers_running gauge\n",
             "# HELP trevask_execution_instance_startup_duration_seconds Instance startup "
             "duration in seconds\n",
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"1\"} 0\n"
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"2\"} 0\n"
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"5\"} 0\n"
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"10\"} 0\n"
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"20\"} 0\n"
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"30\"} 0\n"
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"60\"} 0\n"
             "trevask_execution_instance_startup_duration_seconds_bucket{le=\"+Inf\"} 0\n",
         }) {
        // An expected text may span several lines, so finding it also proves that those lines
        // stand next to each other in this order, as the rising bucket bounds from 1 to +Inf must.
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // A vector declares itself before its first series, with no samples.
    EXPECT_NE(text.find("# TYPE trevask_execution_http_requests_total counter\n"),
              std::string::npos);
    // The open brace makes this match a sample line, as the HELP and TYPE lines have the bare
    // name.
    EXPECT_EQ(text.find("trevask_execution_http_requests_total{"), std::string::npos);

    // Every vector, fed once, shows its name, help, labels and buckets.
    m.RequestsTotal->WithLabelValues({"GET", "/x", "200"}).Inc();
    // Buckets are cumulative: 0.003 is below 0.005, the smallest bound expected here, so each
    // bound listed for this histogram counts 1.
    m.RequestDuration->WithLabelValues({"GET", "/x"}).Observe(0.003);
    m.ErrorsTotal->WithLabelValues({"1", "GET", "/x"}).Inc();
    m.InstanceOperations->WithLabelValues({"start", "success"}).Inc();
    // The value 1 lies above the 0.5 bound and below 30, so those two buckets are expected to hold
    // 0 and 1.
    m.InstanceDuration->WithLabelValues({"start"}).Observe(1);
    m.HealthChecks->WithLabelValues({"passing"}).Inc();
    m.HealthCheckDuration->WithLabelValues({"i-1"}).Observe(0.2);
    m.ResourceUsage->WithLabelValues({"cpu", "i-1"}).Set(0.5);
    m.MessagesDeadLettered->WithLabelValues({"registry.server.updated"}).Inc();
    m.EventsDropped->Inc();
    // RecordError counts in errors_total with internal as the method, its first argument as the
    // type and its second as the path. That series is separate from the one with type 1 fed above,
    // so its count is 1, not 2.
    m.RecordError("db", "query");
    text = reg.Gather();
    for (std::string line : {
             "# HELP trevask_execution_http_requests_total Total number of HTTP requests "
             "received\n",
             "trevask_execution_http_requests_total{method=\"GET\",path=\"/x\",status=\"200\"} 1\n",
             "# HELP trevask_execution_http_request_duration_seconds HTTP request duration in "
             "seconds\n",
             "trevask_execution_http_request_duration_seconds_bucket{method=\"GET\",path=\"/x\","
             "le=\"0.005\"} 1\n",
             "trevask_execution_http_request_duration_seconds_bucket{method=\"GET\",path=\"/x\","
             "le=\"0.01\"} 1\n",
             "le=\"0.025\"} 1\n",
             "le=\"0.05\"} 1\n",
             "le=\"0.1\"} 1\n",
             "le=\"0.25\"} 1\n",
             "path=\"/x\",le=\"0.5\"} 1\n",
             "path=\"/x\",le=\"2.5\"} 1\n",
             "path=\"/x\",le=\"10\"} 1\n",
             "# HELP trevask_execution_errors_total Total number of errors by type\n",
             "trevask_execution_errors_total{type=\"db\",method=\"internal\",path=\"query\"} 1\n",
             "# HELP trevask_execution_instance_operations_total Instance operations by "
             "operation and status\n",
             "# HELP trevask_execution_instance_operation_duration_seconds Instance operation "
             "duration in seconds\n",
             "trevask_execution_instance_operation_duration_seconds_bucket{operation=\"start\","
             "le=\"0.5\"} 0\n",
             "operation=\"start\",le=\"30\"} 1\n",
             "# HELP trevask_execution_health_checks_total Health checks by status\n",
             "# HELP trevask_execution_health_check_duration_seconds Health check duration in "
             "seconds\n",
             "trevask_execution_health_check_duration_seconds_bucket{instance=\"i-1\",le=\"0.01\"} "
             "0\n",
             "instance=\"i-1\",le=\"0.5\"} 1\n",
             "# HELP trevask_execution_resource_usage Resource usage by instance\n",
             "trevask_execution_resource_usage{resource=\"cpu\",instance=\"i-1\"} 0.5\n",
             "trevask_execution_messages_dead_lettered_total{topic=\"registry.server.updated\"} "
             "1\n",
             "trevask_execution_events_dropped_total 1\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// What the alerts and the dashboard read: every family's name, type and help, and the labels
// of every vector. Nothing else is registered.
TEST(ExecutionMetrics, EveryFamilyKeepsItsNameTypeHelpAndLabels) {
    telemetry::Registry reg;
    ExecutionMetrics m = NewExecutionMetrics(logger::NewNop(), reg);
    // The list is sorted by name because the gathered text is compared in order, so a new family
    // has to go in at its sorted place. An underscore sorts before the lower-case letters, which
    // puts health_check_duration_seconds ahead of health_checks_total.
    const struct {
        std::string_view name, type, help;
    } families[] = {
        {"errors_total", "counter", "Total number of errors by type"},
        {"events_consumed_total", "counter", "Registry entries handled, by topic and result"},
        {"events_dropped_total", "counter", "Server events dropped without being published"},
        {"events_published_total", "counter", "Server events published, by topic"},
        {"health_check_duration_seconds", "histogram", "Health check duration in seconds"},
        {"health_checks_total", "counter", "Health checks by status"},
        {"http_connections_active", "gauge", "Number of open HTTP connections"},
        {"http_connections_refused_total", "counter",
         "HTTP connections closed at once because the connection limit was reached"},
        {"http_request_duration_seconds", "histogram", "HTTP request duration in seconds"},
        {"http_requests_active", "gauge", "Number of active HTTP requests"},
        {"http_requests_total", "counter", "Total number of HTTP requests received"},
        {"image_verifications_total", "counter",
         "Checks of image signatures before a launch, by result"},
        {"instance_operation_duration_seconds", "histogram",
         "Instance operation duration in seconds"},
        {"instance_operations_total", "counter", "Instance operations by operation and status"},
        {"instance_restarts_total", "counter", "Instances restarted in place through the API"},
        {"instance_startup_duration_seconds", "histogram", "Instance startup duration in seconds"},
        {"leader", "gauge",
         "1 while this replica is the leader that runs the singleton work, else 0"},
        {"log_streams_active", "gauge", "Instance logs being followed by clients"},
        {"mcp_probe_failing", "gauge", "1 while the last MCP probe of the instance failed, else 0"},
        {"mcp_probes_total", "counter", "MCP protocol probes of hosted instances by result"},
        {"mcp_servers_running", "gauge", "Number of running MCP server instances"},
        {"messages_dead_lettered_total", "counter",
         "Registry entries moved to a dead-letter stream"},
        {"ready", "gauge",
         "1 while the replica's dependencies answer and it is subscribed, else 0"},
        {"resource_usage", "gauge", "Resource usage by instance"},
        {"task_failures_total", "counter",
         "Tasks of the service's threads that ended in an exception"},
    };
    std::string declared;
    for (const auto& f : families) {
        declared +=
            fmt::format("# HELP trevask_execution_{0} {1}\n# TYPE trevask_execution_{0} {2}\n",
                        f.name, f.help, f.type);
    }
    std::istringstream text(reg.Gather());
    std::string gathered;
    for (std::string line; std::getline(text, line);) {
        // Sample lines do not begin with "# ", so this keeps the declarations alone. getline
        // removes the newline, which has to be put back to equal the text built above.
        if (line.starts_with("# ")) {
            gathered += line + "\n";
        }
    }
    // Comparing the whole text catches a family that is missing, added, renamed, retyped or out of
    // order, which a search for single lines would not.
    EXPECT_EQ(gathered, declared);

    using Labels = std::vector<std::string>;
    // The order of the names matters as well as the names: callers pass label values by position,
    // so swapping two names would put values under the wrong labels without any error.
    const struct {
        std::string_view vector;
        const Labels& got;
        Labels want;
    } vectors[] = {
        {"RequestsTotal", m.RequestsTotal->LabelNames(), {"method", "path", "status"}},
        {"RequestDuration", m.RequestDuration->LabelNames(), {"method", "path"}},
        {"ErrorsTotal", m.ErrorsTotal->LabelNames(), {"type", "method", "path"}},
        {"InstanceOperations", m.InstanceOperations->LabelNames(), {"operation", "status"}},
        {"InstanceDuration", m.InstanceDuration->LabelNames(), {"operation"}},
        {"HealthChecks", m.HealthChecks->LabelNames(), {"status"}},
        {"HealthCheckDuration", m.HealthCheckDuration->LabelNames(), {"instance"}},
        {"ResourceUsage", m.ResourceUsage->LabelNames(), {"resource", "instance"}},
        {"MessagesDeadLettered", m.MessagesDeadLettered->LabelNames(), {"topic"}},
        {"MCPProbes", m.MCPProbes->LabelNames(), {"result"}},
        {"MCPProbeFailing", m.MCPProbeFailing->LabelNames(), {"job_id"}},
        {"TaskFailures", m.TaskFailures->LabelNames(), {"task"}},
        {"EventsPublished", m.EventsPublished->LabelNames(), {"topic"}},
        {"EventsConsumed", m.EventsConsumed->LabelNames(), {"topic", "result"}},
        {"ImageVerifications", m.ImageVerifications->LabelNames(), {"result"}},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.vector);
        EXPECT_EQ(v.got, v.want);
    }
}

// The exposition of every metric, with series, passes Prometheus' own linter.
TEST(Exposition, PassesPromtool) {
    // std::system runs the command in a shell, where command -v returns 0 if promtool can be
    // found. Any other result skips the test, so a machine without promtool does not report a
    // failure.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool not found (Debian package prometheus): exposition not linted";
    }
    telemetry::Registry reg;
    ExecutionMetrics m = NewExecutionMetrics(logger::NewNop(), reg);
    m.RequestsTotal->WithLabelValues({"GET", "/v1/instances/:id", "200"}).Inc();
    m.RequestDuration->WithLabelValues({"GET", "/v1/instances/:id"}).Observe(0.02);
    // The path holds a quote, a backslash and a newline, three characters the exposition format
    // escapes in label values; a raw newline would cut the sample line in two.
    m.ErrorsTotal->WithLabelValues({"1", "GET", "/a \"quoted\" \\ path\n"}).Inc();
    m.InstanceOperations->WithLabelValues({"start", "success"}).Inc();
    m.InstanceDuration->WithLabelValues({"start"}).Observe(3);
    m.StartupDuration->Observe(12);
    m.HealthChecks->WithLabelValues({"passing"}).Inc();
    m.HealthCheckDuration->WithLabelValues({"i-1"}).Observe(0.04);
    m.ResourceUsage->WithLabelValues({"memory", "i-1"}).Set(128e6);
    m.ServersRunning->Set(3);

    trevask::testing::TempDir dir;
    std::string file = (dir.Path() / "metrics.txt").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool opens it. A named stream would have to be closed first.
    std::ofstream(file) << reg.Gather();
    // promtool reads the exposition from standard input. popen passes back standard output alone,
    // so 2>&1 is needed to get messages written to standard error as well.
    std::string command = "promtool check metrics < " + file + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    // fread returns 0 at end of file or on an error, which ends the loop. A short last block is
    // added with its real length n, not the size of buf.
    while (size_t n = fread(buf, 1, sizeof(buf), pipe)) {
        output.append(buf, n);
    }
    // pclose waits for the command and returns its wait status, which is 0 for a normal exit with
    // code 0. It must come after the read loop, as it closes the pipe.
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output << "\n--- exposition ---\n" << reg.Gather();
    // This is stricter than the exit status: a message fails the test even when promtool exits
    // with 0.
    EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace trevask::execution::metrics
