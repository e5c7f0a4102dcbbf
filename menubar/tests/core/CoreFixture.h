#pragma once

#include "FakeLaunchctl.h"
#include "TestEnvironment.h"
#include "platform/PropertyList.h"
#include "service/LaunchFacts.h"
#include "service/ServiceController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

// The agent plist of a test home folder.
inline QString agentPlistPathIn(const QString& home) {
    return home + QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist");
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

inline void writeAgentPlistIn(const QString& home, const QVariantMap& plist) {
    writeBytes(agentPlistPathIn(home), *PropertyList::toXml(plist));
}

inline QVariantMap withEnvironment(const QVariantMap& environment) {
    return {{QStringLiteral("EnvironmentVariables"), environment}};
}

// Waits until the start-up reconciliation that start() began has ended (it records the app's
// build last), so that its commands do not mix with the ones under test.
inline bool reconciliationEnded(const TestEnvironment& env) {
    return QTest::qWaitFor([&] { return env.defaults->contains(LaunchFacts::serviceBuildKey); }, 20000);
}
