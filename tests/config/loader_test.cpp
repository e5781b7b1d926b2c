/*
 * Runs the configuration loader against files in a temporary directory and checks the values it
 * yields together with the log records it leaves. Load places the example file, switches the
 * working directory so that the loader's relative example path resolves there, and sends the log
 * to log_. Summary then flattens those records into text that can be compared whole. The log and
 * directory last for one test, so the table-driven tests clear the log before each case, while
 * files written for one case stay for the next.
 */
#include "common/config/loader.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace trevask::config {
namespace {

using testing::LogCapture;
using testing::ScopedChdir;
using testing::TempDir;

// Each record as "level msg", with the fields that the loader adds after the context.
std::vector<std::string> Summary(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.Records()) {
        std::string line = r["level"].get<std::string>() + " " + r["msg"].get<std::string>();
        // Fields are appended in this fixed order, and absent ones are skipped, so the order in
        // which the loader attached them does not affect the comparison.
        for (const char* key : {"service", "file", "prefix", "error"}) {
            if (r.contains(key)) {
                line += fmt::format(" {}={}", key, r[key].get<std::string>());
            }
        }
        out.push_back(line);
    }
    return out;
}

class LoaderTest : public ::testing::Test {
 protected:
    // Loads in a fresh working directory, which has the example file when example is set.
    Result<std::shared_ptr<Config>> Load(const std::string& user_path,
                                         const char* example = nullptr) {
        // A null example writes nothing, but it does not remove an example that an earlier call in
        // the same test has written.
        if (example != nullptr) {
            dir_.Write("docker/execution.example.yaml", example);
        }
        // The guard has to live until the return expression is evaluated, because the loader looks
        // for docker/execution.example.yaml relative to the working directory.
        ScopedChdir cd(dir_.Path());
        return NewConfigLoader("execution", testing::CaptureLogger(log_)).Load(user_path);
    }

    TempDir dir_;
    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
};

// The example sets port 1 and the user file 8080, so reading 8080 shows that the user's file was
// the one used. The exact record list also shows that no example record was logged.
TEST_F(LoaderTest, UserFileThenEnvironment) {
    const std::string user = dir_.Write("conf/service.yaml", "server:\n  port: 8080\n");
    auto store = Load(user, "server:\n  port: 1\n");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    EXPECT_EQ((*store)->Int("server.port").value_or(0), 8080);
    EXPECT_EQ(Summary(*log_),
              (std::vector<std::string>{
                  "info Using user configuration file service=execution file=" + user,
                  "debug Registered environment variable source service=execution "
                  "prefix=MCP_",
                  "info Configuration loaded successfully service=execution",
              }));
}

TEST_F(LoaderTest, FallsBackToTheExampleFile) {
    const std::string missing = (dir_.Path() / "missing.yaml").string();
    const std::string txt = dir_.Write("service.txt", "server:\n  port: 8080\n");
    // The three ways to reach the example: a path that does not exist, an existing file of an
    // unsupported type, and no path at all. The first two log a warning with the reason; the empty
    // path is skipped silently.
    const struct {
        std::string user_path;
        std::string first_record;  // empty when the user path is empty
    } cases[] = {
        {missing,
         "warn User config file not found, falling back to example service=execution "
         "file=" +
             missing + " error=stat " + missing + ": No such file or directory"},
        {txt, "warn Failed to load user config file service=execution file=" + txt +
                  " error=unsupported file type: txt"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_path);
        log_->Clear();
        auto store = Load(c.user_path, "server:\n  port: 1\n");
        ASSERT_TRUE(store.has_value()) << store.error().Text();
        EXPECT_EQ((*store)->Int("server.port").value_or(0), 1);
        std::vector<std::string> want;
        if (!c.first_record.empty()) {
            want.push_back(c.first_record);
        }
        want.push_back(
            "info Using example configuration as default service=execution "
            "file=docker/execution.example.yaml");
        want.push_back(
            "debug Registered environment variable source service=execution prefix=MCP_");
        want.push_back("info Configuration loaded successfully service=execution");
        EXPECT_EQ(Summary(*log_), want);
    }
}

// Having no file is a warning, not an error. The load still succeeds, and server.port comes from
// MCP_SERVER_PORT alone.
TEST_F(LoaderTest, NoFileAtAllLeavesTheEnvironmentAlone) {
    testing::ScopedEnv port("MCP_SERVER_PORT", "8080");
    auto store = Load("");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    EXPECT_EQ((*store)->Int("server.port").value_or(0), 8080);
    auto records = Summary(*log_);
    // One warning for the example, then the environment source and success records; the empty user
    // path adds none.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0],
              "warn Example config file not found service=execution "
              "file=docker/execution.example.yaml error=stat docker/execution.example.yaml: No "
              "such file or directory");
}

// Both paths exist and end in .yaml, so they are accepted as sources and fail only when read. From
// that point the loader reports the error instead of falling back, even though a usable example is
// present.
TEST_F(LoaderTest, RegisteredFileThatCannotBeReadFailsTheLoad) {
    std::filesystem::create_directories(dir_.Path() / "conf.yaml");
    const struct {
        std::string path;
        std::string want_prefix;
    } cases[] = {
        {(dir_.Path() / "conf.yaml").string(),
         "failed to load configuration for execution: failed to load from source: configuration "
         "path is a directory, not a file: " +
             (dir_.Path() / "conf.yaml").string()},
        {dir_.Write("bad.yaml", "server: {port: [1\n"),
         "failed to load configuration for execution: failed to load from source: error reading "
         "configuration file: yaml: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        log_->Clear();
        auto store = Load(c.path, "server:\n  port: 1\n");
        ASSERT_FALSE(store.has_value());
        // Only the start is compared, since the YAML parser's own message follows "yaml: ".
        EXPECT_TRUE(store.error().Text().starts_with(c.want_prefix)) << store.error().Text();
        EXPECT_TRUE(log_->WithMessage("Configuration loaded successfully").empty());
        EXPECT_TRUE(log_->WithMessage("Using example configuration as default").empty());
    }
}

}  // namespace
}  // namespace trevask::config
