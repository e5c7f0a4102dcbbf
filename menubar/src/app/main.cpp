#include "app/AppDelegate.h"
#include "app/SingleInstance.h"
#include "app/StatusArea.h"
#include "platform/CompanionEnvironment.h"
#include "platform/widgets/QtAlerts.h"
#include "platform/widgets/QtFileChooser.h"
#include "service/ServiceController.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>
#include <memory>

int main(int argc, char* argv[]) {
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
    if (!instance.claim()) {
        if (!instance.handOver())
            QTextStream(stderr) << "Astrelo is already running but did not answer." << Qt::endl;
        return 0;
    }

    CompanionEnvironment environment = CompanionEnvironment::system();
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
