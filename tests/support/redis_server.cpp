/*
 * Runs a real redis-server for tests, on top of helpers that find programs, pick loopback ports
 * and run commands to their end. Start makes certificates when TLS is asked for, then lets
 * LaunchOnFreePort feed ports to launch, which writes redis.conf, spawns the server and polls its
 * log until it accepts connections. Stop and Restart work on the password, port and directory the
 * object keeps, and pid_ is above zero only while there is a child to signal and reap. RunCommand
 * forks through the same spawn as the server and carries both the openssl and the redis-cli calls.
 */
#include "tests/support/redis_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/core/encoding.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace trevask::testing {

namespace {

using namespace std::chrono_literals;

// The program's full path on PATH, found before forking so that the child only calls execve.

// Forks and execs; the child dies with the parent. The descriptors replace the child's standard
// output and error when not negative.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    int stdout_fd, int stderr_fd) {
    auto program = FindProgram(argv.at(0));
    if (!program) {
        return program.error();
    }
    // Both pointer arrays are built before the fork, because allocating in the child of a
    // multithreaded process can deadlock on a lock another thread held. They borrow the strings of
    // argv and extra_env, which must outlive the call. execve needs the closing null in each.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    for (const auto& e : extra_env) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);
    // Taken before the fork for the child to compare with getppid(). If the parent died before
    // prctl took effect, the death signal would never come, so the child sees a different parent
    // and exits by itself.
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        return Errorf("fork: {}", std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // dup2 clears close-on-exec on the copy, so the standard descriptors survive execve while
        // the callers' O_CLOEXEC originals are closed by it.
        if (stdout_fd >= 0) {
            ::dup2(stdout_fd, STDOUT_FILENO);
        }
        if (stderr_fd >= 0) {
            ::dup2(stderr_fd, STDERR_FILENO);
        }
        // A parent that waits for its signals with them blocked (the dev stack) must not leave
        // Redis unable to receive SIGTERM.
        ResetSignalsForExec();
        ::execve(program->c_str(), args.data(), env.data());
        ::_exit(127);
    }
    // A pid says only that the fork worked. A failed execve shows later, as exit status 127 when
    // the child is waited for.
    return pid;
}

// Waits up to timeout for the child; true when it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as reaped; status is
        // then left as the caller set it.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        // Checked after waitpid, so that even a zero timeout looks at the child once.
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Returns the file's bytes from offset to its end, or an empty string when the file cannot be
// opened, as before the server has created its log.
std::string readFrom(const std::string& path, std::streamoff offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A missing file counts as size 0, which is what the first launch needs: its log does not exist
// yet.
std::streamoff sizeOf(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::streamoff>(size);
}

}  // namespace

Result<std::string> FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty element of PATH means the current directory: "/usr/bin::/bin" is searched as
        // /usr/bin, then ".", then /bin.
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return Errorf("{} not found on PATH (scripts/setup.sh installs it)", name);
}

Result<int> FreeLoopbackPort() {
    // The socket stays bound, never listening, until this process ends: a port given back at
    // once could be taken by any connect() of the tests or the stand-ins before the server binds
    // it. The server binds beside it (both allow reuse); no one else gets it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    // The port stays 0 from the zeroed struct, so bind lets the kernel choose a free one and
    // getsockname reads the choice back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close may overwrite errno before the message is made.
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return Errorf("no free port: {}", std::strerror(err));
    }
    return ntohs(addr.sin_port);
}

// Tries up to five ports. Those of failed attempts stay bound by FreeLoopbackPort, so each attempt
// gets a different one. Any launch error leads to another try, not just a port conflict, so launch
// must clean up after itself; a Redis that never becomes ready costs five waits of 10s. Failing to
// get a port ends the loop at once.
Result<int> LaunchOnFreePort(const std::function<Status(int port)>& launch) {
    Status launched;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = FreeLoopbackPort();
        if (!port) {
            return port.error();
        }
        launched = launch(*port);
        if (launched) {
            return *port;
        }
    }
    return launched.error();
}

