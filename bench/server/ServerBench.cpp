// Prints, in one run:
//   1. the time from exec to the first 200 answer on GET /api/v1/meta/update,
//   2. the server's resident memory when idle, and again after the 1000-connection runs,
//   3. meta/update requests per second over keep-alive (wrk) at 4, 50 and 1000 connections,
//      beside nginx with one worker serving the same JSON body from a file: three samples
//      each, alternating between the two, as min/median/max of the ratio, with p99 latency,
//      errors and time-outs.
// Everything runs on loopback in a temporary folder; nginx runs from its own temporary
// configuration and is stopped at the end. ASTRELO_BENCH_SECONDS sets each load run (default 2).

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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace astrelo::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int loadThreads = 2;
constexpr int samples = 3;
constexpr int burstConnections = 1000;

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

// Milliseconds from exec of /bin/true to its exit: what starting any program costs on this
// machine right now.
double timeToRunTrue() {
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/true", "true", (char*)nullptr);
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
    double p99Ms = -1;
    long errors = 0; // socket errors other than time-outs, and answers other than 2xx/3xx
    long timeouts = 0;
    std::string problem;
};

double milliseconds(const std::string& text) {
    double value = std::stod(text);
    if (text.find("us") != std::string::npos)
        return value / 1000;
    if (text.find("ms") != std::string::npos)
        return value;
    if (text.find('m') != std::string::npos)
        return value * 60'000;
    return value * 1000; // "s"
}

LoadResult runWrk(int port, const std::string& path, int connections, int seconds) {
    std::string command = "wrk --latency -t" + std::to_string(std::min(loadThreads, connections)) + " -c" +
                          std::to_string(connections) + " -d" + std::to_string(seconds) +
                          "s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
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
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "Requests/sec:")
            words >> result.requestsPerSecond;
        else if (first == "99%") {
            std::string value;
            words >> value;
            result.p99Ms = milliseconds(value);
        } else if (line.find("Non-2xx") != std::string::npos) {
            result.errors += std::stol(line.substr(line.rfind(':') + 1));
        } else if (first == "Socket") {
            // Socket errors: connect 0, read 0, write 0, timeout 0
            std::string word;
            long count = 0;
            std::string kind;
            while (words >> word) {
                if (word == "connect" || word == "read" || word == "write" || word == "timeout")
                    kind = word;
                else if (!kind.empty()) {
                    count = std::stol(word);
                    (kind == "timeout" ? result.timeouts : result.errors) += count;
                    kind.clear();
                }
            }
        }
    }
    if (result.requestsPerSecond == 0)
        result.problem = "wrk printed no rate: " + output;
    return result;
}

class Nginx {
public:
    Nginx(const fs::path& dir, const fs::path& root, int port) : dir_(dir) {
        fs::create_directories(dir / "tmp");
        std::ofstream conf(dir / "nginx.conf");
        conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nworker_rlimit_nofile 4096;\n"
             << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
             << "error_log " << (dir / "error.log").string() << ";\n"
             << "events { worker_connections 2048; }\n"
             << "http {\n  access_log off;\n  default_type application/json;\n"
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string machineLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (1, 5, 15 min) on " +
           std::to_string(std::thread::hardware_concurrency()) + " cores";
}

} // namespace

