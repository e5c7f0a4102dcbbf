/*
 * Formats each message as "[subsystem:category] message", sends it to syslog and standard error,
 * then hands a LogRecord to every registered sink. Sinks live in one process-wide registry guarded
 * by a mutex and keyed by the ids that addSink hands out, which removeSink uses to drop one. write
 * copies the sinks under the lock and calls them after releasing it, so a sink may itself add or
 * remove sinks without deadlocking on the non-recursive mutex.
 */
#include "platform/UnifiedLog.h"

#include <QMap>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {

struct Sinks {
    std::mutex mutex;
    QMap<int, UnifiedLog::Sink> sinks;
    int nextId = 1;
};

Sinks& sinks() {
    // A function-local static is built once, on first use, even when several threads log at the
    // same moment.
    static Sinks instance;
    return instance;
}

} // namespace

UnifiedLogger::UnifiedLogger(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category)) {}

void UnifiedLogger::info(const QString& message) const {
    write(LogLevel::Info, message);
}

void UnifiedLogger::error(const QString& message) const {
    write(LogLevel::Error, message);
}

void UnifiedLogger::write(LogLevel level, const QString& message) const {
    const QByteArray line = QStringLiteral("[%1:%2] %3").arg(m_subsystem, m_category, message).toUtf8();
    // The text goes through "%s" so that any percent sign in a message is printed as written and
    // not read as a format directive.
    syslog(level == LogLevel::Error ? LOG_ERR : LOG_INFO, "%s", line.constData());
    std::fprintf(stderr, "%s %s\n", level == LogLevel::Error ? "error" : "info", line.constData());

    const LogRecord record{m_subsystem, m_category, level, message};
    QList<UnifiedLog::Sink> current;
    {
        std::lock_guard lock(sinks().mutex);
        current = sinks().sinks.values();
    }
    for (const auto& sink : current)
        sink(record);
}

namespace UnifiedLog {

int addSink(Sink sink) {
    std::lock_guard lock(sinks().mutex);
    // Ids start at 1 and only grow, so an id that has been removed is never handed to a new sink.
    const int id = sinks().nextId++;
    sinks().sinks.insert(id, std::move(sink));
    return id;
}

void removeSink(int id) {
    std::lock_guard lock(sinks().mutex);
    sinks().sinks.remove(id);
}

} // namespace UnifiedLog

const UnifiedLogger& serviceLogger() {
    static const UnifiedLogger logger(QStringLiteral("com.astrelo.app"), QStringLiteral("ServiceController"));
    return logger;
}
