/*
 * Works on single running instances through Nomad: checks that a job belongs to this service,
 * restarts its allocation, and reads or follows its task logs. RestartInstance and FindLogSource
 * go through OwnJob before they look at allocations. TailLog and FollowLog make no such check and
 * rely on a LogSource that FindLogSource produced. A followed log also needs a slot from
 * TakeLogStream first; the slot travels into the stream's end callback, so the shared counter
 * drops when the stream is over. Nomad's 404 answers become the errors of the header, and other
 * failures are passed on wrapped.
 */
#include "execution/adapters/instance_ops.hpp"

#include <algorithm>

#include "common/core/json.hpp"
#include "common/http/api.hpp"
#include "execution/adapters/nomad.hpp"

namespace trevask::execution::adapters {
namespace {

// A tail starts with this many bytes per line wanted and reads four times more each round
// until the lines are there, the whole log was read or the limit is reached.
constexpr int64_t kTailBytesPerLine = 256;
// 16 MiB. It caps how far TailLog grows its reads, not the first read: above 65536 lines the first
// one is already larger, and TailLog then stops after it.
constexpr int64_t kTailMaxBytes = 16 << 20;

// False for an error that is no HTTP answer, such as a lost connection, so a failure to reach
// Nomad is not mistaken for a 404.
bool isStatus(const Error& err, int status) {
    const auto* api = As<http::APIError>(err);
    return api != nullptr && api->Status == status;
}

// The first task of the named group (or of the first group when none is named).
std::string firstTask(const nlohmann::json& raw, const std::string& group) {
    // An empty task doubles as the "not found yet" mark. With no group named, a group without a
    // task name is therefore passed over and the next one is tried.
    std::string task;
    JSONReader in(raw);
    in.Each("TaskGroups", [&](JSONReader& g) {
        std::string name;
        g.Read("Name", name);
        if (!task.empty() || (!group.empty() && name != group)) {
            return;
        }
        g.Each("Tasks", [&](JSONReader& t) {
            if (task.empty()) {
                t.Read("Name", task);
            }
        });
    });
    // A document that did not read properly gives no task at all, which FindLogSource reports as a
    // job without a task.
    return in.Ok() ? task : std::string();
}

}  // namespace

bool isOwnJob(const nomad::Job& job, std::string_view server_id) {
    if (!job.ID.starts_with(service::kJobIDPrefix)) {
        return false;
    }
    // A named local, because the view of server_id passed to ownedBy points into this map. A job
    // without that entry passes an empty view.
    const auto meta = jobMeta(job.Raw);
    const auto own = meta.find("server_id");
    return service::ownedBy(
        job.ID, own == meta.end() ? std::string_view() : std::string_view(own->second), server_id);
}

// The result is a view into text, so it lives no longer than text does. For "a\nb\nc\n" and n = 2,
// the final break is skipped, the breaks at 3 and 1 are counted, and "b\nc\n" is returned from
// index 2.
std::string_view lastLines(std::string_view text, int n) {
    if (n <= 0) {
        return {};
    }
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') {
        end--;
    }
    // end is the position just past the line being counted, so each search starts before the break
    // found last. Running out of breaks, or reaching a break at index 0, means text has no more
    // than n lines and is returned whole.
    for (int seen = 0; end > 0;) {
        size_t nl = text.rfind('\n', end - 1);
        if (nl == std::string_view::npos) {
            return text;
        }
        if (++seen == n) {
            return text.substr(nl + 1);
        }
        end = nl;
    }
    return text;
}

// streams_ is built from the member settings_, since the parameter has been moved from by then.
// This needs settings_ to stay declared before streams_ in the class.
InstanceOps::InstanceOps(logger::Logger log, std::shared_ptr<service::Container> nomad,
                         InstanceOpsSettings settings)
    : log_(std::move(log)),
      nomad_(std::move(nomad)),
      settings_(std::move(settings)),
      streams_(settings_.stream_client) {}

// A job that is absent, foreign or of another server gives the same ErrInstanceNotFound; only the
// text differs. An ID without the prefix is turned down before Nomad is asked.
Result<nomad::Job> InstanceOps::OwnJob(const Context& ctx, const std::string& job_id,
                                       std::string_view server_id) const {
    if (!job_id.starts_with(service::kJobIDPrefix)) {
        return Wrap(fmt::format("job {} is not an instance", job_id), service::ErrInstanceNotFound);
    }
    auto job = nomad_->JobInfo(ctx, job_id);
    if (!job) {
        if (isStatus(job.error(), 404)) {
            return Wrap(job.error().Text(), service::ErrInstanceNotFound);
        }
        return Wrap("failed to get job info", job.error());
    }
    if (!isOwnJob(*job, server_id)) {
        return Wrap(fmt::format("job {} belongs to another server", job_id),
                    service::ErrInstanceNotFound);
    }
    return job;
}

Result<std::string> InstanceOps::RestartInstance(const Context& ctx,
                                                 const std::string& job_id) const {
    if (auto job = OwnJob(ctx, job_id); !job) {
        return job.error();
    }
    auto allocs = nomad_->JobAllocations(ctx, job_id);
    if (!allocs) {
        return Wrap("failed to get job allocations", allocs.error());
    }
    // The first running allocation in Nomad's list is restarted; others are left alone.
    auto running = std::find_if(allocs->begin(), allocs->end(),
                                [](const auto& a) { return a.ClientStatus == "running"; });
    if (running == allocs->end()) {
        return Wrap(fmt::format("job {} has no running allocation", job_id),
                    ErrNoRunningAllocation);
    }
    // The allocation can vanish between the listing and this call, so a 404 here is reported as a
    // missing allocation rather than as a failure of Nomad.
    if (Status restarted = nomad_->RestartAllocation(ctx, running->ID); !restarted) {
        if (isStatus(restarted.error(), 404)) {
            return Wrap(restarted.error().Text(), ErrAllocationNotFound);
        }
        return Wrap("failed to restart allocation", restarted.error());
    }
    log_.Info("Instance restarted", {{"job_id", job_id}, {"allocation_id", running->ID}});
    if (settings_.on_restart) {
        settings_.on_restart();
    }
    return running->ID;
}