int main() {
    int seconds = 2;
    if (const char* s = std::getenv("ASTRELO_BENCH_SECONDS"); s && std::atoi(s) > 0)
        seconds = std::atoi(s);
    if (std::system("command -v wrk >/dev/null 2>&1") != 0 ||
        std::system("command -v nginx >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "bench_server needs wrk and nginx (scripts/setup installs them).\n");
        return 1;
    }
    // wrk's 1000 connections, and the server's, which inherits the limit.
    raiseOpenFileLimit(4096);
    std::printf("machine load at the start: %s\n", machineLoad().c_str());

    ServerHarness server(ASTRELO_BENCH_SERVER);
    server.env["NODE_ENV"] = "production";

    // 1. Start time: the first start creates the database; later ones find it.
    double first = timeToFirstAnswer(server);
    if (first < 0 || server.stop() != 0) {
        std::fprintf(stderr, "the server did not start:\n%s%s", server.stdoutText().c_str(),
                     server.stderrText().c_str());
        return 1;
    }
    std::vector<double> restarts, trues;
    for (int i = 0; i < 9; ++i) {
        restarts.push_back(timeToFirstAnswer(server));
        server.stop();
        trues.push_back(timeToRunTrue());
    }
    std::sort(restarts.begin(), restarts.end());
    std::printf("start, exec to first 200 on /api/v1/meta/update: %.1f ms median of %zu restarts "
                "(min %.1f, max %.1f; first start with a new database %.1f ms)\n",
                restarts[restarts.size() / 2], restarts.size(), restarts.front(), restarts.back(), first);
    std::printf("  baseline, exec of /bin/true to its exit, alternating: %.1f ms median (min %.1f)\n",
                median(trues), *std::min_element(trues.begin(), trues.end()));

    // 2. Idle memory, after a few answers and a moment of quiet.
    if (timeToFirstAnswer(server) < 0)
        return 1;
    for (int i = 0; i < 20; ++i)
        probeOk(server.port, "/api/v1/meta/update");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pid_t pid = pidListeningOn(server);
    if (auto kib = residentKiB(pid))
        std::printf("idle resident memory: %.1f MiB (%ld KiB)\n", *kib / 1024.0, *kib);
    else
        std::printf("idle resident memory: not measurable on this system\n");

    // 3. Throughput over keep-alive, beside nginx serving the same body from a file.
    auto body = server.get("/api/v1/meta/update");
    if (!body || body->status != 200)
        return 1;
    writeFile(server.root / "nginx-root" / "update.json", body->body);
    int nginxPort = freePort();
    Nginx nginx(server.root / "nginx", server.root / "nginx-root", nginxPort);
    for (int i = 0; i < 500 && !probeOk(nginxPort, "/update.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!nginx.running() || !probeOk(nginxPort, "/update.json")) {
        std::fprintf(stderr, "nginx did not start: %s\n",
                     readFile(server.root / "nginx" / "error.log").c_str());
        return 1;
    }
    std::printf("keep-alive load (wrk, %d s a run, %d samples each, alternating; nginx: 1 worker, "
                "the same %zu-byte JSON body from a file):\n",
                seconds, samples, body->body.size());
    bool clean = true;
    for (int connections : {4, 50, burstConnections}) {
        std::vector<double> ratios, oursRate, theirsRate, oursP99, theirsP99;
        long errors = 0, timeouts = 0, nginxErrors = 0, nginxTimeouts = 0;
        for (int i = 0; i < samples; ++i) {
            auto ours = runWrk(server.port, "/api/v1/meta/update", connections, seconds);
            auto theirs = runWrk(nginxPort, "/update.json", connections, seconds);
            if (!ours.problem.empty() || !theirs.problem.empty()) {
                std::printf("  %d connections: %s%s\n", connections, ours.problem.c_str(),
                            theirs.problem.c_str());
                clean = false;
                continue;
            }
            ratios.push_back(ours.requestsPerSecond / theirs.requestsPerSecond);
            oursRate.push_back(ours.requestsPerSecond);
            theirsRate.push_back(theirs.requestsPerSecond);
            oursP99.push_back(ours.p99Ms);
            theirsP99.push_back(theirs.p99Ms);
            errors += ours.errors;
            timeouts += ours.timeouts;
            nginxErrors += theirs.errors;
            nginxTimeouts += theirs.timeouts;
        }
        if (ratios.empty())
            continue;
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %4d connections: ratio astrelo/nginx min %.2f, median %.2f, max %.2f\n", connections,
                    ratios.front(), median(ratios), ratios.back());
        std::printf("        astrelo median %.0f requests/s, p99 median %.2f ms (max %.2f), errors %ld, "
                    "time-outs %ld\n",
                    median(oursRate), median(oursP99), *std::max_element(oursP99.begin(), oursP99.end()),
                    errors, timeouts);
        std::printf("        nginx   median %.0f requests/s, p99 median %.2f ms (max %.2f), errors %ld, "
                    "time-outs %ld\n",
                    median(theirsRate), median(theirsP99),
                    *std::max_element(theirsP99.begin(), theirsP99.end()), nginxErrors, nginxTimeouts);
        clean = clean && errors == 0 && timeouts == 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (auto kib = residentKiB(pid))
        std::printf("resident memory 2 s after the %d-connection runs: %.1f MiB (%ld KiB)\n",
                    burstConnections, *kib / 1024.0, *kib);
    std::printf("machine load at the end: %s\n", machineLoad().c_str());
    server.stop();
    return clean ? 0 : 1;
}
