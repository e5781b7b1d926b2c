// The only translation unit that includes boost::stacktrace: it is slow to compile.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "common/logger/core.hpp"

namespace trevask::logger {

std::string CaptureStack() {
    boost::stacktrace::stacktrace trace;
    std::string out;
    bool inside_logger = true;
    for (const boost::stacktrace::frame& frame : trace) {
        std::string file = frame.source_file();
        // Leading frames belong to the logger and to the capture itself.
        if (inside_logger && (file.find("/common/logger/") != std::string::npos ||
                              file.find("boost/stacktrace") != std::string::npos)) {
            continue;
        }
        inside_logger = false;
        std::string name = frame.name();
        if (name.empty() && file.empty()) {
            continue;
        }
        if (!out.empty()) {
            out.push_back('\n');
        }
        out += name.empty() ? "??" : name;
        if (!file.empty()) {
            out += "\n\t" + file + ":" + std::to_string(frame.source_line());
        }
        if (name == "main") {
            break;
        }
    }
    return out;
}

}  // namespace trevask::logger
