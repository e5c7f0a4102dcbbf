/*
 * Decides which update addresses may be fetched: https to any host, and http only to a host on
 * this machine.
 */
#include "platform/updater/TransportPolicy.h"

#include <QHostAddress>

bool UpdateTransport::isLoopback(const QUrl& url) {
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https"))
        return false;
    const QString host = url.host();
    // Only the name localhost is taken as a name. Any other name gives a null QHostAddress and is
    // refused, since names are not resolved here.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool UpdateTransport::isAllowed(const QUrl& url) {
    // An address without a host is refused, whatever its scheme.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == u"https")
        return true;
    return url.scheme() == u"http" && isLoopback(url);
}
