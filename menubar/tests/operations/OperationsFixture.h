#pragma once

#include "TestEnvironment.h"
#include "WatchedDefaults.h"
#include "platform/FileChooser.h"
#include "platform/LoginItem.h"
#include "platform/PropertyList.h"
#include "platform/UnifiedLog.h"
#include "service/ServiceParts.h"
#include "service/ServiceState.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <optional>

class RecordingLoginItem final : public LoginItem {
public:
    bool registerApp() override {
        ++registrations;
        return true;
    }
    QCoro::Task<bool> unregisterApp() override {
        ++unregistrations;
        co_return true;
    }
    int registrations = 0;
    int unregistrations = 0;
};

class ScriptedFileChooser final : public FileChooser {
public:
    std::optional<QString> runModal(const OpenPanelOptions& options) override {
        shown.append(options);
        return answer;
    }
    std::optional<QString> answer;
    QList<OpenPanelOptions> shown;
};

Q_DECLARE_METATYPE(ProcessResult)

// The controller's log lines, as "info: text" or "error: text".
class LogCapture {
public:
    LogCapture() {
        m_id = UnifiedLog::addSink([this](const LogRecord& record) {
            if (record.category == QLatin1String("ServiceController"))
                lines.append(
                    (record.level == LogLevel::Info ? QStringLiteral("info: ") : QStringLiteral("error: ")) +
                    record.message);
        });
    }
    ~LogCapture() { UnifiedLog::removeSink(m_id); }
    QStringList lines;

private:
    int m_id = 0;
};

// Every value a published field was assigned, in order.
template <typename T> class FieldHistory {
public:
    FieldHistory(ServiceState* state, void (ServiceState::*signal)(), T (ServiceState::*getter)() const) {
        QObject::connect(state, signal, state, [this, state, getter] { values.append((state->*getter)()); });
    }
    QList<T> values;
};

// A temporary home, a scripted launchctl and a companion app folder, with the service's parts
// built on demand. Launchctl answers "not found" (113) to every command unless a test says
// otherwise.
class OperationsFixture {
public:
    OperationsFixture() {
        QDir().mkpath(appDir());
        runner().setDefault(QStringLiteral("list"), notListed());
        runner().setDefault(QStringLiteral("bootout"),
                            {QStringLiteral("Boot-out failed: 3: No such process"), 3});
        runner().setDefault(QStringLiteral("bootstrap"), {QString(), 5});
        runner().setDefault(QStringLiteral("kickstart"), {QString(), 113});
    }

    ScriptedProcessRunner& runner() { return *env.runner; }
    QString appDir() const { return env.dir.path() + QStringLiteral("/Astrelo.app"); }
    QString helpersDir() const { return appDir() + QStringLiteral("/Contents/Helpers"); }
    QString plistPath() const {
        return env.home + QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist");
    }
    QString defaultDataDir() const {
        return env.home + QStringLiteral("/Library/Application Support/Astrelo");
    }

    // Builds the parts as a new controller has them: the agent's state loaded, nothing started.
    ServiceParts& make() {
        CompanionEnvironment e = env.make();
        e.loginItem = loginItem;
        e.fileChooser = chooser;
        e.defaults = defaults;
        parts.reset();
        state = std::make_unique<ServiceState>(defaults);
        parts = std::make_unique<ServiceParts>(*state, e);
        parts->loadAgentState();
        return *parts;
    }
    // make(), then the start-up reconciliation run to its end.
    ServiceParts& reconcile() {
        make();
        QCoro::waitFor(parts->reconciliation.reconcileAtLaunch());
        return *parts;
    }
    // Forgets what came before, so that a test sees only its own operation.
    void forget() {
        runner().clearCalls();
        env.pauses.clear();
        log.lines.clear();
        for (int& count : m_counts)
            count = 0;
    }

    static void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        if (executable)
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }
    void writePlist(const QVariantMap& plist) { writeFile(plistPath(), PropertyList::toXml(plist).value()); }
    std::optional<QVariantMap> readPlist() const { return PropertyList::readDictionaryFile(plistPath()); }

    // An agent for the given program, listening on the given port.
    static QVariantMap agentPlist(const QString& program, const QString& port = QStringLiteral("8080")) {
        return QVariantMap{
            {QStringLiteral("Label"), QStringLiteral("com.astrelo.app")},
            {QStringLiteral("ProgramArguments"), QVariantList{program}},
            {QStringLiteral("EnvironmentVariables"), QVariantMap{{QStringLiteral("PORT"), port}}}};
    }

    // Answers every command of one kind from a function of the how-many-th such call it is
    // (1-based), in place of the fixed answers.
    void answer(const QString& key, std::function<ProcessResult(int)> answer) {
        m_answers.insert(key, std::move(answer));
        m_counts.insert(key, 0);
        runner().responder = [this](const ScriptedProcessRunner::Call& call) -> std::optional<ProcessResult> {
            const QString callKey = ScriptedProcessRunner::keyOf(call);
            if (!m_answers.contains(callKey))
                return std::nullopt;
            return m_answers.value(callKey)(++m_counts[callKey]);
        };
    }
    // The first `count` list calls find the agent, the rest do not.
    void listedFor(int count) {
        answer(QStringLiteral("list"), [count](int n) { return n <= count ? listed() : notListed(); });
    }
    // Listed for the first `listedFirst` calls, then not until the first bootstrap, listed with a
    // process from then on.
    void listedOnceBootstrapped(int listedFirst = 0) {
        answer(QStringLiteral("list"), [this, listedFirst](int n) {
            return n <= listedFirst || runner().count(QStringLiteral("bootstrap")) > 0 ? listed()
                                                                                       : notListed();
        });
    }
    // The kinds of the commands run so far, in order.
    QStringList commandKinds() const {
        QStringList kinds;
        for (const auto& call : env.runner->calls())
            kinds.append(ScriptedProcessRunner::keyOf(call));
        return kinds;
    }

    static ProcessResult listed() {
        return {QStringLiteral("{\n\t\"PID\" = 4242;\n\t\"Label\" = \"com.astrelo.app\";\n};\n"), 0};
    }
    static ProcessResult listedWithoutProcess(int lastExitStatus = 0) {
        return {QStringLiteral("{\n\t\"Label\" = \"com.astrelo.app\";\n\t\"LastExitStatus\" = %1;\n};\n")
                    .arg(lastExitStatus),
                0};
    }
    static ProcessResult notListed() {
        return {QStringLiteral("Could not find service \"com.astrelo.app\" in domain for port"), 113};
    }

    int pauses(std::chrono::milliseconds length) const { return int(env.pauses.count(length)); }

    TestEnvironment env;
    LogCapture log;
    std::shared_ptr<WatchedDefaults> defaults = std::make_shared<WatchedDefaults>();
    std::shared_ptr<RecordingLoginItem> loginItem = std::make_shared<RecordingLoginItem>();
    std::shared_ptr<ScriptedFileChooser> chooser = std::make_shared<ScriptedFileChooser>();
    std::unique_ptr<ServiceState> state;
    std::unique_ptr<ServiceParts> parts;

private:
    QHash<QString, std::function<ProcessResult(int)>> m_answers;
    QHash<QString, int> m_counts;
};
