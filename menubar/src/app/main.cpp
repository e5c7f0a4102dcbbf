#include "platform/CompanionEnvironment.h"
#include "service/ServiceController.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ServiceController controller(CompanionEnvironment::system());
    return app.exec();
}
