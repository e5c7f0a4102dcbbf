/*
 * Limits log lines per kind. Each kind has a time window in a map guarded by the mutex. Within a
 * window, the first `burst` lines are written and the rest are only counted. The count becomes one
 * summary line in either of two cases: the kind's next line arrives after its window has ended, or
 * flush sweeps up ended windows. Summaries and lines are written after the lock is released.
 */
#include "ThrottledLog.h"

#include <optional>
#include <vector>

namespace astrelo {

ThrottledLog::ThrottledLog(std::shared_ptr<Logger> log, size_t burst, std::chrono::seconds window)
    : log_(std::move(log)), burst_(burst), window_(window) {}

void ThrottledLog::log(const std::string& kind, LogLevel level, std::string msg, nlohmann::json fields) {
    // Disabled levels return before any counting, so lines that would never be written do not use
    // up a kind's burst.
    if (!log_->enabled(level))
        return;
    auto now = std::chrono::steady_clock::now();
    std::optional<Window> ended;
    {
        std::lock_guard lock(mutex_);
        auto [it, added] = windows_.try_emplace(kind);
        auto& window = it->second;
        // An ended window is reset in place. A copy is kept only if it held lines back, and it is
        // summarized once the lock is gone.
        if (!added && now - window.start >= window_) {
            if (window.heldBack > 0)
                ended = window;
            window = Window{};
            added = true;
        }
        if (added) {
            window.start = now;
            // The tag is the text up to and including the first ']'. With no ']', find gives npos,
            // npos + 1 wraps to 0, and the tag is empty.
            window.tag = msg.substr(0, msg.find(']') + 1);
        }
        // The summary takes the level of the kind's latest line, including lines that were held
        // back.
        window.level = level;
        if (window.written >= burst_) {
            ++window.heldBack;
            return;
        }
        ++window.written;
    }
    if (ended)
        summarize(kind, *ended);
    log_->log(level, std::move(msg), std::move(fields));
}

void ThrottledLog::flush(bool all) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, Window>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (all || now - it->second.start >= window_) {
                if (it->second.heldBack > 0)
                    ended.emplace_back(it->first, it->second);
                it = windows_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [kind, window] : ended)
        summarize(kind, window);
}

void ThrottledLog::summarize(const std::string& kind, const Window& window) {
    log_->log(window.level,
              window.tag + " " + std::to_string(window.heldBack) + " more like this (" + kind + ") in the last " +
                  std::to_string(window_.count()) + " s.",
              {{"heldBack", window.heldBack}, {"windowSeconds", window_.count()}});
}

} // namespace astrelo
