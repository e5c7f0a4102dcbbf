#pragma once

#include "FakeLaunchctl.h"
#include "TestEnvironment.h"
#include "update/UpdateController.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <memory>

// Runs the built companion program in a test's temporary HOME and runtime folder, against a
// launchctl stand-in that only records its calls: it starts no server and touches no real folder.
class CompanionSandbox {
public:
    CompanionSandbox() : launchctl(env.dir.path() + QStringLiteral("/bin")) {}

    static QString program() { return qEnvironmentVariable("ASTRELO_TEST_COMPANION"); }
    static bool built() { return QFileInfo(program()).isExecutable(); }

    QString runtimeFolder() const { return env.dir.path() + QStringLiteral("/run"); }

    QProcessEnvironment processEnvironment(const QString& platform = QStringLiteral("offscreen")) const {
        // TestEnvironment has pointed HOME and the XDG folders into the temporary folder.
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        e.insert(QStringLiteral("ASTRELO_LAUNCHCTL"), launchctl.path());
        e.insert(QString::fromLatin1(UpdateController::feedBaseVariable),
                 QStringLiteral("http://127.0.0.1:9/"));
        return e;
    }

    // A companion started with the sandbox's environment.
    std::unique_ptr<QProcess> start(const QProcessEnvironment& environment) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(program(), {});
        process->waitForStarted();
        return process;
    }
    std::unique_ptr<QProcess> start() { return start(processEnvironment()); }

    // Ends a companion this test started and waits for it.
    static void stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    TestEnvironment env;
    FakeLaunchctl launchctl;
};