// Fields not assigned here keep the defaults of messaging::Timings.
messaging::Timings FastTimings() {
    messaging::Timings t;
    t.HealthCheckInterval = 100ms;
    t.ReconnectBackoff = 50ms;
    t.MaxReconnectBackoff = 200ms;
    t.PausePoll = 10ms;
    t.ReadBlock = 100ms;
    t.ReadErrorPause = 50ms;
    t.ReclaimInterval = 100ms;
    t.ReclaimTimeout = 1s;
    t.HandlerTimeout = 2s;
    t.AckTimeout = 1s;
    t.Retry.InitialBackoff = 10ms;
    t.Retry.MaxBackoff = 40ms;
    return t;
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env) {
    int fds[2];
    // Close-on-exec keeps the write end out of programs started meanwhile by other threads; one
    // that inherited it would hold the pipe open and the read loop below would not see its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Errorf("pipe: {}", std::strerror(errno));
    }
    // Standard error goes to a file, so that a chatty program cannot block on a full pipe.
    FILE* errors = std::tmpfile();
    // Without a temporary file the child keeps this process's standard error and error_output
    // stays empty. The parent's own write end is closed right after, or read would never report
    // the end of the output.
    auto pid = spawn(argv, extra_env, fds[1], errors != nullptr ? ::fileno(errors) : -1);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        if (errors != nullptr) {
            std::fclose(errors);
        }
        return pid.error();
    }
    // The pipe is drained before waitpid: a program that fills it blocks until someone reads, and
    // would never exit if the parent waited first.
    CommandResult result;
    std::array<char, 4096> buf;
    for (;;) {
        ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n > 0) {
            result.output.append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    if (errors != nullptr) {
        // The child wrote through a duplicate of this descriptor, which shares its file offset, so
        // the position is now after the last byte written.
        std::rewind(errors);
        char line[4096];
        size_t n;
        while ((n = std::fread(line, 1, sizeof line, errors)) > 0) {
            result.error_output.append(line, n);
        }
        std::fclose(errors);
    }
    // Follows the shell's convention: a program killed by SIGKILL (9) gives 137, and one that
    // could not be executed gives 127 from spawn's child.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Twelve random bytes become 24 hex digits, each byte padded to two (0x0a gives "0a"), so the
// password needs no quoting in redis.conf or in an environment entry.
RedisServer::RedisServer(Options options) : options_(options) {
    std::array<uint8_t, 12> random{};
    RandomBytes(random);
    password_ = fmt::format("{:02x}", fmt::join(random, ""));
}

RedisServer::~RedisServer() {
    (void)Stop();
}

Result<std::unique_ptr<RedisServer>> RedisServer::Start(Options options) {
    std::unique_ptr<RedisServer> server(new RedisServer(options));
    // The certificates come before the launch, since the TLS configuration names their files. They
    // are made once and serve every attempt and restart.
    if (options.tls) {
        if (auto made = server->makeCertificates(); !made) {
            return made.error();
        }
    }
    auto port = LaunchOnFreePort([&](int port) {
        // launch reads port_ when it writes the configuration, so it must be set first. A failed
        // launch leaves no child behind, so the next attempt can reuse the same object and
        // directory.
        server->port_ = port;
        return server->launch();
    });
    if (!port) {
        return port.error();
    }
    return server;
}

std::string RedisServer::Address() const {
    return fmt::format("127.0.0.1:{}", port_);
}

// This path and the two below are formed in either mode, but the files exist only for a server
// started with TLS.
std::string RedisServer::CAFile() const {
    return (dir_.Path() / "ca.crt").string();
}
std::string RedisServer::ClientCertFile() const {
    return (dir_.Path() / "client.crt").string();
}
std::string RedisServer::ClientKeyFile() const {
    return (dir_.Path() / "client.key").string();
}

Status RedisServer::makeCertificates() {
    auto dir = [&](const std::string& name) { return (dir_.Path() / name).string(); };
    auto run = [](const std::vector<std::string>& argv) -> Status {
        auto done = RunCommand(argv);
        if (!done) {
            return done.error();
        }
        if (done->status != 0) {
            return Errorf("{} exited with status {}: {}", fmt::join(argv, " "), done->status,
                          done->error_output);
        }
        return Ok();
    };
    // -nodes leaves the private keys unencrypted, so that programs can load them without a
    // passphrase prompt.
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509", "-new"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    ca.insert(ca.end(), {"-keyout", dir("ca.key"), "-out", dir("ca.crt"), "-days", "2", "-subj",
                         "/CN=Trevask Test CA"});
    if (auto st = run(ca); !st) {
        return st;
    }
    dir_.Write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
    // The name picks every file of a round: "server" makes server.key and server.csr, then signs
    // server.crt with server.ext. The CA made above must exist by then, as it signs both
    // certificates.
    for (const std::string name : {"server", "client"}) {
        std::vector<std::string> request = {"openssl", "req", "-new"};
        request.insert(request.end(), ec_key.begin(), ec_key.end());
        request.insert(request.end(), {"-keyout", dir(name + ".key"), "-out", dir(name + ".csr"),
                                       "-subj", "/CN=" + name});
        if (auto st = run(request); !st) {
            return st;
        }
        if (auto st = run({"openssl", "x509", "-req", "-in", dir(name + ".csr"), "-CA",
                           dir("ca.crt"), "-CAkey", dir("ca.key"), "-CAcreateserial", "-out",
                           dir(name + ".crt"), "-days", "2", "-extfile", dir(name + ".ext")});
            !st) {
            return st;
        }
    }
    return Ok();
}

