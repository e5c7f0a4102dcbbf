// A stand-in for the server while the real one is not built: listens on PORT, answers the
// update status, logs a line to standard output and exits 0 on SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <thread>

int main() {
    const char* port = std::getenv("PORT");
    if (!port)
        return 2;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    httplib::Server server;
    server.Get("/api/v1/meta/update", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"ok":true,"data":{"channel":"stable"}})", "application/json");
    });
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&mask, &signal);
        server.stop();
    });
    std::printf("listening on %s\n", port);
    std::fflush(stdout);
    bool ok = server.listen("127.0.0.1", std::atoi(port));
    stopper.join();
    return ok ? 0 : 1;
}
