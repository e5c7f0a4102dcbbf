#pragma once

#include "ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <httplib.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace astrelo::test {

// Asks `holds` until it answers true (true) or `timeout` has passed (false).
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A port nobody listens on right now, from below the ephemeral range (see TestPort.h).
int freePort();
// True when the process holds a listening socket on the port (of any address family).
bool listensOn(pid_t pid, int port);

// Bytes that clients sent to the port and the server has not read yet (its connections' receive
// queues, accepted or still in the backlog).
size_t unreadBytes(int port);
// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or empty.
std::optional<long> memoryKiB(pid_t pid, const std::string& field);
// The process's open descriptors that are sockets.
size_t openSockets(pid_t pid);
// The lines of a text, empty ones left out.
std::vector<std::string> linesOf(const std::string& text);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

// Runs the real server program from a copy of the app's Helpers folder in a temporary folder:
//   root/app/astrelo, root/app/package.json, root/app/dist/
//   root/home  (HOME, TMPDIR and the XDG folders)
//   root/work  (the working folder; data/ and logs/ land here by default)
// Standard output and error go to root/stdout.txt and root/stderr.txt.
class ServerHarness {
public:
    // The program to copy; ASTRELO_SERVER_PROGRAM names the built one.
    explicit ServerHarness(std::filesystem::path program = ASTRELO_SERVER_PROGRAM);
    ~ServerHarness();
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    void writePackageJson(const nlohmann::json& package);

    // Environment of the next start beyond HOME, TMPDIR, PATH and the XDG folders; PORT is
    // set from `port` unless the map names it.
    std::map<std::string, std::string> env;
    int port = freePort();
    // The program's descriptor limit (soft and hard), when set; else it inherits ours.
    std::optional<rlim_t> openFileLimit;

    // Starts the program and waits until GET /api/v1/meta/update answers 200. False when the
    // program ended first or did not answer within the time-out.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Starts the program without waiting for it.
    void launch();
    bool running();
    // The running program's process id, or -1.
    pid_t pid() const;
    void signal(int sig);
    // The exit status, or empty when it did not end in time (it is then killed).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM and the exit status.
    std::optional<int> stop();

    httplib::Client client() const;
    httplib::Result get(const std::string& path) const;

    std::string stdoutText() const { return readFile(root / "stdout.txt"); }
    std::string stderrText() const { return readFile(root / "stderr.txt"); }

    std::filesystem::path root;
    std::filesystem::path appDir;
    std::filesystem::path home;
    std::filesystem::path work;

private:
    std::optional<testsupport::ChildProcess> process_;
};

// A bare TCP client, to hold a connection in a chosen state or send what no HTTP client would.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool connected() const { return connected_; }
    // False when the server closed or reset the connection before taking all of it.
    bool send(const std::string& text);
    // Everything received until the server closes the connection or `timeout` passes.
    std::string receiveUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr);
    // Receives until `text` has arrived (true), the connection closes or `timeout` passes.
    bool receiveUntil(const std::string& text, std::chrono::milliseconds timeout, std::string* received = nullptr);
    // No more sending: the server reads the end of the stream after what was sent.
    void shutdownSend();
    // Does not take what the server sends: it piles up in the server's socket.
    void stopReading();

private:
    int sock_ = -1;
    bool connected_ = false;
};

// Raises this process's soft descriptor limit to at least `wanted` (within the hard limit).
void raiseOpenFileLimit(rlim_t wanted);

} // namespace astrelo::test
