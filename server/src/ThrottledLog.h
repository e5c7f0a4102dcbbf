#pragma once

#include "Logger.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace astrelo {

// Lines that any client can cause, one per request: each kind gets `burst` lines a window,
// and what it holds back after that is counted and written as one "N more like this" line
// when the window ends. However fast a client sends, the logs grow by a few lines a minute.
class ThrottledLog {
public:
    static constexpr size_t defaultBurst = 10;
    static constexpr std::chrono::seconds defaultWindow{60};

    explicit ThrottledLog(std::shared_ptr<Logger> log, size_t burst = defaultBurst,
                          std::chrono::seconds window = defaultWindow);

    // `kind` names what the lines have in common ("answered 404"); the summary repeats it.
    void log(const std::string& kind, LogLevel level, std::string msg, nlohmann::json fields);
    // Writes the counts of windows that have ended (of all windows, at the end). Called about
    // once a second.
    void flush(bool all = false);

    Logger& logger() { return *log_; }

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        size_t written = 0;
        std::uint64_t heldBack = 0;
        LogLevel level = LogLevel::Info;
        std::string tag; // the bracketed component of its lines, as "[http]"
    };
    void summarize(const std::string& kind, const Window& window);

    std::shared_ptr<Logger> log_;
    size_t burst_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
};

} // namespace astrelo
