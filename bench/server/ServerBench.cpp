// Prints, in one run:
//   1. the time from exec to the first 200 answer on GET /api/v1/meta/update,
//   2. the server's resident memory when idle,
//   3. meta/update requests per second over keep-alive (wrk) beside nginx serving a static
//      file in the same run, as a ratio.
// Everything runs on loopback in a temporary folder; nginx runs from its own temporary
// configuration and is stopped at the end. ASTRELO_BENCH_SECONDS sets each load run (default 5).

#include "ServerHarness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace astrelo::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int loadConnections = 4;
constexpr int loadThreads = 2;

// One GET over a fresh connection; true on a 200 answer.
bool probeOk(int port, const char* path) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request =
            std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buf[64] = {};
            pollfd pfd{sock, POLLIN, 0};
            if (::poll(&pfd, 1, 2000) > 0 && ::recv(sock, buf, sizeof buf - 1, 0) > 12)
                ok = std::string(buf).rfind("HTTP/1.1 200", 0) == 0;
        }
    }
    ::close(sock);
    return ok;
}

// Milliseconds from exec to the first 200, or -1.
double timeToFirstAnswer(ServerHarness& server) {
    auto start = Clock::now();
    server.launch();
    while (Clock::now() - start < std::chrono::seconds(10)) {
        if (probeOk(server.port, "/api/v1/meta/update"))
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

std::optional<long> residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return std::nullopt;
}

pid_t pidListeningOn(ServerHarness& server) {
    // The harness keeps the pid private; the program's own name in /proc finds it.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == server.appDir / "astrelo")
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
}

struct LoadResult {
    double requestsPerSecond = 0;
    std::string problem;
};

LoadResult runWrk(int port, const std::string& path, int seconds) {
    std::string command = "wrk -t" + std::to_string(loadThreads) + " -c" + std::to_string(loadConnections) +
                          " -d" + std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) +
                          path + " 2>&1";
    LoadResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        result.problem = "cannot run wrk";
        return result;
    }
    std::string output;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
        output.append(buf, n);
    ::pclose(pipe);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Requests/sec:", 0) == 0)
            result.requestsPerSecond = std::stod(line.substr(13));
        if (line.find("Non-2xx") != std::string::npos || line.find("Socket errors") != std::string::npos)
            result.problem += line + " ";
    }
    if (result.requestsPerSecond == 0)
        result.problem += "wrk printed no rate: " + output;
    return result;
}

class Nginx {
public:
    Nginx(const fs::path& dir, const fs::path& root, int port) : dir_(dir) {
        fs::create_directories(dir / "tmp");
        std::ofstream conf(dir / "nginx.conf");
        conf << "daemon off;\nmaster_process on;\nworker_processes " << loadConnections << ";\n"
             << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
             << "error_log " << (dir / "error.log").string() << ";\n"
             << "events { worker_connections 256; }\n"
             << "http {\n  access_log off;\n  default_type text/html;\n"
             << "  keepalive_timeout 65;\n  keepalive_requests 1000000;\n";
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << kind << "_temp_path " << (dir / "tmp" / kind).string() << ";\n";
        conf << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
             << ";\n  }\n}\n";
        conf.close();

        pid_ = ::fork();
        if (pid_ == 0) {
            std::string p = dir.string(), c = (dir / "nginx.conf").string(), e = (dir / "error.log").string();
            ::execlp("nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(), (char*)nullptr);
            ::_exit(127);
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

} // namespace

int main() {
    int seconds = 5;
    if (const char* s = std::getenv("ASTRELO_BENCH_SECONDS"); s && std::atoi(s) > 0)
        seconds = std::atoi(s);
    if (std::system("command -v wrk >/dev/null 2>&1") != 0 ||
        std::system("command -v nginx >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "bench_server needs wrk and nginx (scripts/setup installs them).\n");
        return 1;
    }

    ServerHarness server(ASTRELO_BENCH_SERVER);
    server.env["NODE_ENV"] = "production";

    // 1. Start time: the first start creates the database; later ones find it.
    double first = timeToFirstAnswer(server);
    if (first < 0 || server.stop() != 0) {
        std::fprintf(stderr, "the server did not start:\n%s%s", server.stdoutText().c_str(),
                     server.stderrText().c_str());
        return 1;
    }
    std::vector<double> restarts;
    for (int i = 0; i < 9; ++i) {
        restarts.push_back(timeToFirstAnswer(server));
        server.stop();
    }
    std::sort(restarts.begin(), restarts.end());
    std::printf("start, exec to first 200 on /api/v1/meta/update: %.1f ms median of %zu restarts "
                "(min %.1f, max %.1f; first start with a new database %.1f ms)\n",
                restarts[restarts.size() / 2], restarts.size(), restarts.front(), restarts.back(), first);

    // 2. Idle memory, after a few answers and a moment of quiet.
    if (timeToFirstAnswer(server) < 0)
        return 1;
    for (int i = 0; i < 20; ++i)
        probeOk(server.port, "/api/v1/meta/update");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto kib = residentKiB(pidListeningOn(server)))
        std::printf("idle resident memory: %.1f MiB (%ld KiB)\n", *kib / 1024.0, *kib);
    else
        std::printf("idle resident memory: not measurable on this system\n");

    // 3. Throughput over keep-alive, beside nginx serving the web app's index page.
    int nginxPort = freePort();
    Nginx nginx(server.root / "nginx", server.appDir / "dist", nginxPort);
    for (int i = 0; i < 500 && !probeOk(nginxPort, "/index.html"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!nginx.running() || !probeOk(nginxPort, "/index.html")) {
        std::fprintf(stderr, "nginx did not start: %s\n",
                     readFile(server.root / "nginx" / "error.log").c_str());
        return 1;
    }
    auto ours = runWrk(server.port, "/api/v1/meta/update", seconds);
    auto theirs = runWrk(nginxPort, "/index.html", seconds);
    std::printf("keep-alive throughput (wrk, %d connections, %d threads, %d s each):\n", loadConnections,
                loadThreads, seconds);
    std::printf("  astrelo GET /api/v1/meta/update: %.0f requests/s %s\n", ours.requestsPerSecond,
                ours.problem.c_str());
    std::printf("  nginx   GET /index.html (static): %.0f requests/s %s\n", theirs.requestsPerSecond,
                theirs.problem.c_str());
    if (theirs.requestsPerSecond > 0)
        std::printf("  ratio astrelo / nginx: %.2f\n", ours.requestsPerSecond / theirs.requestsPerSecond);
    server.stop();
    return ours.problem.empty() && theirs.problem.empty() ? 0 : 1;
}
