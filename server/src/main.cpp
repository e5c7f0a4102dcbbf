// The server program: resolves its folders, logs, opens the database, serves HTTP until
// SIGTERM or SIGINT, then shuts down gracefully.

#include "ApplyRequest.h"
#include "BuildInfo.h"
#include "Database.h"
#include "HttpServer.h"
#include "LogFiles.h"
#include "Logger.h"
#include "Routes.h"
#include "ServerConfig.h"
#include "Shutdown.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <pthread.h>
#include <thread>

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

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked here, before any thread exists, so that every thread inherits the mask and the
    // main thread alone takes the signals with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto env = processEnvironment();
    // First of all, before this run writes a line to them.
    emptyStreamLogs(env("HOME"));

    std::error_code ec;
    auto workingDir = std::filesystem::current_path(ec);
    if (ec)
        return fail(nullptr, "Cannot read the working folder: " + ec.message() + ".");
    auto resolved = resolveConfig(env, workingDir);
    if (!resolved.config)
        return fail(nullptr, resolved.error);
    const ServerConfig config = *resolved.config;

    std::filesystem::create_directories(config.dataDir, ec);
    if (ec)
        return fail(nullptr, "Cannot create the data folder " + config.dataDir.string() + ": " +
                                 ec.message() + ". Set DATA_DIR to a folder this user can write.");

    Logger log(config.logLevel, config.production, stdout);
    std::filesystem::create_directories(config.logsDir, ec);
    bool rotated = !ec && rotateServerLog(config.logsDir);
    if (ec || !log.openFile(config.logsDir / "server.log"))
        log.warn("[logger] Cannot write server.log; logging to the console only.",
                 {{"path", (config.logsDir / "server.log").string()}});
    if (rotated)
        log.info("[logger] server.log grew past its limit and was moved to server.log.old.");
    if (config.unknownLogLevel)
        log.warn("[logger] LOG_LEVEL \"" + *config.unknownLogLevel + "\" is not a level; using \"info\".");

    BuildInfo build;
    std::filesystem::path exeDir;
    try {
        exeDir = executableDir();
        build = readBuildInfo(exeDir / "package.json");
    } catch (const std::exception& e) {
        build.problem = e.what();
    }
    if (!build.problem.empty())
        log.warn("[server] This build's version is incomplete: " + build.problem + ".");

    std::optional<Database> database;
    try {
        database.emplace(config.dataDir / "astrelo.db");
    } catch (const std::exception& e) {
        return fail(&log, std::string("Cannot open the database: ") + e.what() + ".");
    }

    settleApplyRequest(config.dataDir, build, log);

    HttpServer server;
    installRoutes(server, {config.dataDir, exeDir / "dist", config.production, build, &*database, &log});
    auto bound = server.bindPort(config.port);
    if (bound.fallbackReason != 0)
        log.warn("[server] IPv6 is not available (" + std::string(std::strerror(bound.fallbackReason)) +
                 "); listening on 0.0.0.0 only.");
    if (!bound.ok) {
        database->close();
        if (bound.error == EADDRINUSE)
            return fail(&log,
                        "Port " + std::to_string(config.port) +
                            " is already in use. Stop the program using it or set PORT to another port.");
        return fail(&log, "Cannot listen on port " + std::to_string(config.port) + ": " +
                              std::strerror(bound.error) + ".");
    }

    // The socket listens from here on; connections wait for the listener thread.
    log.info(
        "[server] Astrelo " + build.version.value_or("(unknown version)") + " listening on " +
            listenAddress(bound.host, config.port),
        {{"port", config.port},
         {"dataDir", config.dataDir.string()},
         {"logsDir", config.logsDir.string()},
         {"buildNumber", build.buildNumber ? nlohmann::json(*build.buildNumber) : nlohmann::json(nullptr)}});

    std::atomic<bool> listenFailed{false};
    pthread_t mainThread = pthread_self();
    std::promise<void> listenerDone;
    auto listenerFinished = listenerDone.get_future();
    std::thread listener([&] {
        server.listen_after_bind();
        if (!server.draining()) {
            listenFailed = true;
            pthread_kill(mainThread, SIGTERM);
        }
        listenerDone.set_value();
    });
    // stop() does nothing until the listener runs, so a signal must not be taken before then.
    for (int i = 0; i < 500 && !server.is_running() && !listenFailed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (listenFailed)
        log.log(LogLevel::Fatal, "[server] The listener stopped unexpectedly; shutting down.");
    else
        log.info(std::string("[server] ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                 " received; shutting down.");

    shutDown(server, listenerFinished, *database, log, std::chrono::milliseconds(config.shutdownGraceMs));
    if (listenerFinished.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        listener.join();
    else
        listener.detach();
    return listenFailed ? 1 : 0;
}
