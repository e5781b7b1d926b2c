/*
 * Runs ParseCommandLine over a table of argument lists and compares the exit status, the message
 * and the config path that come back. The rows fix a flag syntax in which one dash equals two, a
 * value follows "=" or stands as the next argument, and a repeated flag keeps its last value. Help
 * gives status 0 with the usage text, while an error gives status 2 with its own line ahead of
 * that text.
 */
#include "execution/cli.hpp"

#include <gtest/gtest.h>

namespace trevask::execution {
namespace {

// Compared with message character for character, so the spaces before the tab and the final
// newline count.
constexpr std::string_view kUsage =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tPath to configuration file (default \"config/execution.yaml\")\n";

TEST(ParseCommandLine, Cases) {
    const std::string usage(kUsage);
    const struct {
        std::vector<std::string> args;
        std::string want_path;
        // Empty means parsing succeeded and no exit was asked for.
        std::optional<int> want_status;
        std::string want_message;
    } cases[] = {
        {{}, "config/execution.yaml", std::nullopt, ""},
        {{"-config", "x.yaml"}, "x.yaml", std::nullopt, ""},
        {{"-config=x.yaml"}, "x.yaml", std::nullopt, ""},
        {{"--config", "x.yaml"}, "x.yaml", std::nullopt, ""},
        {{"--config=x=y.yaml"}, "x=y.yaml", std::nullopt, ""},
        {{"-config="}, "", std::nullopt, ""},
        {{"-config", "-h"}, "-h", std::nullopt, ""},  // the next argument is the value
        {{"-config", "a", "-config", "b"}, "b", std::nullopt, ""},
        // Parsing stops at the first positional argument; the rest is ignored.
        {{"-config", "x.yaml", "serve", "-bogus"}, "x.yaml", std::nullopt, ""},
        {{"serve", "-config", "x.yaml"}, "config/execution.yaml", std::nullopt, ""},
        {{"-", "-config", "x.yaml"}, "config/execution.yaml", std::nullopt, ""},
        {{"--", "-bogus"}, "config/execution.yaml", std::nullopt, ""},
        {{"-h"}, "config/execution.yaml", 0, usage},
        {{"-help"}, "config/execution.yaml", 0, usage},
        {{"--help"}, "config/execution.yaml", 0, usage},
        {{"-config", "x.yaml", "-h"}, "config/execution.yaml", 0, usage},
        {{"-bogus"}, "", 2, "flag provided but not defined: -bogus\n" + usage},
        {{"--bogus=1"}, "", 2, "flag provided but not defined: -bogus\n" + usage},
        {{"-Config", "x"}, "", 2, "flag provided but not defined: -Config\n" + usage},
        {{"-config"}, "", 2, "flag needs an argument: -config\n" + usage},
        {{"---config", "x"}, "", 2, "bad flag syntax: ---config\n" + usage},
        {{"-=x"}, "", 2, "bad flag syntax: -=x\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CommandLine got = ParseCommandLine("prog", c.args);
        EXPECT_EQ(got.exit_status, c.want_status);
        EXPECT_EQ(got.message, c.want_message);
        // With an exit status expected, the path is not compared, so want_path has no effect in
        // the help and error rows.
        if (!c.want_status) {
            EXPECT_EQ(got.config_path, c.want_path);
        }
    }
}

}  // namespace
}  // namespace trevask::execution
