#pragma once

#include "ScopedEnvironment.h"
#include "ScriptedProcessRunner.h"
#include "platform/Alerts.h"
#include "platform/CompanionEnvironment.h"
#include "platform/ProcessRunner.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <memory>

// Records the addresses and files the app would open.
class RecordingWorkspace final : public Workspace {
public:
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return true;
    }
    void activateApp() override { ++activations; }
    QList<QUrl> opened;
    int activations = 0;
};

// Records the warnings the app would show.
class RecordingAlerts final : public Alerts {
public:
    void showWarning(const QString& message, const QString& details) override {
        warnings.append({message, details});
    }
    QList<QPair<QString, QString>> warnings;
};

// A companion environment in a fresh temporary home folder, with an in-process runner, in-memory
// user defaults and pauses that are counted instead of waited for. HOME, TMPDIR and the XDG
// folders point into the temporary folder for as long as the object lives, and are as they were
// again once it has gone.
class TestEnvironment {
public:
    TestEnvironment() {
        // Without a folder of its own, every path below would be one under "/".
        if (!dir.isValid())
            qFatal("TestEnvironment: no temporary folder: %s", qPrintable(dir.errorString()));
        home = dir.path() + QStringLiteral("/home");
        QDir().mkpath(home);
        QDir().mkpath(dir.path() + QStringLiteral("/tmp"));
        variables.set("HOME", home.toUtf8());
        variables.set("TMPDIR", (dir.path() + QStringLiteral("/tmp")).toUtf8());
        variables.set("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
        variables.set("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
        variables.set("XDG_STATE_HOME", (home + QStringLiteral("/.local/state")).toUtf8());
        variables.set("XDG_CACHE_HOME", (home + QStringLiteral("/.cache")).toUtf8());
        variables.set("XDG_RUNTIME_DIR", (dir.path() + QStringLiteral("/run")).toUtf8());
        QDir().mkpath(dir.path() + QStringLiteral("/run"));
        QFile::setPermissions(dir.path() + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Controllers made from this environment have gone by now, yet real programs they were still
    // running end only on the event loop. Waited for here, before the folder they work in goes:
    // a run still suspended when the test program ends would be reported as leaked.
    ~TestEnvironment() {
        (void)QTest::qWaitFor([] { return SystemProcessRunner::runsInProgress() == 0; }, 30000);
    }

    // Where the temporary folder is made: in the system's temporary folder, which must exist. Qt
    // takes a TMPDIR that names no folder for an empty path and would make the folder under "/".
    static QString temporaryFolderTemplate() {
        const QString base = QDir::tempPath();
        if (base.isEmpty() || !QFileInfo(base).isDir())
            qFatal("TestEnvironment: TMPDIR (%s) names no folder", qgetenv("TMPDIR").constData());
        const QString name = QCoreApplication::applicationName();
        return base + u'/' + (name.isEmpty() ? QStringLiteral("astrelo-test") : name) + QStringLiteral("-XXXXXX");
    }

    // The environment for a controller; call once per controller.
    CompanionEnvironment make() {
        CompanionEnvironment env;
        env.homeDir = home;
        env.tempDir = dir.path() + QStringLiteral("/tmp");
        env.launchctlPath = QStringLiteral("/bin/launchctl");
        env.legacyServerFolder = dir.path() + QStringLiteral("/Library/Astrelo");
        env.sharedTempFolder = dir.path() + QStringLiteral("/shared-tmp");
        env.userId = [] {
            return 501u;
        };
        env.bundle = BundleInfo(dir.path() + QStringLiteral("/Astrelo.app"));
        env.runner = runner;
        env.pause = [this](std::chrono::milliseconds d) -> QCoro::Task<void> {
            pauses.append(d);
            co_return;
        };
        env.defaults = defaults;
        env.workspace = workspace;
        env.alerts = alerts;
        return env;
    }

    QTemporaryDir dir{temporaryFolderTemplate()};
    QString home;
    // Set from the constructor on; what a test sets through it is put back with the rest.
    ScopedEnvironment variables;
    std::shared_ptr<ScriptedProcessRunner> runner = std::make_shared<ScriptedProcessRunner>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    QList<std::chrono::milliseconds> pauses;
};
