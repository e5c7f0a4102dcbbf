// Prints, in one run:
//   1. the time from exec to the first 200 answer on GET /api/v1/meta/update,
//   2. the server's resident memory when idle, and again after the 1000-connection runs,
//   3. requests per second over keep-alive (wrk) at 4, 50 and 1000 connections for two cases,
//      the update status (beside nginx serving the same JSON body from a file) and a small
//      static file (the web app's index.html, beside nginx serving the same file). nginx runs
//      twice: with as many worker processes as the server has threads (equal resources), and
//      with one worker. Three samples each, alternating between the three servers, give
//      min/median/max of the throughput ratio, the CPU time each server spent per request
//      (user and system, all its threads or processes), p99 latency, errors and time-outs.
// Everything runs on loopback in a temporary folder; nginx runs from its own temporary
// configuration and is stopped at the end. ASTRELO_BENCH_SECONDS sets each load run (default 2).

#include "ChildProcess.h"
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
#include <system_error>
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
// machine right now, through the same spawner as the server.
double timeToRunTrue() {
    auto start = Clock::now();
    astrelo::testsupport::spawn({.program = "/bin/true"}).wait();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<long> residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return std::nullopt;
}

// The fields of /proc/<pid>/stat after the command name.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// User and system CPU seconds of the processes, all their threads included.
double cpuSeconds(const std::vector<pid_t>& pids) {
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (pid_t pid : pids) {
        auto fields = statFields(pid); // fields[0] is the state: utime and stime are the 12th and 13th
        if (fields.size() > 12)
            total += (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }
    return total;
}

std::vector<pid_t> processTree(pid_t root) {
    std::vector<pid_t> pids{root};
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto pid = static_cast<pid_t>(std::stol(name));
        auto fields = statFields(pid);
        if (fields.size() > 1 && std::stol(fields[1]) == root)
            pids.push_back(pid);
    }
    return pids;
}

// The serving threads the server reports in its start line, else all its threads but the main one.
unsigned serverThreads(ServerHarness& server) {
    std::istringstream lines(server.stdoutText());
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("threads") && event["threads"].is_number_unsigned())
            return event["threads"].get<unsigned>();
    }
    std::error_code ec;
    unsigned tasks = 0;
    for ([[maybe_unused]] const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task", ec))
        ++tasks;
    return tasks > 1 ? tasks - 1 : 1;
}

