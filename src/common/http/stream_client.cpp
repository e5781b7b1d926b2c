#include "common/http/stream_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/core/clock.hpp"
#include "common/http/curl_options.hpp"

namespace trevask::http {

namespace {

// What the readers' threads ask of the client's thread: resume a paused transfer, drop one
// whose reader went away. Readers hold it, so a late request after the client went reaches
// no freed handle: the multi handle is detached first.
struct Mailbox {
    std::mutex mu;
    CURLM* multi = nullptr;         // Guarded by mu; null once the client stops.
    std::vector<uint64_t> resumes;  // Guarded by mu.
    std::vector<uint64_t> drops;    // Guarded by mu.

    void Post(std::vector<uint64_t> Mailbox::*list, uint64_t id) {
        std::lock_guard lock(mu);
        if (multi != nullptr) {
            (this->*list).push_back(id);
            curl_multi_wakeup(multi);
        }
    }
};

}  // namespace

class StreamClient::Impl {
 public:
    explicit Impl(ClientOptions options)
        : options_(std::move(options)), mailbox_(std::make_shared<Mailbox>()) {
        InitCurlOnce();
        multi_ = curl_multi_init();
        mailbox_->multi = multi_;
        thread_ = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        {
            std::lock_guard lock(mailbox_->mu);
            mailbox_->multi = nullptr;
        }
        curl_multi_cleanup(multi_);
    }

    void Pipe(ClientRequest request, std::shared_ptr<ResponseStream> out, Duration max_duration,
              std::function<void(PipeEnd)> on_end) {
        auto t = std::make_unique<Transfer>();
        t->request = std::move(request);
        t->out = std::move(out);
        t->on_end = std::move(on_end);
        if (max_duration > Duration::zero()) {
            t->deadline = SteadyClock::now() + max_duration;
        }
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                t->out->Finish();
                if (t->on_end) {
                    t->on_end(PipeEnd::kStopped);
                }
                return;
            }
            t->id = ++next_id_;
            added_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    size_t Active() const { return active_.load(); }

 private:
    struct Transfer {
        uint64_t id = 0;
        ClientRequest request;
        std::shared_ptr<ResponseStream> out;
        std::function<void(PipeEnd)> on_end;
        std::optional<SteadyTime> deadline;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        bool paused = false;
        bool gone = false;  // the reader went away: the write callback aborts the transfer

        ~Transfer() {
            if (easy != nullptr) {
                curl_easy_cleanup(easy);
            }
            curl_slist_free_all(headers);
        }

        static size_t onBody(char* data, size_t size, size_t count, void* user) {
            auto* t = static_cast<Transfer*>(user);
            const size_t n = size * count;
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status > 299) {
                return CURL_WRITEFUNC_ERROR;
            }
            switch (t->out->Write(std::string_view(data, n))) {
                case ResponseStream::Offer::kTaken:
                    return n;
                case ResponseStream::Offer::kFull:
                    t->paused = true;
                    return CURL_WRITEFUNC_PAUSE;
                case ResponseStream::Offer::kGone:
                    t->gone = true;
                    return CURL_WRITEFUNC_ERROR;
            }
            return CURL_WRITEFUNC_ERROR;
        }
    };

    // Sets up a new transfer and hands it to the multi handle; on the client's thread.
    void start(std::unique_ptr<Transfer> t) {
        CURL* easy = curl_easy_init();
        t->easy = easy;
        const ClientRequest& req = t->request;
        SetOutboundRules(easy, req.url, options_.verify_tls, options_.ca_file);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
        if (options_.timeout > Duration::zero()) {
            // Only the connection is bounded: the answer itself runs as long as it is followed.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms.count()));
        }
        for (const auto& [name, value] : req.headers.All()) {
            t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);

        // The reader's side wakes this thread: to resume a paused transfer, or to drop it.
        const uint64_t id = t->id;
        t->out->OnDrain([mailbox = mailbox_, id] { mailbox->Post(&Mailbox::resumes, id); });
        t->out->OnGone([mailbox = mailbox_, id] { mailbox->Post(&Mailbox::drops, id); });
        curl_multi_add_handle(multi_, easy);
        transfers_[id] = std::move(t);
        active_.store(transfers_.size());
    }

    void finish(uint64_t id, PipeEnd why) {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) {
            return;
        }
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers_.erase(it);
        active_.store(transfers_.size());
        curl_multi_remove_handle(multi_, t->easy);
        t->out->OnDrain(nullptr);
        t->out->OnGone(nullptr);
        t->out->Finish();
        if (t->on_end) {
            t->on_end(why);
        }
    }

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> added;
            std::vector<uint64_t> resumes;
            std::vector<uint64_t> drops;
            bool stopping = false;
            {
                std::lock_guard lock(mu_);
                added.swap(added_);
                stopping = stopping_;
            }
            {
                std::lock_guard lock(mailbox_->mu);
                resumes.swap(mailbox_->resumes);
                drops.swap(mailbox_->drops);
            }
            if (stopping) {
                for (auto& t : added) {
                    t->out->Finish();
                    if (t->on_end) {
                        t->on_end(PipeEnd::kStopped);
                    }
                }
                while (!transfers_.empty()) {
                    finish(transfers_.begin()->first, PipeEnd::kStopped);
                }
                return;
            }
            for (auto& t : added) {
                start(std::move(t));
            }
            for (uint64_t id : drops) {
                finish(id, PipeEnd::kClientGone);
            }
            for (uint64_t id : resumes) {
                if (auto it = transfers_.find(id); it != transfers_.end() && it->second->paused) {
                    it->second->paused = false;
                    curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
                }
            }
            const auto now = SteadyClock::now();
            std::vector<uint64_t> expired;
            auto wait = std::chrono::milliseconds(1000);
            for (const auto& [id, t] : transfers_) {
                if (!t->deadline) {
                    continue;
                }
                if (*t->deadline <= now) {
                    expired.push_back(id);
                } else {
                    wait = std::min(
                        wait, std::chrono::ceil<std::chrono::milliseconds>(*t->deadline - now));
                }
            }
            for (uint64_t id : expired) {
                finish(id, PipeEnd::kMaxDuration);
            }

            int running = 0;
            curl_multi_perform(multi_, &running);
            int pending = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
                if (msg->msg != CURLMSG_DONE) {
                    continue;
                }
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                long status = 0;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                PipeEnd why = t->gone                                       ? PipeEnd::kClientGone
                              : msg->data.result == CURLE_OK || status != 0 ? PipeEnd::kSourceEnded
                                                                            : PipeEnd::kFailed;
                finish(t->id, why);
            }
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    const ClientOptions options_;
    std::shared_ptr<Mailbox> mailbox_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::map<uint64_t, std::unique_ptr<Transfer>> transfers_;  // Only the client's thread.
    std::atomic<size_t> active_{0};

    std::mutex mu_;
    uint64_t next_id_ = 0;                          // Guarded by mu_.
    bool stopping_ = false;                         // Guarded by mu_.
    std::vector<std::unique_ptr<Transfer>> added_;  // Guarded by mu_.
};

StreamClient::StreamClient(ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

StreamClient::~StreamClient() = default;

void StreamClient::Pipe(ClientRequest request, std::shared_ptr<ResponseStream> out,
                        Duration max_duration, std::function<void(PipeEnd)> on_end) {
    impl_->Pipe(std::move(request), std::move(out), max_duration, std::move(on_end));
}

size_t StreamClient::Active() const {
    return impl_->Active();
}

}  // namespace trevask::http
