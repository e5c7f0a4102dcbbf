// The server program: takes its port, resolves its folders, logs, opens the database, serves
// HTTP until SIGTERM, SIGINT or SIGHUP, then shuts down gracefully.

#include "ApplyRequest.h"
#include "BuildInfo.h"
#include "Database.h"
#include "HttpServer.h"
#include "LogFiles.h"
#include "Logger.h"
#include "Routes.h"
#include "ServerConfig.h"
#include "Shutdown.h"
#include "ThrottledLog.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace astrelo;

namespace {

int fail(Logger* log, const std::string& message) {
    if (log)
        log->log(LogLevel::Fatal, "[server] " + message);
    std::fprintf(stderr, "astrelo: %s\n", message.c_str());
    return 1;
}

std::string listenAddress(const std::string& host, int port) {
    return host == "::" ? "http://[::]:" + std::to_string(port)
                        : "http://" + host + ":" + std::to_string(port);
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIGTERM";
    }
}

// Enough to keep ahead of one busy client while another is being answered; the work per
// request is small, so more threads would mostly cost memory.
unsigned serverThreads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

constexpr unsigned databaseRetrySeconds = 5;

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked here, before any thread exists, so that every thread inherits the mask and the
    // main thread alone takes the signals with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto env = processEnvironment();
    std::error_code ec;
    auto workingDir = std::filesystem::current_path(ec);
    if (ec)
        return fail(nullptr, "Cannot read the working folder: " + ec.message() + ".");
    auto resolved = resolveConfig(env, workingDir);
    if (!resolved.config)
        return fail(nullptr, resolved.error);
    const ServerConfig config = *resolved.config;

    // The port first: a second copy started by mistake ends here, before it touches the logs,
    // the database or the apply request of the one that runs. Connections wait in the backlog
    // until the server starts.
    HttpServer server(serverThreads());
    auto bound = server.bindPort(config.port);
    auto log = std::make_shared<Logger>(config.logLevel, config.production, stdout);
    if (!bound.ok) {
        if (bound.error == EADDRINUSE)
            return fail(log.get(),
                        "Port " + std::to_string(config.port) +
                            " is already in use. Stop the program using it or set PORT to another port.");
        return fail(log.get(), "Cannot listen on port " + std::to_string(config.port) + ": " +
                                   std::strerror(bound.error) + ".");
    }
    // Before this run writes a line to them.
    emptyStreamLogs(env("HOME"));

    std::filesystem::create_directories(config.dataDir, ec);
    if (ec)
        return fail(log.get(), "Cannot create the data folder " + config.dataDir.string() + ": " + ec.message() +
                                   ". Set DATA_DIR to a folder this user can write.");

    std::filesystem::create_directories(config.logsDir, ec);
    Logger::FileOpened opened;
    if (!ec)
        opened = log->openFile(config.logsDir);
    if (!opened.ok)
        log->warn("[logger] Cannot write server.log; logging to the console only.",
                  {{"path", (config.logsDir / "server.log").string()},
                   {"error", ec ? ec.message() : opened.problem}});
    if (opened.rotated)
        log->info("[logger] server.log grew past its limit and was moved to server.log.old.");
    if (config.unknownLogLevel)
        log->warn("[logger] LOG_LEVEL \"" + cutForLog(*config.unknownLogLevel) + "\" is not a level; using \"info\".");
    if (bound.fallbackReason != 0)
        log->warn("[server] IPv6 is not available (" + std::string(std::strerror(bound.fallbackReason)) +
                  "); listening on 0.0.0.0 only.");

    BuildInfo build;
    std::filesystem::path exeDir;
    try {
        exeDir = executableDir();
        build = readBuildInfo(exeDir / "package.json");
    } catch (const std::exception& e) {
        build.problem = e.what();
    }
    if (!build.problem.empty())
        log->warn("[server] This build's version is incomplete: " + build.problem + ".");

    std::shared_ptr<Database> database;
    try {
        database = std::make_shared<Database>(config.dataDir / "astrelo.db", log);
    } catch (const std::exception& e) {
        return fail(log.get(), std::string("Cannot open the database: ") + e.what() + ".");
    }

    settleApplyRequest(config.dataDir, build, *log);

    auto requestLog = std::make_shared<ThrottledLog>(log);
    auto routes = makeRoutes({config.dataDir, exeDir / "dist", config.production, build, database, requestLog});
    log->info(
        "[server] Astrelo " + build.version.value_or("(unknown version)") + " listening on " +
            listenAddress(bound.host, config.port),
        {{"port", config.port},
         {"dataDir", config.dataDir.string()},
         {"logsDir", config.logsDir.string()},
         {"buildNumber", build.buildNumber ? nlohmann::json(*build.buildNumber) : nlohmann::json(nullptr)},
         {"threads", server.threads()}});
    server.start(std::move(routes), makeStreamFailureLog(requestLog));

    // Until a stop signal: once a second, the held-back request lines are counted into the log,
    // and a database that could not be brought up to date at start is tried again.
    int signal = 0;
    bool databasePending = true;
    for (unsigned tick = 1;; ++tick) {
        timespec second{1, 0};
        signal = sigtimedwait(&stopSignals, nullptr, &second);
        if (signal > 0)
            break;
        requestLog->flush();
        if (databasePending && tick % databaseRetrySeconds == 0)
            databasePending = !database->retryPending();
    }
    log->info(std::string("[server] ") + signalName(signal) + " received; shutting down.");
    // What was held back is counted before the lines of the shutdown.
    requestLog->flush(true);

    if (!shutDown(server, *database, *log, std::chrono::milliseconds(config.shutdownGraceMs))) {
        // A server thread is still inside a handler: destroying the server or the logger
        // under it would be worse than leaving at once.
        std::fflush(stdout);
        ::_exit(0);
    }
    requestLog->flush(true);
    return 0;
}