struct LoadResult {
    double requestsPerSecond = 0;
    double requests = 0;
    double cpuSeconds = 0;
    double p99Ms = -1;
    long errors = 0; // socket errors other than time-outs, and answers other than 2xx/3xx
    long timeouts = 0;
    std::string problem;
    double cpuMicrosPerRequest() const { return requests > 0 ? cpuSeconds * 1e6 / requests : 0; }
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

// One wrk run against the port; the CPU is what `pids` spent during it.
LoadResult runWrk(int port, const std::string& path, int connections, int seconds,
                  const std::vector<pid_t>& pids) {
    const astrelo::testsupport::Command command{
        .program = "wrk",
        .arguments = {"--latency", "-t" + std::to_string(std::min(loadThreads, connections)),
                      "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                      "http://127.0.0.1:" + std::to_string(port) + path},
    };
    LoadResult result;
    double cpuBefore = cpuSeconds(pids);
    astrelo::testsupport::Output wrk;
    try {
        // wrk stops itself after its duration; the limit only catches one that hangs.
        wrk = astrelo::testsupport::run(command, std::chrono::seconds(seconds + 60));
    } catch (const std::system_error& error) {
        result.problem = error.what();
        return result;
    }
    if (wrk.timedOut) {
        result.problem = "wrk did not finish: " + wrk.out + wrk.err;
        return result;
    }
    const std::string output = wrk.out + wrk.err;
    result.cpuSeconds = cpuSeconds(pids) - cpuBefore;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second;
        words >> first;
        if (first == "Requests/sec:")
            words >> result.requestsPerSecond;
        else if (first == "99%") {
            std::string value;
            words >> value;
            result.p99Ms = milliseconds(value);
        } else if (line.find("Non-2xx") != std::string::npos) {
            result.errors += std::stol(line.substr(line.rfind(':') + 1));
        } else if (words >> second && second == "requests") {
            result.requests = std::stod(first);
        } else if (first == "Socket") {
            // Socket errors: connect 0, read 0, write 0, timeout 0
            std::istringstream counts(line);
            std::string word, kind;
            while (counts >> word) {
                if (word == "connect" || word == "read" || word == "write" || word == "timeout")
                    kind = word;
                else if (!kind.empty()) {
                    (kind == "timeout" ? result.timeouts : result.errors) += std::stol(word);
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
    Nginx(const fs::path& dir, const fs::path& root, int port, unsigned workers) : dir_(dir) {
        fs::create_directories(dir / "tmp");
        std::ofstream conf(dir / "nginx.conf");
        conf << "daemon off;\nmaster_process on;\nworker_processes " << workers
             << ";\nworker_rlimit_nofile 4096;\n"
             << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
             << "error_log " << (dir / "error.log").string() << ";\n"
             << "events { worker_connections 2048; }\n"
             << "http {\n  access_log off;\n  default_type application/json;\n"
             << "  types { text/html html; }\n"
             << "  keepalive_timeout 65;\n  keepalive_requests 1000000;\n";
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << kind << "_temp_path " << (dir / "tmp" / kind).string() << ";\n";
        conf << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
             << ";\n  }\n}\n";
        conf.close();

        try {
            master_ = astrelo::testsupport::spawn({
                .program = "nginx",
                .arguments = {"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                              (dir / "error.log").string()},
            });
        } catch (const std::system_error& error) {
            startError_ = error.what();
        }
    }
    ~Nginx() {
        // A quick shutdown; the master's handle kills it outright if it has not ended by then.
        if (master_ && master_->signal(SIGQUIT))
            master_->waitFor(std::chrono::seconds(10));
    }
    bool running() { return master_ && master_->running(); }
    std::string errorLog() const { return startError_.empty() ? readFile(dir_ / "error.log") : startError_; }
    // The master and its workers, once they run.
    std::vector<pid_t> processes() const {
        return master_ ? processTree(master_->pid()) : std::vector<pid_t>{};
    }

private:
    fs::path dir_;
    std::optional<astrelo::testsupport::ChildProcess> master_;
    std::string startError_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double maximum(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

std::string machineLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (1, 5, 15 min) on " +
           std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// One server under load: where it listens, what it is asked for, which processes do the work.
struct Contender {
    Contender(std::string name_, int port_, std::string path_, std::vector<pid_t> pids_)
        : name(std::move(name_)), port(port_), path(std::move(path_)), pids(std::move(pids_)) {}
    std::string name;
    int port;
    std::string path;
    std::vector<pid_t> pids;
    // Per sample:
    std::vector<double> rate, cpu, p99;
    long errors = 0, timeouts = 0;

    void add(const LoadResult& r) {
        rate.push_back(r.requestsPerSecond);
        cpu.push_back(r.cpuMicrosPerRequest());
        p99.push_back(r.p99Ms);
        errors += r.errors;
        timeouts += r.timeouts;
    }
    void print() const {
        std::printf("        %-16s median %7.0f requests/s, CPU %5.1f us/request, p99 median %6.2f ms "
                    "(max %6.2f), errors %ld, time-outs %ld\n",
                    name.c_str(), median(rate), median(cpu), median(p99), maximum(p99), errors, timeouts);
    }
};

void printRatio(const char* label, const Contender& ours, const Contender& theirs) {
    std::vector<double> rates, cpus;
    for (size_t i = 0; i < ours.rate.size(); ++i) {
        rates.push_back(ours.rate[i] / theirs.rate[i]);
        cpus.push_back(theirs.cpu[i] > 0 ? ours.cpu[i] / theirs.cpu[i] : 0);
    }
    std::sort(rates.begin(), rates.end());
    std::printf("      %-22s throughput astrelo/nginx min %.2f, median %.2f, max %.2f; "
                "CPU per request astrelo/nginx median %.2f\n",
                label, rates.front(), median(rates), rates.back(), median(cpus));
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
    // The web app's own start page, as the app folder ships it.
    fs::copy_file(fs::path(ASTRELO_BENCH_DIST) / "index.html", server.appDir / "dist" / "index.html",
                  fs::copy_options::overwrite_existing);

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
    fs::remove(server.root / "stdout.txt");
    if (timeToFirstAnswer(server) < 0)
        return 1;
    for (int i = 0; i < 20; ++i)
        probeOk(server.port, "/api/v1/meta/update");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pid_t pid = server.pid();
    if (auto kib = residentKiB(pid))
        std::printf("idle resident memory: %.1f MiB (%ld KiB)\n", *kib / 1024.0, *kib);
    else
        std::printf("idle resident memory: not measurable on this system\n");

    // 3. Throughput over keep-alive, beside nginx serving the same bodies from files.
    auto body = server.get("/api/v1/meta/update");
    auto index = server.get("/index.html");
    if (!body || body->status != 200 || !index || index->status != 200)
        return 1;
    auto nginxRoot = server.root / "nginx-root";
    writeFile(nginxRoot / "update.json", body->body);
    fs::copy_file(server.appDir / "dist" / "index.html", nginxRoot / "index.html");
    unsigned threads = serverThreads(server);
    int equalPort = freePort();
    Nginx equal(server.root / "nginx-equal", nginxRoot, equalPort, threads);
    int onePort = freePort();
    Nginx one(server.root / "nginx-one", nginxRoot, onePort, 1);
    for (auto [nginx, port] : {std::pair{&equal, equalPort}, std::pair{&one, onePort}}) {
        for (int i = 0; i < 500 && !probeOk(port, "/update.json"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!nginx->running() || !probeOk(port, "/update.json")) {
            std::fprintf(stderr, "nginx did not start: %s\n", nginx->errorLog().c_str());
            return 1;
        }
    }
    std::printf("keep-alive load (wrk, %d threads, %d s a run, %d samples each, alternating); astrelo runs "
                "%u threads, nginx once with %u workers (equal) and once with 1 (nginx's own defaults: no "
                "sendfile, no open-file cache; access log off)\n",
                loadThreads, seconds, samples, threads, threads);

    struct Case {
        const char* title;
        const char* ourPath;
        const char* nginxPath;
        size_t bytes;
    };
    const Case cases[] = {
        {"update status, GET /api/v1/meta/update (nginx: the same body from a file)", "/api/v1/meta/update",
         "/update.json", body->body.size()},
        {"static file, GET /index.html", "/index.html", "/index.html", index->body.size()},
    };
    bool clean = true;
    for (const auto& c : cases) {
        std::printf("  %s, %zu bytes:\n", c.title, c.bytes);
        for (int connections : {4, 50, burstConnections}) {
            Contender ours("astrelo", server.port, c.ourPath, {pid});
            Contender theirsEqual("nginx x" + std::to_string(threads), equalPort, c.nginxPath,
                                  equal.processes());
            Contender theirsOne("nginx x1", onePort, c.nginxPath, one.processes());
            bool complete = true;
            for (int i = 0; i < samples && complete; ++i) {
                for (auto* contender : {&ours, &theirsEqual, &theirsOne}) {
                    auto result = runWrk(contender->port, contender->path, connections, seconds, contender->pids);
                    if (!result.problem.empty()) {
                        std::printf("    %d connections, %s: %s\n", connections, contender->name.c_str(),
                                    result.problem.c_str());
                        complete = false;
                        break;
                    }
                    contender->add(result);
                }
            }
            if (!complete) {
                clean = false;
                continue;
            }
            std::printf("    %4d connections:\n", connections);
            printRatio(("equal workers (x" + std::to_string(threads) + "):").c_str(), ours, theirsEqual);
            printRatio("one nginx worker:", ours, theirsOne);
            ours.print();
            theirsEqual.print();
            theirsOne.print();
            clean = clean && ours.errors == 0 && ours.timeouts == 0;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (auto kib = residentKiB(pid))
        std::printf("resident memory 2 s after the %d-connection runs: %.1f MiB (%ld KiB)\n",
                    burstConnections, *kib / 1024.0, *kib);
    std::printf("machine load at the end: %s\n", machineLoad().c_str());
    server.stop();
    return clean ? 0 : 1;
}
