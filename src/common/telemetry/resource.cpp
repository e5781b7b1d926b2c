/*
 * Collects the attributes that describe the running process. BuildResource writes the configured
 * values, then passes the same Attributes through the environment, host, system and process
 * sources, and stops at the first that fails. Because they all write through SetAttribute, the
 * order of the calls decides which value a repeated key ends up with.
 */
#include "common/telemetry/resource.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/http/types.hpp"

namespace trevask::telemetry {
namespace {

constexpr const char* kSDKName = "trevask-tracing";
constexpr const char* kSDKVersion = "1.0.0";

Status fromEnvironment(Attributes& out) {
    // An empty variable counts as unset.
    if (const char* raw = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); raw != nullptr && *raw) {
        std::string_view rest = raw;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view pair = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
            size_t eq = pair.find('=');
            // An entry needs a key and "=". "a=1,,b=2" therefore fails on its empty middle entry,
            // while a trailing comma is harmless because the loop ends when rest is empty.
            if (eq == std::string_view::npos || eq == 0) {
                return Error::New(fmt::format("invalid OTEL_RESOURCE_ATTRIBUTES entry: {}", pair));
            }
            // Only the first "=" splits, so "k=a=b" gives k the value "a=b" after decoding.
            auto value = http::PercentDecode(pair.substr(eq + 1));
            if (!value) {
                return Error::New(fmt::format("invalid OTEL_RESOURCE_ATTRIBUTES value: {}", pair));
            }
            SetAttribute(out, std::string(pair.substr(0, eq)), *value);
        }
    }
    // Read after the list, so it wins over a service.name given there.
    if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name) {
        SetAttribute(out, "service.name", std::string(name));
    }
    return Ok();
}

Status fromHost(Attributes& out) {
    char host[256] = {};
    // The last byte stays out of reach and zero, so a name that fills the buffer is still
    // terminated.
    if (gethostname(host, sizeof(host) - 1) != 0) {
        return Error::New(fmt::format("cannot read the host name: {}", std::strerror(errno)));
    }
    SetAttribute(out, "host.name", std::string(host));
    return Ok();
}

Status fromOS(Attributes& out) {
    utsname u{};
    if (uname(&u) != 0) {
        return Error::New(fmt::format("cannot read the system name: {}", std::strerror(errno)));
    }
    SetAttribute(out, "os.type", std::string("linux"));
    SetAttribute(out, "os.description",
                 fmt::format("{} {} {} {}", u.sysname, u.release, u.version, u.machine));
    return Ok();
}

Status fromProcess(Attributes& out) {
    SetAttribute(out, "process.pid", static_cast<int64_t>(getpid()));
    char exe[4096] = {};
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return Error::New(fmt::format("cannot read the executable path: {}", std::strerror(errno)));
    }
    std::string path(exe, static_cast<size_t>(n));
    // "/usr/bin/app" gives "app". Without a slash, npos + 1 wraps to 0 and the whole path is
    // taken.
    SetAttribute(out, "process.executable.name", path.substr(path.rfind('/') + 1));
    SetAttribute(out, "process.executable.path", path);

    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    // Arguments are separated by NUL bytes, so spaces and newlines inside one survive.
    while (std::getline(cmdline, arg, '\0')) {
        args.push_back(arg);
    }
    SetAttribute(out, "process.command_args", args);

    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A user without an entry gives a return of 0 and a null found, hence both tests. The strings
    // in pw point into buf, so the name is copied before this function returns.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) != 0 || found == nullptr) {
        return Error::New("cannot determine the process owner");
    }
    SetAttribute(out, "process.owner", std::string(pw.pw_name));
    SetAttribute(out, "process.runtime.name", std::string("cpp"));
    SetAttribute(out, "process.runtime.version", std::to_string(__cplusplus));
    SetAttribute(out, "process.runtime.description", std::string("C++ ") + __VERSION__);
    return Ok();
}

}  // namespace

Result<Attributes> BuildResource(const ResourceSettings& settings) {
    Attributes out;
    SetAttribute(out, "service.name", settings.service_name);
    SetAttribute(out, "service.version", settings.service_version);
    SetAttribute(out, "deployment.environment", settings.environment);
    // These come after the three fields above and can replace them.
    for (const auto& [k, v] : settings.attributes) {
        SetAttribute(out, k, v);
    }
    for (auto source : {&fromEnvironment, &fromHost, &fromOS, &fromProcess}) {
        if (auto ok = source(out); !ok) {
            return ok.error();
        }
    }
    // Set last so that neither the configuration nor the environment can override the library's
    // own identity.
    SetAttribute(out, "telemetry.sdk.name", std::string(kSDKName));
    SetAttribute(out, "telemetry.sdk.language", std::string("cpp"));
    SetAttribute(out, "telemetry.sdk.version", std::string(kSDKVersion));
    return out;
}

}  // namespace trevask::telemetry
