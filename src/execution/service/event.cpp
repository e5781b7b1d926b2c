#include "execution/service/event.hpp"

namespace trevask::execution::service {

EventAggregator::EventAggregator(logger::Logger log, Duration window, PublishFunc publish,
                                 utils::Scheduler& scheduler, utils::TaskGroup& tasks, Context ctx)
    : logger_(std::move(log)),
      publish_fn_(std::move(publish)),
      aggregation_window_(window),
      scheduler_(scheduler),
      tasks_(tasks),
      ctx_(std::move(ctx)) {}

void EventAggregator::AddInstance(std::shared_ptr<model::MCPInstance> instance) {
    std::lock_guard lock(mutex_);
    const std::string server_name = instance->ServerName;
    InstanceList& list = buffer_[server_name];
    list.push_back(std::move(instance));
    if (list.size() != 1) {
        return;  // joins the open window
    }
    if (auto it = timers_.find(server_name); it != timers_.end()) {
        scheduler_.Cancel(it->second);
    }
    timers_[server_name] =
        scheduler_.After(aggregation_window_, [this, server_name] { closeWindow(server_name); });
    logger_.Info("Started aggregation window for server",
                 {{"server_name", server_name}, {"window", aggregation_window_}});
}

void EventAggregator::closeWindow(const std::string& server_name) {
    InstanceList instances;
    {
        std::lock_guard lock(mutex_);
        auto it = buffer_.find(server_name);
        if (it == buffer_.end() || it->second.empty()) {
            return;
        }
        instances = std::move(it->second);
        buffer_.erase(it);
        timers_.erase(server_name);
    }
    tasks_.Go([this, server_name, instances = std::move(instances)] {
        if (Status published = publish_fn_(ctx_, server_name, instances); !published) {
            // The instances are dropped; the next one of this server opens a new window.
            logger_.Error("Failed to publish aggregated server event",
                          {{"server_name", server_name},
                           {"instance_count", instances.size()},
                           {"error", published.error()}});
        }
    });
}

}  // namespace trevask::execution::service
