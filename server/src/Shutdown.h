#pragma once

#include <chrono>

namespace astrelo {

class Database;
class HttpServer;
class Logger;

// Stops accepting and closes idle connections, gives requests in flight up to `grace` to
// finish, ends the connections still open, then closes the database. False when a server
// thread was still busy at the end: the caller must then leave without destroying what that
// thread may still use.
bool shutDown(HttpServer& server, Database& database, Logger& log, std::chrono::milliseconds grace);

} // namespace astrelo
