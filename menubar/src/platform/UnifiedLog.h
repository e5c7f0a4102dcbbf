#pragma once

#include <QString>
#include <functional>

enum class LogLevel { Info, Error };

struct LogRecord {
    QString subsystem;
    QString category;
    LogLevel level = LogLevel::Info;
    QString message; // arguments already substituted
};

// A logger of the system log, named by subsystem and category. Here the records go to syslog(3)
// and standard error, and to every sink added below.
class UnifiedLogger {
public:
    UnifiedLogger(QString subsystem, QString category);
    void info(const QString& message) const;
    void error(const QString& message) const;
    QString subsystem() const { return m_subsystem; }
    QString category() const { return m_category; }

private:
    void write(LogLevel level, const QString& message) const;
    QString m_subsystem;
    QString m_category;
};

namespace UnifiedLog {
using Sink = std::function<void(const LogRecord&)>;
// Adds a sink that receives every record from now on; returns its id for removeSink.
int addSink(Sink sink);
void removeSink(int id);
} // namespace UnifiedLog

// The service controller's logger: subsystem "com.astrelo.app", category "ServiceController".
const UnifiedLogger& serviceLogger();
