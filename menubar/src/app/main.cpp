#include "app/AppDelegate.h"
#include "app/SingleInstance.h"
#include "app/StatusArea.h"
#include "platform/CompanionEnvironment.h"
#include "platform/updater/UpdateLeftovers.h"
#include "platform/updater/UpdaterEnvironment.h"
#include "platform/widgets/QtAlerts.h"
#include "platform/widgets/QtFileChooser.h"
#include "service/ServiceController.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTextStream>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>
#include <memory>

namespace {

// How long a copy started by an update waits for the copy it replaces, which ends right away.
constexpr int takeOverWaitMs = 30000;

// The copy that started this one to take its place; 0 for any other start. Read once, and not
// passed on to the programs this one starts.
qint64 takeOverFrom() {
    const qint64 pid = qEnvironmentVariable(UpdaterEnvironment::takeOverVariable).toLongLong();
    qunsetenv(UpdaterEnvironment::takeOverVariable);
    return pid;
}

} // namespace

int main(int argc, char* argv[]) {
    // An install killed between the two renames of its swap leaves the app folder only as
    // "<app>.previous", from which this copy may then run: it is renamed back first, before the
    // application object has taken note of where its program is.
    UpdateLeftovers::restoreAppFolder(BundleInfo::main().bundlePath());
    const qint64 predecessor = takeOverFrom();

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Astrelo"));
    app.setQuitOnLastWindowClosed(false);

    // Texts are looked up with their English text as the key; a translation for the user's language
    // is taken from the app folder's resources when one is there.
    QTranslator translator;
    if (translator.load(QLocale(), QStringLiteral("astrelo"), QStringLiteral("_"),
                        QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources")))
        app.installTranslator(&translator);

    // One copy for each user: a later launch shows the running copy's panel and ends.
    SingleInstance instance(SingleInstance::runtimeFolder());
    if (!instance.claim(predecessor, takeOverWaitMs)) {
        if (!instance.handOver())
            QTextStream(stderr) << "Astrelo is already running but did not answer." << Qt::endl;
        return 0;
    }

    CompanionEnvironment environment = CompanionEnvironment::system();
    // What earlier install attempts left beside the app folder goes, on a worker: it can be gigabytes.
    // The application waits for the pool's work at its end.
    QThreadPool::globalInstance()->start([bundlePath = environment.bundle.bundlePath()] {
        for (const QString& failure : UpdateLeftovers::clear(bundlePath).failures)
            qWarning("Astrelo: an earlier update's leftover stays: %s", qPrintable(failure));
    });
    environment.fileChooser = std::make_shared<QtFileChooser>();
    environment.alerts = std::make_shared<QtAlerts>();
    AppDelegate delegate(std::move(environment));
    delegate.serviceController().start();
    QObject::connect(&instance, &SingleInstance::panelRequested, &delegate, &AppDelegate::presentPanel);

    SystemTrayArea statusArea;
    QTimer::singleShot(0, &delegate, [&delegate, &statusArea] {
        delegate.applicationDidFinishLaunching(statusArea);
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            return;
        QTextStream(stdout) << "No display: the companion runs offscreen." << Qt::endl;
        // Said once, when the first operation has settled: where a live server answers, or why
        // there is none.
        ServiceController* controller = &delegate.serviceController();
        auto told = std::make_shared<QMetaObject::Connection>();
        *told =
            QObject::connect(controller, &ServiceController::stateChanged, controller, [controller, told] {
                if (controller->isWorking())
                    return;
                if (controller->isRunning())
                    QTextStream(stdout)
                        << "The server answers at " << controller->serverURL().toString() << Qt::endl;
                else if (!controller->lastError().isEmpty())
                    QTextStream(stdout)
                        << "The server is not running: " << controller->lastError() << Qt::endl;
                else
                    return;
                QObject::disconnect(*told);
            });
    });
    return app.exec();
}
