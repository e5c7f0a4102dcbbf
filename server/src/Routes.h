#pragma once

#include "BuildInfo.h"
#include "HttpServer.h"

#include <filesystem>

namespace astrelo {

class Database;
class Logger;

struct RouteContext {
    std::filesystem::path dataDir;
    std::filesystem::path distDir;
    bool production = false;
    BuildInfo build;
    Database* database = nullptr;
    Logger* log = nullptr;
};

// The update-status route, the web app's files and the answers every request gets: the
// request id and API version headers, the envelope for API errors, request logging.
HttpServer::Handler makeRoutes(const RouteContext& context);

} // namespace astrelo
