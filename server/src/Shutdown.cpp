/*
 * Stops the HTTP server in stages, logging each forced step, and closes the database only once the
 * server has been drained and stopped.
 */
#include "Shutdown.h"

#include "Database.h"
#include "HttpServer.h"
#include "Logger.h"

#include <thread>

namespace astrelo {

bool shutDown(HttpServer& server, Database& database, Logger& log, std::chrono::milliseconds grace) {
    using namespace std::chrono;
    constexpr auto checkEvery = milliseconds(10);
    // Time for connections ended by force, and handlers still running, to finish.
    constexpr auto forcedEndWait = seconds(2);

    server.beginDrain();
    auto deadline = steady_clock::now() + grace;
    // Polls every 10 ms; a zero grace skips the wait and goes straight to closing connections.
    while (server.openConnections() > 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(checkEvery);
    if (auto open = server.openConnections(); open > 0) {
        log.warn("[server] Closing connections still busy after the shutdown grace period.",
                 {{"connections", open}, {"graceMs", grace.count()}});
        server.closeAllConnections();
    }
    // Waits up to 2 s for forcibly ended connections and running handlers, and the result is
    // returned to the caller.
    bool finished = server.stop(duration_cast<milliseconds>(forcedEndWait));
    if (!finished)
        log.warn("[server] A request handler is still running; closing anyway.");

    database.close();
    log.info("[db] Database closed.");
    log.info("[server] Stopped.");
    return finished;
}

} // namespace astrelo
