/*
 * Writes finished records to file descriptors, with one lock per Sink around all of its
 * destinations. OpenDestination maps a configured name to a shared standard stream or a newly
 * opened file. Failures while writing a record go to the error outputs instead of the logging
 * caller, while Sync returns its first failure.
 */
#include "common/logger/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/core/clock.hpp"

namespace trevask::logger {
namespace {

Error errnoError(std::string_view what, int err) {
    return Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

class FdDestination final : public Destination {
 public:
    FdDestination(int fd, std::string name, bool owned)
        : fd_(fd), name_(std::move(name)), owned_(owned) {}
    ~FdDestination() override {
        // Only opened files are closed; descriptors 1 and 2 belong to the process.
        if (owned_) {
            ::close(fd_);
        }
    }

    Status Write(std::string_view data) override {
        // write() may accept only part of the data: if it takes 60 of 100 bytes, the next round
        // sends the other 40.
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errnoError("write " + name_, errno);
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return Ok();
    }

    Status Sync() override {
        // fsync fails with EINVAL on pipes and terminals, which have nothing to flush, so that
        // counts as success.
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
            return errnoError("sync " + name_, errno);
        }
        return Ok();
    }

 private:
    int fd_;
    std::string name_;
    bool owned_;
};

}  // namespace

std::shared_ptr<Destination> StdoutDestination() {
    static const auto dest = std::make_shared<FdDestination>(STDOUT_FILENO, "/dev/stdout", false);
    return dest;
}

std::shared_ptr<Destination> StderrDestination() {
    static const auto dest = std::make_shared<FdDestination>(STDERR_FILENO, "/dev/stderr", false);
    return dest;
}

Result<std::shared_ptr<Destination>> OpenDestination(const std::string& name) {
    if (name == "stdout") {
        return StdoutDestination();
    }
    if (name == "stderr") {
        return StderrDestination();
    }
    // O_APPEND puts each write at the current end of the file, even with other writers; O_CLOEXEC
    // keeps the descriptor out of executed programs.
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errnoError("open " + name, errno);
    }
    return std::shared_ptr<Destination>(std::make_shared<FdDestination>(fd, name, true));
}

void Sink::Write(std::string_view record, bool sync) {
    std::lock_guard lock(mu_);
    for (const auto& out : outputs_) {
        // A failed destination is not synced, and the ones after it still get the record.
        if (auto written = out->Write(record); !written) {
            reportLocked("write error: " + written.error().Text());
        } else if (sync) {
            if (auto synced = out->Sync(); !synced) {
                reportLocked("sync error: " + synced.error().Text());
            }
        }
    }
}

Status Sink::Sync() {
    std::lock_guard lock(mu_);
    Status first;
    for (const auto& out : outputs_) {
        // first stays a success until something fails, so later failures do not replace it, yet
        // every destination is synced.
        if (auto synced = out->Sync(); !synced && first) {
            first = synced;
        }
    }
    return first;
}

// The caller must hold mu_, which is not recursive, so this must not call Write or Sync of the
// Sink. Failures here are ignored, as there is nowhere left to report them.
void Sink::reportLocked(const std::string& what) {
    std::string line = SystemClock().Now().FormatRFC3339Nano() + " " + what + "\n";
    for (const auto& err_out : error_outputs_) {
        (void)err_out->Write(line);
    }
}

}  // namespace trevask::logger
