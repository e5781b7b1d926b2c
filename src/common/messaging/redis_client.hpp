#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/messaging/config.hpp"

namespace trevask::messaging::redis {

// One reply of Redis (RESP2), parsed by hiredis and copied into plain values.
struct Reply {
    enum class Type : uint8_t { kString, kArray, kInteger, kNil, kStatus, kError };

    Type type = Type::kNil;
    std::string str;  // kString, kStatus and kError
    int64_t integer = 0;
    std::vector<Reply> elements;

    bool IsNil() const { return type == Type::kNil; }
    bool IsError() const { return type == Type::kError; }
    bool IsArray() const { return type == Type::kArray; }
};

// The arguments of one command, the command name first.
using Command = std::vector<std::string>;

inline const trevask::Error ErrClientClosed = trevask::Error::New("redis: client is closed");
inline const trevask::Error ErrPoolTimeout = trevask::Error::New("redis: connection pool timeout");
// A socket read or write did not finish within the client's own timeout.
inline const trevask::Error ErrIOTimeout = trevask::Error::New("i/o timeout");

// Trust anchors, client certificate and verification rule of TLS connections; shared by every
// connection of a client. Immutable once made.
class TLSContext;

// Builds the TLS settings from the configuration: the CA file (trusted alone when set, else
// the system's store), the client certificate when both its files are set, and verification of
// the server's certificate and name unless InsecureSkipVerify.
Result<std::shared_ptr<const TLSContext>> NewTLSContext(const TLSConfig& config);

struct ClientOptions {
    std::string Address;   // host:port, or [v6]:port
    std::string Password;  // AUTH on every new connection when not empty; never logged
    int Database = 0;      // SELECT on every new connection when not 0
    int PoolSize = 10;     // most connections open at once
    Duration DialTimeout = std::chrono::seconds(5);
    Duration ReadTimeout = std::chrono::seconds(3);
    Duration WriteTimeout = std::chrono::seconds(3);
    Duration IdleTimeout{};  // longest idle time of a pooled connection; zero keeps them
    std::shared_ptr<const TLSContext> TLS;  // plain TCP when null
};

// A Redis client over a bounded pool of connections, dialled on demand. Every call takes a
// Context and ends when it does; reads and writes are also bounded by the client's timeouts. A
// connection that failed or was interrupted is closed, never reused. Thread-safe; calls block
// on Redis I/O and, when the pool is exhausted, on a free connection.
class Client {
 public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One command; an error reply of Redis comes back as an error with its text.
    Result<Reply> Do(const Context& ctx, const Command& command);
    // A blocking command (XREADGROUP ... BLOCK): the reply may take block longer than usual.
    Result<Reply> DoBlocking(const Context& ctx, const Command& command, Duration block);
    // The commands written together and their replies read in one exchange; error replies
    // stay in the list. A long pipeline is written in chunks as it is formatted, so that Redis
    // works on the first commands while the rest are being prepared.
    Result<std::vector<Reply>> Pipeline(const Context& ctx, std::span<const Command> commands);

    // Makes command index into out (which still holds the previous command, or is empty).
    using CommandSource = std::function<Status(size_t index, Command& out)>;
    // The same, each command made just before it is formatted. A failure of the source ends the
    // exchange with that error; commands already written may have been carried out.
    Result<std::vector<Reply>> Pipeline(const Context& ctx, size_t count,
                                        const CommandSource& source);
    Status Ping(const Context& ctx);

    // Closes idle connections and interrupts the ones in use; later calls fail with
    // ErrClientClosed, as does a second Close.
    Status Close();

    // Connections open (idle and in use), and idle ones.
    size_t OpenConnections() const;
    size_t IdleConnections() const;

 private:
    class Pool;

    // Appends command index, formatted, to the buffer.
    using Formatter = std::function<Status(size_t index, std::string& buffer)>;

    Result<std::vector<Reply>> exchange(const Context& ctx, size_t count, const Formatter& format,
                                        Duration block);

    std::shared_ptr<Pool> pool_;  // shared with callbacks of the callers' contexts
};

}  // namespace trevask::messaging::redis
