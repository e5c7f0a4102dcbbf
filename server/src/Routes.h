#pragma once

#include "BuildInfo.h"
#include "HttpServer.h"

#include <filesystem>
#include <memory>

namespace astrelo {

class Database;
class ThrottledLog;

// What the routes use for as long as any request may still run: shared, so that nothing they
// hold goes away under a request still being answered at shutdown.
struct RouteContext {
    std::filesystem::path dataDir;
    std::filesystem::path distDir;
    bool production = false;
    BuildInfo build;
    std::shared_ptr<Database> database;
    // Lines any client can cause go through it (and it holds the logger).
    std::shared_ptr<ThrottledLog> requestLog;
};

// The update-status route, the web app's files and the answers every request gets: the
// request id and API version headers, the envelope for API errors, request logging.
HttpServer::Handler makeRoutes(const RouteContext& context);

// Logs a file the server could not send whole once its answer had begun.
HttpServer::StreamFailure makeStreamFailureLog(std::shared_ptr<ThrottledLog> requestLog);

} // namespace astrelo
