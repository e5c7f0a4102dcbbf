#pragma once

#include <QUrl>

namespace UpdateTransport {

// Feeds, release notes and archives travel over HTTPS; plain HTTP only to this machine, so that a
// test can serve them from a loopback address.
bool isAllowed(const QUrl& url);

// An http or https address whose host is this machine (127.0.0.0/8, ::1 or "localhost").
bool isLoopback(const QUrl& url);

} // namespace UpdateTransport
