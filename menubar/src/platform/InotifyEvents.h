#pragma once

#include <sys/inotify.h>
#include <unistd.h>

// Reads every event queued on a non-blocking inotify descriptor and hands each to `onEvent`, until
// the queue is empty.
template <typename OnEvent> void readInotifyEvents(int notifyFd, OnEvent&& onEvent) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(notifyFd, buffer, sizeof buffer);
        if (length <= 0)
            return;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            onEvent(*event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}