Result<LogSource> InstanceOps::FindLogSource(const Context& ctx, const std::string& job_id,
                                             const std::string& task) const {
    auto job = OwnJob(ctx, job_id);
    if (!job) {
        return job.error();
    }
    auto allocs = nomad_->JobAllocations(ctx, job_id);
    if (!allocs) {
        return Wrap("failed to get job allocations", allocs.error());
    }
    if (allocs->empty()) {
        return Wrap(fmt::format("job {} has no allocation", job_id), ErrAllocationNotFound);
    }
    // Newest first: the newest running one, else the newest of all.
    auto chosen = std::find_if(allocs->begin(), allocs->end(),
                               [](const auto& a) { return a.ClientStatus == "running"; });
    // Falling back to a finished allocation keeps the log of a crashed or stopped instance
    // readable.
    if (chosen == allocs->end()) {
        chosen = allocs->begin();
    }
    LogSource source{.AllocationID = chosen->ID, .Task = task};
    // A task given by the caller is used as it is; the job is searched only when none was given.
    if (source.Task.empty()) {
        source.Task = firstTask(job->Raw, chosen->TaskGroup);
    }
    if (source.Task.empty()) {
        return Wrap(fmt::format("job {} has no task", job_id), ErrAllocationNotFound);
    }
    return source;
}

Result<std::string> InstanceOps::TailLog(const Context& ctx, const LogSource& source,
                                         const std::string& type, int lines) const {
    // 10 lines would give 2560 bytes and are raised to 4096; 100 lines start at 25600 and go on to
    // 102400, 409600 and so on up to the limit.
    int64_t bytes = std::max<int64_t>(int64_t{lines} * kTailBytesPerLine, 4096);
    for (;;) {
        auto text = nomad_->TaskLog(ctx, {.AllocationID = source.AllocationID,
                                          .Task = source.Task,
                                          .Type = type,
                                          .Origin = "end",
                                          .Offset = bytes});
        if (!text) {
            if (isStatus(text.error(), 404)) {
                return Wrap(text.error().Text(), ErrAllocationNotFound);
            }
            return Wrap("failed to read task logs", text.error());
        }
        std::string_view tail = lastLines(*text, lines);
        const bool whole_log = static_cast<int64_t>(text->size()) < bytes;
        // A tail shorter than the text was cut at a line break, so its first line is complete. A
        // tail as long as the text may begin in the middle of a line, and a larger read is needed
        // unless the whole log was read or the limit is reached.
        if (whole_log || tail.size() < text->size() || bytes >= kTailMaxBytes) {
            return std::string(tail);
        }
        bytes = std::min(bytes * 4, kTailMaxBytes);
    }
}

Result<LogStreamSlot> InstanceOps::TakeLogStream() {
    // Counting first and undoing it on refusal keeps two callers from both taking the last place.
    // With a limit of 64, the caller that finds 64 taken is refused.
    if (slots_taken_->fetch_add(1) >= settings_.max_log_streams) {
        slots_taken_->fetch_sub(1);
        return ErrTooManyLogStreams;
    }
    return LogStreamSlot(slots_taken_);
}

// The slot is taken by value, so returning early with an error gives the place back without
// further steps.
Status InstanceOps::FollowLog(const LogSource& source, const std::string& type,
                              std::shared_ptr<http::ResponseStream> out, LogStreamSlot slot) {
    auto request = nomad_->FollowLogRequest(source.AllocationID, source.Task, type);
    if (!request) {
        return request.error();
    }
    // Reported before the stream starts, since the end callback runs on another thread and its -1
    // could otherwise come first.
    if (settings_.on_log_streams_changed) {
        settings_.on_log_streams_changed(+1);
    }
    log_.Info("Log stream started",
              {{"allocation_id", source.AllocationID}, {"task", source.Task}, {"type", type}});
    // The callback holds copies of the logger, source and hook instead of this object, which the
    // stream may outlive. The shared_ptr makes the move-only slot capturable in a callback that
    // can be copied.
    streams_.Pipe(std::move(*request), std::move(out), settings_.logs_max_duration,
                  // The slot is given back when the stream ends and this callback goes.
                  [log = log_, source, on_changed = settings_.on_log_streams_changed,
                   slot = std::make_shared<LogStreamSlot>(std::move(slot))](http::PipeEnd why) {
                      // Indexed by the numeric value of PipeEnd, so the texts must stay in the
                      // order of that enum and match its length.
                      static constexpr const char* kWhy[] = {"allocation stopped", "client gone",
                                                             "max duration", "nomad failed",
                                                             "service stopping"};
                      log.Info("Log stream ended", {{"allocation_id", source.AllocationID},
                                                    {"task", source.Task},
                                                    {"reason", kWhy[static_cast<int>(why)]}});
                      if (on_changed) {
                          on_changed(-1);
                      }
                  });
    return Ok();
}

}  // namespace trevask::execution::adapters
