// Runs the built trevask-execution binary as an operator would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "tests/devstack/service.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // generous: the sanitizer build starts slowly

// The relative job.tmpl names the file the fixture writes into its temporary directory, which is
// also the process's working directory.
constexpr std::string_view kConfig = R"(environment: development
registry_url: http://127.0.0.1:8090
server:
  port: 8082
  shutdown_grace: 2s
redis:
  address: 127.0.0.1:6379
  password: local-dev-password
vault:
  address: http://127.0.0.1:8200
  namespace: trevask
nomad:
  job_template_path: job.tmpl
)";

class ExecutionBinaryTest : public ::testing::Test {
 protected:
    ExecutionBinaryTest() { dir_.Write("job.tmpl", "job \"{{.JobID}}\" {}\n"); }

    // Runs the binary with the fixture's directory as working directory, so a bare file name
    // written with dir_.Write can be passed as an argument.
    std::unique_ptr<Process> Start(std::vector<std::string> args) {
        ProcessOptions options;
        options.args = std::move(args);
        options.working_dir = dir_.Path().string();
        return Process::Start(TREVASK_EXECUTION_BINARY, options);
    }

    // The last line of text, parsed as a JSON record.
    static nlohmann::json LastRecord(const std::string& text) {
        std::string_view rest = text;
        // The trailing newlines go first; otherwise the search below would stop at the final one
        // and leave an empty string to parse, which throws.
        while (rest.ends_with('\n')) {
            rest.remove_suffix(1);
        }
        // With "a\nb" rfind gives 1 and the parse starts at 2. With a single line rfind gives
        // npos, and npos + 1 wraps to 0, so the whole text is parsed.
        return nlohmann::json::parse(rest.substr(rest.rfind('\n') + 1));
    }

    TempDir dir_;
};

TEST_F(ExecutionBinaryTest, HelpPrintsTheUsageAndExitsZero) {
    for (const char* flag : {"-h", "-help", "--help"}) {
        SCOPED_TRACE(flag);
        auto process = Start({flag});
        auto status = process->Wait(kLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Exited(0));
        EXPECT_NE(process->Stderr().find(" -config string\n    \tPath to configuration file "
                                         "(default \"config/execution.yaml\")\n"),
                  std::string::npos)
            << process->Stderr();
    }
}

TEST_F(ExecutionBinaryTest, MalformedCommandLineExitsTwo) {
    // The first is a flag the program does not know, the second a known flag without its value.
    // Both must end with status 2 and the usage text, unlike a bad configuration, which exits 1.
    for (auto args : {std::vector<std::string>{"-nope"}, std::vector<std::string>{"-config"}}) {
        SCOPED_TRACE(args[0]);
        auto process = Start(args);
        auto status = process->Wait(kLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Exited(2));
        EXPECT_NE(process->Stderr().find("Usage of "), std::string::npos) << process->Stderr();
    }
}

