#pragma once

#include <chrono>
#include <future>

namespace astrelo {

class Database;
class HttpServer;
class Logger;

// Stops accepting and closes idle connections, gives requests in flight up to `grace` to
// finish, ends the connections still open, then checkpoints and closes the database.
void shutDown(HttpServer& server, std::future<void>& listenerFinished, Database& database, Logger& log,
              std::chrono::milliseconds grace);

} // namespace astrelo
