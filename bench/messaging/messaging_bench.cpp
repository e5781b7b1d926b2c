// Publish and consume rates of the message bus against a local redis-server: the server named
// by TREVASK_BENCH_REDIS_ADDRESS and TREVASK_BENCH_REDIS_PASSWORD (as run.sh starts it), or one
// of its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/messaging/message_bus.hpp"
#include "tests/support/redis_server.hpp"

namespace trevask::messaging {
namespace {

using nlohmann::ordered_json;

// The shape and size of an execution.server.started event.
const ordered_json kPayload = {{"server",
                                {{"id", "5f0c2a7e-8d41-4b9a-9c3e-2b7d6a1f4e90"},
                                 {"name", "weather-tools"},
                                 {"endpoints", {"http://10.0.3.17:24518"}},
                                 {"instance_count", 1},
                                 {"last_heartbeat", "2026-12-15T14:00:00.123456789Z"}}}};

// What the benchmarks share. own_server stays null when the environment names a server. Being
// declared first, it is destroyed last, so a server started here outlives the bus that talks to
// it.
struct Environment {
    std::unique_ptr<trevask::testing::RedisServer> own_server;
    RedisConfig config;
    std::shared_ptr<MessageBus> bus;
};

// Built by the first call and shared by every benchmark and thread after it; initialisation of a
// function-local static runs once even when several threads arrive together. With no server or no
// bus there is nothing to measure, so a failure ends the process instead of skipping one
// benchmark.
Environment& env() {
    static Environment e = [] {
        Environment made;
        RedisConfig config;
        const char* address = std::getenv("TREVASK_BENCH_REDIS_ADDRESS");
        // The address alone decides which server is used. A password without an address is
        // ignored, and an address without a password gets an empty one, since a std::string must
        // not be assigned a null pointer.
        if (address != nullptr) {
            const char* password = std::getenv("TREVASK_BENCH_REDIS_PASSWORD");
            config.Address = address;
            config.Password = password != nullptr ? password : "";
        } else {
            auto server = trevask::testing::RedisServer::Start({.persistence = false});
            if (!server) {
                std::fprintf(stderr, "redis-server: %s\n", server.error().Text().c_str());
                std::exit(1);
            }
            made.own_server = std::move(*server);
            // Replaces the whole configuration, so it has to come before the settings below, which
            // apply to either server.
            config = made.own_server->Config();
        }
        // The service's defaults.
        config.PoolSize = 100;
        // BM_Consume caps its stream at this length: with 5000 here, its argument of 10000 would
        // drain only 5000 entries.
        config.MaxStreamLength = 10000;
        config.DialTimeout = std::chrono::seconds(10);
        config.ReadTimeout = std::chrono::seconds(3);
        config.WriteTimeout = std::chrono::seconds(3);
        config.IdleTimeout = std::chrono::minutes(5);
        made.config = config;
        auto bus = NewMessageBus(Context::Background(), logger::NewNop(), config);
        if (!bus) {
            std::fprintf(stderr, "message bus: %s\n", bus.error().Text().c_str());
            std::exit(1);
        }
        made.bus = std::move(*bus);
        return made;
    }();
    return e;
}

// Aborts on failure, as it has no benchmark state to report an error through.
Message newMessage(const std::string& topic) {
    auto message = NewMessage(topic, kPayload);
    if (!message) {
        std::abort();
    }
    return *message;
}

// One message per call, through a publisher made for the call, as the service publishes.
void BM_Publish(benchmark::State& state) {
    const std::string topic = "bench.publish";
    Message message = newMessage(topic);
    for (auto _ : state) {
        if (auto published = env().bus->Publisher(topic)->Publish(Context::Background(), message);
            !published) {
            state.SkipWithError(published.error().Text().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because a publisher mostly waits for the server and CPU time would overstate
// the rate. With four threads each has its own message, all share one bus, and the library adds up
// their item counts.
BENCHMARK(BM_Publish)->Threads(1)->Threads(4)->UseRealTime();

void BM_PublishBatch(benchmark::State& state) {
    const std::string topic = "bench.batch";
    std::vector<Message> batch;
    for (int64_t i = 0; i < state.range(0); ++i) {
        batch.push_back(newMessage(topic));
    }
    // Made once outside the loop, unlike in BM_Publish, so the timing covers the batches alone.
    auto publisher = env().bus->Publisher(topic);
    for (auto _ : state) {
        if (auto published = publisher->PublishBatch(Context::Background(), batch); !published) {
            state.SkipWithError(published.error().Text().c_str());
            break;
        }
    }
    // Counts messages, not batches: 50 iterations of 100 are 5000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishBatch)->Arg(100)->UseRealTime();

// The client layer alone: 100 ready-made XADDs in one exchange, as redis-benchmark sends them.
void BM_ClientPipeline(benchmark::State& state) {
    auto client = NewClient(Context::Background(), env().config);
    if (!client) {
        state.SkipWithError(client.error().Text().c_str());
        return;
    }
    // Serialised once, before the timed loop, so that encoding does not count. MAXLEN in the
    // commands below keeps the stream from growing with the number of iterations.
    std::string json = *newMessage("bench.client").Marshal();
    std::vector<redis::Command> commands(
        state.range(0),
        redis::Command{"XADD", "bench.client", "MAXLEN", "10000", "*", "data", json});
    for (auto _ : state) {
        if (auto replies = (*client)->Pipeline(Context::Background(), commands); !replies) {
            state.SkipWithError(replies.error().Text().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    (void)(*client)->Close();
}
BENCHMARK(BM_ClientPipeline)->Arg(100)->UseRealTime();

void BM_Marshal(benchmark::State& state) {
    Message message = newMessage("bench.marshal");
    for (auto _ : state) {
        benchmark::DoNotOptimize(message.Marshal());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Marshal);

// A subscriber with a handler that does nothing draining a stream of range(0) entries: read,
// decode, handle and acknowledge each. The stream is trimmed to MaxStreamLength, so range(0)
// stays within it.
void BM_Consume(benchmark::State& state) {
    const int64_t total = std::min<int64_t>(state.range(0), env().config.MaxStreamLength);
    // Static, so that a repeated run of this function also gets fresh topics and never meets
    // entries or reading positions left by an earlier round.
    static int round = 0;
    for (auto _ : state) {
        const std::string topic = "bench.consume." + std::to_string(round++);
        std::vector<Message> batch;
        for (int i = 0; i < 500; ++i) {
            batch.push_back(newMessage(topic));
        }
        auto publisher = env().bus->Publisher(topic);
        // Sends the same 500 messages again and again, 20 batches for 10000 entries. A total that
        // is no multiple of 500 would be overfilled, which the wait below allows for by testing
        // for at least total.
        for (int64_t filled = 0; filled < total; filled += 500) {
            if (!publisher->PublishBatch(Context::Background(), batch)) {
                state.SkipWithError("filling the stream failed");
                return;
            }
        }

        // These three are declared before the subscriber because its handler refers to them:
        // locals are destroyed in reverse order, so they outlast it.
        std::mutex mu;
        std::condition_variable done;
        std::atomic<int64_t> handled = 0;
        auto subscriber = env().bus->Subscriber({topic}, "bench");
        // Taken before subscribing, so the figure includes the subscription's own start.
        auto started = std::chrono::steady_clock::now();
        auto subscribed = subscriber->Subscribe([&](const Context&, Message) -> Status {
            // Only the call that reaches total takes the lock. Without the lock, the notification
            // could fall between the waiter's test of the count and its going to sleep, and be
            // lost.
            if (++handled == total) {
                std::lock_guard lock(mu);
                done.notify_all();
            }
            return Ok();
        });
        if (!subscribed) {
            state.SkipWithError(subscribed.error().Text().c_str());
            return;
        }
        bool drained;
        {
            std::unique_lock lock(mu);
            drained = done.wait_for(lock, std::chrono::minutes(1),
                                    [&] { return handled.load() >= total; });
        }
        // Read before unsubscribing, which keeps the teardown out of the result.
        auto elapsed = std::chrono::steady_clock::now() - started;
        (void)subscriber->Unsubscribe();
        if (!drained) {
            state.SkipWithError("the subscriber did not drain the stream within a minute");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        // Drops the round's key, outside the reported time, so that streams do not pile up in the
        // server. A failure is ignored, as the next round uses another topic.
        if (auto client = NewClient(Context::Background(), env().config)) {
            (void)(*client)->Do(Context::Background(), {"DEL", topic});
            (void)(*client)->Close();
        }
    }
    state.SetItemsProcessed(state.iterations() * total);
}
// Manual time leaves out filling and deleting the stream. The count is fixed because each
// iteration fills a whole stream first; three rounds of 10000 report 30000 items.
BENCHMARK(BM_Consume)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace trevask::messaging

// Written out instead of BENCHMARK_MAIN so that the bus and the server can be taken down in order
// after the last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // A reference to the shared environment, so the resets below act on the static itself. The bus
    // is closed and released while its server still runs; only then is the server let go.
    auto& env = trevask::messaging::env();
    (void)env.bus->Close();
    env.bus.reset();
    env.own_server.reset();
    benchmark::Shutdown();
    return 0;
}
