// Placeholder definitions until the platform layers land; replaced file by file.
#include "platform/BundleInfo.h"
#include "platform/CompanionEnvironment.h"
#include "platform/Detached.h"
#include "platform/DiagnosticCommands.h"
#include "platform/LoginItem.h"
#include "platform/Pause.h"
#include "platform/ProcessRunner.h"
#include "platform/PropertyList.h"
#include "platform/UnifiedLog.h"
#include "platform/UserDefaults.h"

#include <QCoroTimer>

// Returns at once with a ProcessResult of an empty first field and -1; no process is started and
// the arguments are ignored.
QCoro::Task<ProcessResult> SystemProcessRunner::run(QString, QStringList, double) { co_return ProcessResult{{}, -1}; }
Pause realPause() {
    // Each call suspends the awaiting coroutine on a Qt timer for the given span, so the event
    // loop keeps running meanwhile.
    return [](std::chrono::milliseconds d) -> QCoro::Task<void> { co_await QCoro::sleepFor(d); };
}
namespace {
// Awaits the task and drops any exception it throws, so a failure in detached work cannot escape a
// coroutine that nobody awaits.
QCoro::Task<> swallow(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}
} // namespace
// The task from swallow is not kept, so nothing awaits the detached work or learns how it ended.
void runDetached(QCoro::Task<> task) { swallow(std::move(task)); }
// Each of these yields nothing for any input, so callers always take their failure path.
std::optional<QVariant> PropertyList::parse(const QByteArray&) { return std::nullopt; }
std::optional<QVariantMap> PropertyList::parseDictionary(const QByteArray&) { return std::nullopt; }
std::optional<QVariantMap> PropertyList::readDictionaryFile(const QString&) { return std::nullopt; }
std::optional<QByteArray> PropertyList::toXml(const QVariant&) { return std::nullopt; }
// Only a QString counts; a number or QByteArray that holds text gives false.
bool PropertyList::isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }
// Every key reads as absent and every flag as false.
std::optional<QString> UserDefaults::stringForKey(const QString&) const { return std::nullopt; }
bool UserDefaults::boolForKey(const QString&) const { return false; }
SettingsUserDefaults::SettingsUserDefaults(QString p) : m_filePath(std::move(p)) {}
QString SettingsUserDefaults::defaultFilePath() { return {}; }
// Reads give an invalid QVariant, and writes and removals change nothing; the path is only stored.
QVariant SettingsUserDefaults::value(const QString&) const { return {}; }
void SettingsUserDefaults::setValue(const QString&, const QVariant&) {}
void SettingsUserDefaults::remove(const QString&) {}
BundleInfo::BundleInfo(QString p) : m_bundlePath(std::move(p)) {}
BundleInfo BundleInfo::forExecutable(const QString&) { return {}; }
BundleInfo BundleInfo::main() { return {}; }
// No bundle yields an info dictionary or string.
std::optional<QVariantMap> BundleInfo::infoDictionary() const { return std::nullopt; }
std::optional<QString> BundleInfo::infoString(const QString&) const { return std::nullopt; }
UnifiedLogger::UnifiedLogger(QString s, QString c) : m_subsystem(std::move(s)), m_category(std::move(c)) {}
// The logger keeps its subsystem and category but writes nothing at any level.
void UnifiedLogger::info(const QString&) const {}
void UnifiedLogger::error(const QString&) const {}
void UnifiedLogger::write(LogLevel, const QString&) const {}
// Each sink gets id 0 and is not kept, so removing any id has no effect.
int UnifiedLog::addSink(Sink) { return 0; }
void UnifiedLog::removeSink(int) {}
const UnifiedLogger& serviceLogger() {
    // A function-local static, built on the first call and shared by every later caller.
    static UnifiedLogger logger(QStringLiteral("com.astrelo.app"), QStringLiteral("ServiceController"));
    return logger;
}
CompanionEnvironment CompanionEnvironment::system() { return {}; }
