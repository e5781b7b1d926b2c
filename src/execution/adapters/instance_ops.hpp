#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/response_stream.hpp"
#include "common/http/stream_client.hpp"
#include "common/logger/logger.hpp"
#include "common/nomad/types.hpp"
#include "execution/service/container.hpp"
#include "execution/service/execution.hpp"

namespace trevask::execution::adapters {

// Why an operation on one instance failed, findable with Is (with ErrInstanceNotFound); any
// other error means Nomad failed.
inline const Error ErrAllocationNotFound = Error::New("allocation not found");
inline const Error ErrNoRunningAllocation = Error::New("no running allocation");
// A log cannot be followed now: as many as the limit are.
inline const Error ErrTooManyLogStreams = Error::New("too many log streams");

// True when the job is one of this service's jobs: its ID has the platform's prefix and, when
// server_id is given and the job's meta names a server ID, the two match.
bool isOwnJob(const nomad::Job& job, std::string_view server_id = {});

// The allocation and task whose log is read.
struct LogSource {
    std::string AllocationID;
    std::string Task;
};

struct InstanceOpsSettings {
    // How long one followed log streams at most.
    Duration logs_max_duration = std::chrono::hours(1);
    // How followed logs reach Nomad: its timeout (of the connection) and CA file.
    http::ClientOptions stream_client;
    // Logs followed at once, at most: each holds a thread and a connection to Nomad.
    size_t max_log_streams = 64;
    // Bytes of a followed log held for a slow client before Nomad's stream is paused.
    size_t log_stream_buffer = 256 * 1024;
    // Reported to the process's metrics; each is optional.
    std::function<void()> on_restart;
    std::function<void(int delta)> on_log_streams_changed;
};

// A place among the logs that are followed, held from the request until its stream ends; the
// place is given back when the slot goes. Move-only.
class LogStreamSlot {
 public:
    explicit LogStreamSlot(std::shared_ptr<std::atomic<size_t>> taken) : taken_(std::move(taken)) {}
    LogStreamSlot(LogStreamSlot&& other) noexcept = default;
    LogStreamSlot& operator=(LogStreamSlot&&) = delete;
    ~LogStreamSlot() {
        if (taken_) {
            taken_->fetch_sub(1);
        }
    }

 private:
    std::shared_ptr<std::atomic<size_t>> taken_;
};

// What an operator does to one running instance: restart its tasks in place and read or follow
// its log, through Nomad's client endpoints, which the container manager reaches. Every operation
// first checks that the job is one of this service's jobs. Followed logs run on one thread of their
// own, so no caller waits on them. Thread-safe; the other operations block on Nomad.
class InstanceOps {
 public:
    InstanceOps(logger::Logger log, std::shared_ptr<service::Container> nomad,
                InstanceOpsSettings settings);

    // The job, when it is one of this service's jobs; ErrInstanceNotFound when not.
    Result<nomad::Job> OwnJob(const Context& ctx, const std::string& job_id,
                              std::string_view server_id = {}) const;

    // Restarts the tasks of the instance's running allocation; returns the allocation's ID.
    // ErrNoRunningAllocation when none runs.
    Result<std::string> RestartInstance(const Context& ctx, const std::string& job_id) const;

    // The job's newest running allocation, else its newest one, and the task: the given one,
    // else the first task of the allocation's group.
    Result<LogSource> FindLogSource(const Context& ctx, const std::string& job_id,
                                    const std::string& task) const;
    // The last lines of a log ("stdout" or "stderr").
    Result<std::string> TailLog(const Context& ctx, const LogSource& source,
                                const std::string& type, int lines) const;
    // A place for one more followed log; ErrTooManyLogStreams when all are taken.
    Result<LogStreamSlot> TakeLogStream();
    // Pipes what the task writes from now on into out, until the client goes away, the
    // allocation stops or the longest duration passes; the slot is held until then.
    Status FollowLog(const LogSource& source, const std::string& type,
                     std::shared_ptr<http::ResponseStream> out, LogStreamSlot slot);

    size_t LogStreams() const { return streams_.Active(); }
    const InstanceOpsSettings& Settings() const { return settings_; }

 private:
    logger::Logger log_;
    std::shared_ptr<service::Container> nomad_;
    const InstanceOpsSettings settings_;
    // The slots taken; shared with the slots, which may outlive this object on a stream's
    // thread.
    std::shared_ptr<std::atomic<size_t>> slots_taken_ = std::make_shared<std::atomic<size_t>>(0);
    http::StreamClient streams_;
};

// The last n lines of text; a final line break ends the last line rather than starting one.
std::string_view lastLines(std::string_view text, int n);

}  // namespace trevask::execution::adapters
