/*
 * Turns the argument list into a configuration path or an early exit, scanning left to right and
 * printing nothing itself. An error or a help request returns at once and discards any path read
 * so far. Otherwise the last -config given wins.
 */
#include "execution/cli.hpp"

#include <fmt/format.h>

namespace trevask::execution {
namespace {

std::string usage(const std::string& program) {
    return fmt::format(
        "Usage of {}:\n  -config string\n    \tPath to configuration file (default \"{}\")\n",
        program, kDefaultConfigPath);
}

CommandLine fail(const std::string& program, const std::string& error) {
    return {.config_path = kDefaultConfigPath,
            .exit_status = 2,
            .message = error + "\n" + usage(program)};
}

}  // namespace

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
    CommandLine result;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        // A lone "-" or an empty argument counts as positional; the size test also keeps arg[1]
        // below in range.
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // the first positional argument ends the options
        }
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) {
            break;  // "--" ends the options
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail(program, "bad flag syntax: " + arg);
        }
        std::optional<std::string> value;
        // Splits at the first "=", so "-config=a=b" yields "a=b", and "-config=" yields an empty
        // value that still counts as given.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") {
            return {.config_path = kDefaultConfigPath, .exit_status = 0, .message = usage(program)};
        }
        if (name != "config") {
            return fail(program, "flag provided but not defined: -" + name);
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                return fail(program, "flag needs an argument: -" + name);
            }
            // Takes the next argument whatever it looks like: "-config -h" sets the path to "-h".
            value = args[++i];
        }
        result.config_path = *value;
    }
    return result;
}

}  // namespace trevask::execution
