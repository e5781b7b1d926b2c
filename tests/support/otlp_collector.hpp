#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace trevask::testing {

// An OTLP trace collector on a free loopback port that keeps every export it receives.
class OTLPCollector final
    : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
    using Request = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

    OTLPCollector() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~OTLPCollector() override { server_->Shutdown(); }

    int Port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    grpc::Status Export(
        grpc::ServerContext*, const Request* request,
        opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override {
        std::lock_guard lock(mu_);
        if (!refusal_.ok()) {
            return refusal_;
        }
        requests_.push_back(*request);
        cv_.notify_all();
        return grpc::Status::OK;
    }

    // Answers every later export with this status instead of keeping it.
    void Refuse(grpc::Status status) {
        std::lock_guard lock(mu_);
        refusal_ = std::move(status);
    }

    // Waits until at least n exports arrived; every one received so far.
    std::vector<Request> Await(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
        return requests_;
    }

 private:
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;  // Guarded by mu_.
    grpc::Status refusal_;           // Guarded by mu_.
};

}  // namespace trevask::testing
