/*
 * Runs the server program as a child process inside a throwaway temporary folder and watches it
 * from outside. The constructor lays out root/app with a copy of the program, a package.json and a
 * minimal dist, plus empty home and work folders. launch spawns the program with a confined
 * environment, optionally wrapped in prlimit. start then polls until that process both holds a
 * listening socket on its port and answers the meta endpoint; stop and waitForExit end and reap
 * it. The free helpers read the kernel's /proc tables, and RawConnection is a bare loopback socket
 * whose receive loops poll every 50 ms until a deadline.
 */
#include "ServerHarness.h"

#include "TestPort.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace astrelo::test {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // holds is asked before the deadline is checked, so even a zero timeout asks it once; between
    // tries it sleeps 5 ms.
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int freePort() {
    return testsupport::unusedTestPort();
}

namespace {

// A row of the kernel's TCP socket tables (/proc/net/tcp and tcp6).
struct TcpSocket {
    int localPort = 0;
    std::string state; // "0A" for listening
    size_t unread = 0; // bytes in its receive queue
    std::string inode;
};

// Reads the IPv4 table and then the IPv6 one; a table that cannot be opened simply yields no rows.
void forEachTcpSocket(const std::function<void(const TcpSocket&)>& visit) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >>
                inode;
            // The local field is "address:port" in hex and the queues field is "tx:rx", so the
            // port and the receive queue come after their colons. Rows without those colons are
            // skipped.
            auto colon = local.rfind(':');
            auto queueColon = queues.find(':');
            if (colon == std::string::npos || queueColon == std::string::npos)
                continue;
            // Both values are parsed as hex: a local field ending ":1F90" gives port 8080, and
            // queues "00000000:0000001A" give 26 unread bytes.
            visit({std::stoi(local.substr(colon + 1), nullptr, 16), state,
                   std::stoul(queues.substr(queueColon + 1), nullptr, 16), inode});
        }
    }
}

} // namespace

// Each descriptor link of a socket reads "socket:[inode]", so comparing the links with the
// listening rows' inodes ignores a listener on the same port that belongs to another process.
bool listensOn(pid_t pid, int port) {
    std::set<std::string> listeners;
    forEachTcpSocket([&](const TcpSocket& socket) {
        if (socket.state == "0A" && socket.localPort == port)
            listeners.insert("socket:[" + socket.inode + "]");
    });
    std::error_code ec;
    // When the fd folder cannot be read, ec is set, the loop runs zero times and the answer is
    // false.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(fd.path(), linkError);
        if (!linkError && listeners.count(target.string()))
            return true;
    }
    return false;
}

// Sums every row with that local port in both tables, whatever its state, so the listener's own
// backlog counts too.
size_t unreadBytes(int port) {
    size_t unread = 0;
    forEachTcpSocket([&](const TcpSocket& socket) {
        if (socket.localPort == port)
            unread += socket.unread;
    });
    return unread;
}

// A status line looks like "VmRSS:    1234 kB". Matching on field plus ":" keeps a name from
// matching a longer one, and stol skips the spaces and stops at " kB".
std::optional<long> memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return std::nullopt;
}

size_t openSockets(pid_t pid) {
    size_t sockets = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        // A link that fails to read gives an empty path, which is not counted.
        if (std::filesystem::read_symlink(fd.path(), linkError).string().rfind("socket:", 0) == 0)
            ++sockets;
    }
    return sockets;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are created first, so callers can name files in folders that do not exist yet.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// mkdtemp fills in the XXXXXX of pattern's own buffer in place, which is why pattern is then taken
