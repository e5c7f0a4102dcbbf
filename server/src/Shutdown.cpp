#include "Shutdown.h"

#include "Database.h"
#include "HttpServer.h"
#include "Logger.h"

#include <thread>

namespace astrelo {

void shutDown(HttpServer& server, std::future<void>& listenerFinished, Database& database, Logger& log,
              std::chrono::milliseconds grace) {
    using namespace std::chrono;
    constexpr auto checkEvery = milliseconds(50);
    // Time for a connection ended by force to leave its handler before the process goes on.
    constexpr auto forcedEndWait = seconds(2);
    constexpr auto settleBeforeClose = milliseconds(300);

    server.beginDrain();
    auto deadline = steady_clock::now() + grace;
    while (server.openConnections() > 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(checkEvery);
    if (auto open = server.openConnections(); open > 0) {
        log.warn("[server] Closing connections still busy after the shutdown grace period.",
                 {{"connections", open}, {"graceMs", grace.count()}});
        server.closeAllConnections();
    }
    if (listenerFinished.wait_for(forcedEndWait) != std::future_status::ready)
        log.warn("[server] A request handler is still running; closing anyway.");

    std::this_thread::sleep_for(settleBeforeClose);
    database.close();
    log.info("[db] Database closed.");
    log.info("[server] Stopped.");
}

} // namespace astrelo
