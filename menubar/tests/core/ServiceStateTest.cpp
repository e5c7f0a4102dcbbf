// The published state and the server address it keeps: validation, the initial value, the URL,
// following the agent's port, and a notification at every assignment.
#include "CoreFixture.h"
#include "service/AgentPlist.h"
#include "service/ServerAddress.h"
#include "service/ServiceState.h"

#include <QSignalSpy>
#include <QTest>

class ServiceStateTest : public QObject {
    Q_OBJECT

private slots:
    void validation_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("default") << "http://localhost:8080" << true;
        QTest::newRow("https, any port and path") << "https://localhost:8443/app" << true;
        QTest::newRow("scheme in capitals") << "HTTP://localhost:8080" << true;
        QTest::newRow("host localhost in capitals") << "http://LocalHost:8080" << false;
        QTest::newRow("IPv4 with spaces around") << "  http://192.168.1.20:8080\t" << true;
        QTest::newRow("host name of two labels") << "http://my-mac.local:8080" << true;
        QTest::newRow("host name with digits") << "http://astro1.example.org" << true;
        QTest::newRow("one label") << "http://observatory:8080" << false;
        QTest::newRow("label starting with a hyphen") << "http://-a.example:8080" << false;
        QTest::newRow("label with an underscore") << "http://a_b.example:8080" << false;
        QTest::newRow("no scheme") << "localhost:8080" << false;
        QTest::newRow("ftp") << "ftp://localhost:8080" << false;
        QTest::newRow("no host") << "http://:8080" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("IPv4 piece above 255 matches the host-name pattern") << "http://1.2.3.999" << true;
        QTest::newRow("five numeric pieces match the pattern") << "http://1.2.3.4.5" << true;
        QTest::newRow("octet with a plus sign") << "http://+1.2.3.4" << true;
        QTest::newRow("user part ignored") << "http://me@nas.home:8080" << true;
        QTest::newRow("inner space") << "http://local host:8080" << false;
        QTest::newRow("line break is not trimmed") << "http://localhost:8080\n" << false;
    }
    void validation() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(ServerAddress::isValidServerURL(text), valid);
    }

    void initialValue_data() {
        QTest::addColumn<QVariant>("stored"); // invalid: nothing stored
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("url");
        QTest::newRow("nothing stored") << QVariant() << "http://localhost:8080"
                                        << "http://localhost:8080";
        QTest::newRow("stored with spaces")
            << QVariant(QStringLiteral(" http://192.168.1.20:8080 ")) << " http://192.168.1.20:8080 "
            << "http://192.168.1.20:8080";
        QTest::newRow("bare machine name")
            << QVariant(QStringLiteral("http://observatory:8080")) << "http://localhost:8080"
            << "http://localhost:8080";
    }
    void initialValue() {
        QFETCH(QVariant, stored);
        QFETCH(QString, initial);
        QFETCH(QString, url);
        TestEnvironment env;
        if (stored.isValid())
            env.defaults->setString(ServerAddress::serverURLKey, stored.toString());
        const ServiceState state(env.defaults);
        QCOMPARE(state.serverURLString(), initial);
        QCOMPARE(state.serverURL(), QUrl(url));
        QCOMPARE(ServerAddress(env.defaults).text(), initial);
        // The initial value is never saved: a rejected text stays as stored.
        QCOMPARE(env.defaults->value(ServerAddress::serverURLKey), stored);
    }

    void serverURLFallsBackWhenUnparsable() {
        TestEnvironment env;
        ServiceState state(env.defaults);
        state.setServerURLString(QStringLiteral("http://bad host"));
        QCOMPARE(state.serverURL(), QUrl(QStringLiteral("http://localhost:8080")));
        QCOMPARE(env.defaults->stringForKey(ServerAddress::serverURLKey),
                 QStringLiteral("http://bad host"));
    }

    void followsAgentPort_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QVariant>("port"); // invalid: no plist
        QTest::addColumn<QString>("followed");
        QTest::newRow("localhost follows")
            << "http://localhost:8080" << QVariant(QStringLiteral("9000")) << "http://localhost:9000";
        QTest::newRow("https with port and path")
            << "https://localhost:8443/app" << QVariant(QStringLiteral("9000")) << "http://localhost:9000";
        QTest::newRow("loopback address")
            << "http://127.0.0.1:8080" << QVariant(QStringLiteral("9000")) << "http://localhost:9000";
        QTest::newRow("other host stays")
            << "http://192.168.1.20:8080" << QVariant(QStringLiteral("9000")) << "http://192.168.1.20:8080";
        QTest::newRow("no plist gives 8080")
            << "http://localhost:9000" << QVariant() << "http://localhost:8080";
        QTest::newRow("host that contains localhost stays")
            << "http://mylocalhost.example.com:8080" << QVariant(QStringLiteral("9000"))
            << "http://mylocalhost.example.com:8080";
        QTest::newRow("host under localhost stays")
            << "http://localhost.example.com:8080" << QVariant(QStringLiteral("9000"))
            << "http://localhost.example.com:8080";
        QTest::newRow("host that starts with the loopback address stays")
            << "http://127.0.0.10:8080" << QVariant(QStringLiteral("9000")) << "http://127.0.0.10:8080";
        QTest::newRow("localhost in the path only stays")
            << "http://192.168.1.20:8080/localhost" << QVariant(QStringLiteral("9000"))
            << "http://192.168.1.20:8080/localhost";
        QTest::newRow("localhost as the user name stays")
            << "http://localhost@nas.example.com:8080" << QVariant(QStringLiteral("9000"))
            << "http://localhost@nas.example.com:8080";
        QTest::newRow("user name before localhost follows")
            << "http://admin@localhost:8080" << QVariant(QStringLiteral("9000")) << "http://localhost:9000";
        QTest::newRow("already equal")
            << "http://localhost:9000" << QVariant(QStringLiteral("9000")) << "http://localhost:9000";
    }
    void followsAgentPort() {
        QFETCH(QString, address);
        QFETCH(QVariant, port);
        QFETCH(QString, followed);
        TestEnvironment env;
        env.defaults->setString(ServerAddress::serverURLKey, address);
        ServiceState state(env.defaults);
        QCOMPARE(state.serverURLString(), address);
        if (port.isValid())
            writeAgentPlistIn(env.home, withEnvironment({{QStringLiteral("PORT"), port}}));
        env.defaults->remove(ServerAddress::serverURLKey);
        QSignalSpy changed(&state, &ServiceState::serverURLStringChanged);

        state.followPort(AgentPlist(env.home).readAgentPort());

        QCOMPARE(state.serverURLString(), followed);
        const bool assigned = followed != address;
        QCOMPARE(changed.count(), assigned ? 1 : 0);
        QCOMPARE(env.defaults->stringForKey(ServerAddress::serverURLKey),
                 assigned ? std::optional<QString>(followed) : std::nullopt);
    }

    // Every assignment notifies, changed or not, and the address is saved before anyone hears of it.
    void settersNotifyOnEveryAssignment() {
        TestEnvironment env;
        ServiceState state(env.defaults);
        QSignalSpy any(&state, &ServiceState::stateChanged);
        QSignalSpy running(&state, &ServiceState::isRunningChanged);
        QString savedWhenNotified;
        connect(&state, &ServiceState::serverURLStringChanged, this, [&] {
            savedWhenNotified =
                env.defaults->stringForKey(ServerAddress::serverURLKey).value_or(QString());
        });
        state.setIsRunning(state.isRunning());
        state.setIsRunning(state.isRunning());
        state.setServerURLString(QStringLiteral("http://localhost:9"));
        QCOMPARE(running.count(), 2);
        QCOMPARE(any.count(), 3);
        QCOMPARE(savedWhenNotified, QStringLiteral("http://localhost:9"));
    }
};

QTEST_GUILESS_MAIN(ServiceStateTest)
#include "ServiceStateTest.moc"
