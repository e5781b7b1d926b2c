#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trevask::execution {

inline constexpr const char* kDefaultConfigPath = "config/execution.yaml";

// The outcome of reading the command line: the configuration path, or an exit status with the
// text to print on standard error (usage, or an error and the usage).
struct CommandLine {
    std::string config_path = kDefaultConfigPath;
    std::optional<int> exit_status;
    std::string message;
};

// Reads the one option, -config, with the usual single-dash conventions: "-config x",
// "-config=x", two dashes alike; -h/-help print the usage (status 0); an unknown or malformed
// option prints an error and the usage (status 2); parsing stops at the first argument that is
// not an option, and such arguments are ignored.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace trevask::execution