TEST_F(ExecutionBinaryTest, ConfigurationFailuresExitOneWithOneRecord) {
    std::string no_port(kConfig);
    // If kConfig no longer held this exact line, find would return npos and erase would throw, so
    // the case cannot quietly run with a valid port. With the line gone the port reads as 0, the
    // value the expected error names.
    no_port.erase(no_port.find("  port: 8082\n"), std::string_view("  port: 8082\n").size());
    const struct {
        std::string name;
        std::string text;
        std::string want_error;
    } cases[] = {
        {"no-port.yaml", no_port, "execution config validation failed: invalid server port: 0"},
        {"bad-level.yaml", std::string(kConfig) + "logging: {level: verbose}\n",
         "unrecognized level: \"verbose\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write(c.name, c.text);
        auto process = Start({"-config", c.name});
        auto status = process->Wait(kLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Exited(1));
        auto record = LastRecord(process->Stderr());
        EXPECT_EQ(record["level"], "error");
        // The two cases fail at different stages: a missing port is refused while the
        // configuration loads, but an unknown level passes that step and is refused when the
        // logger is set up.
        EXPECT_EQ(record["msg"], c.name == "no-port.yaml" ? "failed to load configuration"
                                                          : "failed to initialize logger");
        EXPECT_EQ(record["error"], c.want_error);
        EXPECT_EQ(process->Stdout(), "");
    }
}

// The whole start-up runs against the local stand-ins (a real Redis and the simulators of
// Nomad, Consul, Vault, the identity provider and the registry); then a signal ends it.
TEST_F(ExecutionBinaryTest, ShutsDownCleanlyOnSignal) {
    auto stack = devstack::LocalStack::Start();
    ASSERT_TRUE(stack.has_value()) << stack.error().Text();
    const struct {
        int sig;
        std::string_view name;
        std::string flag;  // how the configuration path is given
    } cases[] = {
        {SIGTERM, "terminated", "-config"},
        {SIGINT, "interrupt", "--config="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = FreeLoopbackPort();
        ASSERT_TRUE(port) << port.error().Text();
        devstack::ServiceSettings settings;
        settings.port = *port;
        settings.readiness_budget = "10s";
        settings.shutdown_grace = "5s";
        const std::string config =
            (*stack)->WriteConfig(dir_.Path().string(), TREVASK_SOURCE_DIR, settings);
        // A flag ending in '=' is joined with the path into one argument, such as
        // "--config=/tmp/x.yaml". The other form passes the flag and the path as two arguments.
        auto process = Start(c.flag.ends_with('=') ? std::vector<std::string>{c.flag + config}
                                                   : std::vector<std::string>{c.flag, config});
        // The signal has to wait until the service answers: before that it would end the process
        // by the default action, and no shutdown lines would be written.
        auto serving = devstack::AwaitServing(*process, settings.port, kLimit);
        ASSERT_TRUE(serving) << serving.error().Text();
        ASSERT_TRUE(process->Signal(c.sig));
        auto status = process->Wait(kLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Exited(0)) << process->Stderr() << process->Stdout();

        // The loader reports on standard error; the service logger writes console lines.
        EXPECT_NE(process->Stderr().find("\"msg\":\"Using user configuration file\""),
                  std::string::npos);
        const std::string out = process->Stdout();
        const size_t received = out.find(
            "\tReceived shutdown signal\t{\"environment\":\"\","
            "\"signal\":\"" +
            std::string(c.name) + "\"}\n");
        const size_t shutting = out.find("\tShutting down execution application");
        const size_t done = out.find("\tExecution application shut down successfully");
        // npos is the largest size_t, so an absent line compares as later than a found one. A
        // missing middle line fails the second comparison, and a missing last line needs its own
        // check against npos.
        ASSERT_NE(received, std::string::npos) << out;
        EXPECT_LT(received, shutting);
        EXPECT_LT(shutting, done);
        EXPECT_NE(done, std::string::npos) << out;
        EXPECT_NE(out.find("\x1b[34minfo\x1b[0m"), std::string::npos);
    }
}

// While the process still waits for its clusters, a signal ends it by the signal's default
// action, without the shutdown sequence.
TEST_F(ExecutionBinaryTest, ASignalBeforeServingEndsTheProcessAtOnce) {
    auto stack = devstack::LocalStack::Start();
    ASSERT_TRUE(stack.has_value()) << stack.error().Text();
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto port = FreeLoopbackPort();
        ASSERT_TRUE(port) << port.error().Text();
        devstack::ServiceSettings settings;
        settings.port = *port;
        settings.nomad_address = "http://127.0.0.1:1";  // never answers
        // Ten minutes is far beyond kLimit, so the process cannot run out of budget within the
        // wait; an end within 20 seconds comes from the signal.
        settings.readiness_budget = "10m";
        auto process = Start(
            {"-config", (*stack)->WriteConfig(dir_.Path().string(), TREVASK_SOURCE_DIR, settings)});
        // This line marks a process that has loaded its configuration but is not serving yet.
        // Signalling without waiting for it could hit an earlier stage of the start-up.
        ASSERT_TRUE(process->WaitForOutput("Configuration loaded successfully", kLimit));
        ASSERT_TRUE(process->Signal(sig));
        auto status = process->Wait(kLimit);
        ASSERT_TRUE(status.has_value()) << "still waiting after the signal";
        // A process killed by a signal has no exit code, so exited is false and the signal number
        // is reported instead. A handler that caught the signal and then exited would fail here.
        EXPECT_FALSE(status->exited);
        EXPECT_EQ(status->signal, sig);
        EXPECT_EQ(process->Stdout().find("Received shutdown signal"), std::string::npos);
    }
}

}  // namespace
}  // namespace trevask::testing