Status RedisServer::launch() {
    // The empty save turns snapshots off, so the append-only file alone carries data over a
    // restart. With appendfsync no, Redis leaves flushing to the kernel, which is enough when only
    // the process ends and not the machine.
    std::string conf = fmt::format(
        "bind 127.0.0.1\n"
        "requirepass {}\n"
        "dir {}\n"
        "logfile {}\n"
        "daemonize no\n"
        "save \"\"\n"
        "appendonly {}\n"
        "appendfsync no\n",
        password_, dir_.Path().string(), (dir_.Path() / "redis.log").string(),
        options_.persistence ? "yes" : "no");
    if (options_.tls) {
        // Port 0 closes the plain listener, so the server can be reached by TLS only, on the same
        // port_ that would otherwise speak plain text.
        conf += fmt::format(
            "port 0\n"
            "tls-port {}\n"
            "tls-cert-file {}\n"
            "tls-key-file {}\n"
            "tls-ca-cert-file {}\n"
            "tls-auth-clients yes\n",
            port_, (dir_.Path() / "server.crt").string(), (dir_.Path() / "server.key").string(),
            CAFile());
    } else {
        conf += fmt::format("port {}\n", port_);
    }
    std::string conf_path = dir_.Write("redis.conf", conf);
    ::chmod(conf_path.c_str(), 0600);  // it holds the password

    std::string log = (dir_.Path() / "redis.log").string();
    // Redis appends to the log across restarts, so only what follows this offset belongs to this
    // launch. Searching from the start, a restart would find the ready line of the previous run
    // and return too early.
    std::streamoff log_start = sizeOf(log);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto pid = spawn({"redis-server", conf_path}, {}, devnull, devnull);
    ::close(devnull);
    if (!pid) {
        return pid.error();
    }
    pid_ = *pid;

    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        std::string written = readFrom(log, log_start);
        if (written.find("Ready to accept connections") != std::string::npos) {
            return Ok();
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has just reaped the child, so the pid may be given to another process;
            // clearing it keeps Stop from signalling that one.
            pid_ = -1;
            return Errorf("redis-server exited at start: {}", written);
        }
        std::this_thread::sleep_for(5ms);
    }
    (void)Stop();
    return Errorf("redis-server did not become ready within 10s: {}", readFrom(log, log_start));
}

Status RedisServer::Stop() {
    // Makes a second Stop, or one after a failed launch, do nothing. It also keeps -1 from
    // reaching kill, where it would mean every process the user may signal.
    if (pid_ <= 0) {
        return Ok();
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    // SIGTERM gets 10s for an orderly shutdown, then SIGKILL ends the server.
    if (!reap(pid_, 10s, &status)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, 10s, &status);
    }
    pid_ = -1;
    return Ok();
}

// port_, password_ and dir_ stay as they are, so a configuration handed out earlier still fits.
// launch writes redis.conf anew and does not look for another port.
Status RedisServer::Restart() {
    if (auto stopped = Stop(); !stopped) {
        return stopped;
    }
    return launch();
}

messaging::RedisConfig RedisServer::Config() const {
    messaging::RedisConfig config;
    config.Address = Address();
    config.Password = password_;
    config.PoolSize = 10;
    config.MaxStreamLength = 10000;
    config.DialTimeout = 2s;
    config.ReadTimeout = 2s;
    config.WriteTimeout = 2s;
    config.IdleTimeout = 5min;
    // Because the server demands client certificates, the bus gets the client pair as well as the
    // CA; without TLS the field keeps its default.
    if (options_.tls) {
        config.TLS = std::make_shared<messaging::TLSConfig>(messaging::TLSConfig{
            .Enabled = true,
            .CertFile = ClientCertFile(),
            .KeyFile = ClientKeyFile(),
            .CAFile = CAFile(),
        });
    }
    return config;
}

Result<std::string> RedisServer::Cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    if (options_.tls) {
        argv.insert(argv.end(), {"--tls", "--cacert", CAFile(), "--cert", ClientCertFile(), "--key",
                                 ClientKeyFile()});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // redis-cli reads the password from REDISCLI_AUTH, which keeps it off the command line and
    // avoids the warning it prints for -a.
    auto done = RunCommand(argv, {"REDISCLI_AUTH=" + password_});
    if (!done) {
        return done.error();
    }
    if (done->status != 0) {
        return Errorf("redis-cli exited with status {}: {}{}", done->status, done->output,
                      done->error_output);
    }
    return done->output;
}

}  // namespace trevask::testing