// as root.
ServerHarness::ServerHarness(std::filesystem::path program) {
    std::string pattern = (std::filesystem::temp_directory_path() / "astrelo-server-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    root = pattern;
    appDir = root / "app";
    home = root / "home";
    work = root / "work";
    for (const auto& dir : {appDir / "dist", home, work})
        std::filesystem::create_directories(dir);
    std::filesystem::copy_file(program, appDir / "astrelo");
    writePackageJson({{"name", "astrelo"}, {"version", "1.2.0"}, {"buildNumber", 7}});
    writeFile(appDir / "dist" / "index.html", "<!doctype html><title>Astrelo</title><p>index page</p>\n");
    writeFile(appDir / "dist" / "app.js", "console.log('app');\n");
}

ServerHarness::~ServerHarness() {
    process_.reset(); // killed and reaped before its folder goes
    std::error_code ec;
    // Errors are swallowed through ec so that the destructor cannot throw.
    std::filesystem::remove_all(root, ec);
}

void ServerHarness::writePackageJson(const nlohmann::json& package) {
    writeFile(appDir / "package.json", package.dump());
}

void ServerHarness::launch() {
    std::map<std::string, std::string> vars{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"TMPDIR", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", home.string()},
        {"PORT", std::to_string(port)},
    };
    // Entries in env override the base ones, including PORT and PATH.
    for (const auto& [key, value] : env)
        vars[key] = value;
    testsupport::Command command{
        .program = (appDir / "astrelo").string(),
        .environment = std::move(vars),
        .workingDirectory = work.string(),
        .output = testsupport::Stream::file((root / "stdout.txt").string()),
        .error = testsupport::Stream::file((root / "stderr.txt").string()),
    };
    if (openFileLimit) {
        // prlimit sets the limit (soft and hard) and then becomes the server: same process, same
        // pid, the limit in place before the server's first instruction.
        const auto limit = std::to_string(*openFileLimit);
        // Turns the call into "prlimit --nofile=N:N -- <program>", with the server's path moved
        // into the arguments.
        command.arguments = {"--nofile=" + limit + ":" + limit, "--", command.program};
        command.program = "/usr/bin/prlimit";
    }
    // Any previous child is dropped before the new one is spawned, so only one is ever held.
    process_.reset();
    process_.emplace(testsupport::spawn(command));
}

bool ServerHarness::running() {
    return process_ && process_->running();
}

pid_t ServerHarness::pid() const {
    return process_ ? process_->pid() : -1;
}

bool ServerHarness::start(std::chrono::milliseconds timeout) {
    launch();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto cli = client();
    // The 200 ms connection timeout keeps each try short, so the loop keeps checking both the
    // deadline and whether the child has died.
    cli.set_connection_timeout(std::chrono::milliseconds(200));
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_->running()) {
            process_.reset();
            // A child that has ended is dropped here. When the deadline passes with the child
            // still running, it is kept, so a caller can still inspect or stop it.
            return false;
        }
        // Another program's server may answer on this port while ours failed to bind it.
        if (listensOn(process_->pid(), port)) {
            if (auto res = cli.Get("/api/v1/meta/update"); res && res->status == 200)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ServerHarness::signal(int sig) {
    if (process_)
        process_->signal(sig);
}

std::optional<int> ServerHarness::waitForExit(std::chrono::milliseconds timeout) {
    if (!process_)
        return std::nullopt;
    auto ended = process_->waitFor(timeout);
    // Reset whatever the outcome, so after this call pid() gives -1 and running() is false.
    process_.reset(); // killed first when it did not end in time
    if (!ended)
        return std::nullopt;
    return ended->shellStatus();
}

std::optional<int> ServerHarness::stop() {
    signal(SIGTERM);
    return waitForExit();
}

httplib::Client ServerHarness::client() const {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(5));
    return cli;
}

httplib::Result ServerHarness::get(const std::string& path) const {
    // A fresh client is made for each call, carrying the 5-second read timeout.
    return client().Get(path);
}

RawConnection::RawConnection(int port) {
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect: when it is refused, or the socket could not be made, connected_ stays
    // false and sends will fail.
    connected_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
    ::close(sock_);
}

bool RawConnection::send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(sock_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string RawConnection::receiveUntilClosed(std::chrono::milliseconds timeout, bool* closed) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{sock_, POLLIN, 0};
        // A 50 ms poll bounds each wait, so the deadline is checked often even when nothing
        // arrives.
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
        // recv returning 0 (an orderly close) and an error such as a reset both count as closed.
        if (n <= 0) {
            if (closed)
                *closed = true;
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    if (closed)
        *closed = false;
    return text;
}

bool RawConnection::receiveUntil(const std::string& text, std::chrono::milliseconds timeout,
                                 std::string* received) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{sock_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        // The whole buffer is searched again each time, so a text split across two reads is still
        // found. received may also hold bytes that came after the text.
        found = got.find(text) != std::string::npos;
    }
    if (received)
        *received = std::move(got);
    return found;
}

void RawConnection::shutdownSend() {
    ::shutdown(sock_, SHUT_WR);
}

void RawConnection::stopReading() {
    // Linux raises so small a value to its own minimum, so the receive window stays tiny and the
    // server's writes back up.
    int smallest = 1;
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
}

// Only the soft limit is raised, and never above the hard one, so failures are ignored. Example:
// wanted 4096, current 1024, hard 2048 gives a soft limit of 2048.
void raiseOpenFileLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace astrelo::test
