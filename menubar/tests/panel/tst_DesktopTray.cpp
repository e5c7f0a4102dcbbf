// The built companion on a real X server, with a real tray host at any edge of the screen.
#include "CompanionProcess.h"
#include "RunToEnd.h"

#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Runs a small X tool to its end; its standard output, or nothing when it failed.
std::optional<QString> run(const QString& program, const QStringList& arguments,
                           const QProcessEnvironment& environment) {
    return runToEnd(program, arguments, environment, 10000);
}

void stopProcess(std::unique_ptr<QProcess>& process) {
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    process.reset();
}

// Runs a step that checks as it goes, and ends the test at its first failure.
#define STEP(call)                                                                                           \
    do {                                                                                                     \
        call;                                                                                                \
        if (QTest::currentTestFailed())                                                                      \
            return;                                                                                          \
    } while (false)

const QSize panelSize(248, 500);
const QSize itemSize(22, 22);
const QRect screen(0, 0, 1280, 800);

} // namespace

class DesktopTrayTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lateTrayIsAdoptedAndItsItemTogglesThePanel();
    void panelOpensBesideItsItemAtEveryEdge_data();
    void panelOpensBesideItsItemAtEveryEdge();
    void viewLogsWithoutAProgramForTheReportTellsTheUser();

private:
    // A light desktop of its own (-wr: a white root window), on the first free display.
    void startDisplay();
    void startCompanion();
    // Starts the tray host and waits for its window: the tray is up from then on.
    void startTray(const QString& edge, const QString& align);
    std::optional<QString> trayWindow() const;
    // The companion's mapped windows on the display, by their frames on screen.
    QList<QRect> companionWindows() const;
    std::optional<QRect> windowOfSize(QSize size) const;
    bool click(QPoint where) const;
    bool keys(const QStringList& names) const;
    bool screenshot(const QString& name) const;

    std::unique_ptr<CompanionSandbox> m_sandbox;
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_trayer;
    std::unique_ptr<QProcess> m_companion;
    QProcessEnvironment m_display;
};

void DesktopTrayTest::init() {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("Xvfb is not installed (scripts/setup installs it)");
    for (const char* tool : {"trayer", "xdotool", "import"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                 qPrintable(QStringLiteral("%1 is missing: run scripts/setup").arg(QLatin1String(tool))));
    if (!CompanionSandbox::built())
        QSKIP("the companion program is not built");
    m_sandbox = std::make_unique<CompanionSandbox>();
}

void DesktopTrayTest::cleanup() {
    if (QTest::currentTestFailed() && m_xvfb) {
        // What the display showed and what the programs said, for the failure's report.
        screenshot(QStringLiteral("desktop-failed.png"));
        for (QProcess* process : {m_companion.get(), m_trayer.get()})
            if (process)
                qWarning().noquote() << process->program() << process->state() << process->exitStatus()
                                     << process->exitCode() << process->readAllStandardOutput()
                                     << process->readAllStandardError();
    }
    if (m_companion)
        CompanionSandbox::stop(*m_companion);
    m_companion.reset();
    stopProcess(m_trayer);
    stopProcess(m_xvfb);
    m_sandbox.reset();
}

void DesktopTrayTest::startDisplay() {
    m_xvfb = std::make_unique<QProcess>();
    m_xvfb->start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                   QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp"), QStringLiteral("-wr")});
    QVERIFY(m_xvfb->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb->canReadLine(), 20000);
    const QString display = QStringLiteral(":") + QString::fromLatin1(m_xvfb->readLine().trimmed());
    m_display = m_sandbox->processEnvironment(QStringLiteral("xcb"));
    m_display.insert(QStringLiteral("DISPLAY"), display);
    m_display.remove(QStringLiteral("WAYLAND_DISPLAY"));
}

void DesktopTrayTest::startCompanion() {
    m_companion = m_sandbox->start(m_display);
    QCOMPARE(m_companion->state(), QProcess::Running);
}

void DesktopTrayTest::startTray(const QString& edge, const QString& align) {
    m_trayer = std::make_unique<QProcess>();
    m_trayer->setProcessEnvironment(m_display);
    m_trayer->start(QStringLiteral("trayer"),
                    {QStringLiteral("--edge"), edge, QStringLiteral("--align"), align,
                     QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                     QStringLiteral("24"), QStringLiteral("--SetDockType"), QStringLiteral("false"),
                     QStringLiteral("--transparent"), QStringLiteral("false")});
    QVERIFY(m_trayer->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(trayWindow().has_value() || m_trayer->state() == QProcess::NotRunning, 20000);
    QVERIFY2(m_trayer->state() == QProcess::Running,
             qPrintable(QStringLiteral("trayer ended with %1: %2")
                            .arg(m_trayer->exitCode())
                            .arg(QString::fromLocal8Bit(m_trayer->readAllStandardError()))));
}

std::optional<QString> DesktopTrayTest::trayWindow() const {
    const auto ids = run(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                          QStringLiteral("--class"), QStringLiteral("^trayer$")},
                         m_display);
    if (!ids || ids->trimmed().isEmpty())
        return std::nullopt;
    return ids->split(u'\n', Qt::SkipEmptyParts).value(0);
}

QList<QRect> DesktopTrayTest::companionWindows() const {
    QList<QRect> frames;
    const auto ids = run(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                          QStringLiteral("--class"), QStringLiteral("^Astrelo$")},
                         m_display);
    if (!ids)
        return frames;
    for (const QString& id : ids->split(u'\n', Qt::SkipEmptyParts)) {
        const auto shell =
            run(QStringLiteral("xdotool"),
                {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id}, m_display);
        if (!shell)
            continue;
        const auto value = [&](const char* name) {
            const QRegularExpressionMatch m =
                QRegularExpression(QStringLiteral("^%1=(-?\\d+)$").arg(QLatin1String(name)),
                                   QRegularExpression::MultilineOption)
                    .match(*shell);
            return m.captured(1).toInt();
        };
        frames.append(QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT")));
    }
    return frames;
}

std::optional<QRect> DesktopTrayTest::windowOfSize(QSize size) const {
    for (const QRect& frame : companionWindows())
        if (frame.size() == size)
            return frame;
    return std::nullopt;
}

bool DesktopTrayTest::click(QPoint where) const {
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QString::number(where.x()), QString::number(where.y()),
                QStringLiteral("click"), QStringLiteral("1")},
               m_display)
        .has_value();
}

bool DesktopTrayTest::keys(const QStringList& names) const {
    return run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + names, m_display).has_value();
}

bool DesktopTrayTest::screenshot(const QString& name) const {
    // Kept beside the test program for a look by eye.
    const QString path = QCoreApplication::applicationDirPath() + u'/' + name;
    return run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}, m_display)
        .has_value();
}

void DesktopTrayTest::lateTrayIsAdoptedAndItsItemTogglesThePanel() {
    STEP(startDisplay());
    // No tray yet: the panel is the companion's window.
    STEP(startCompanion());
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);
    QVERIFY(!windowOfSize(itemSize));

    // The desktop's tray starts after the companion: the item docks into it and the window goes.
    STEP(startTray(QStringLiteral("top"), QStringLiteral("right")));
    std::optional<QRect> item;
    QTRY_VERIFY_WITH_TIMEOUT((item = windowOfSize(itemSize)).has_value(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    QCOMPARE(m_companion->state(), QProcess::Running);

    // A click on the item drops the panel down under it.
    QVERIFY(click(item->center()));
    std::optional<QRect> panel;
    QTRY_VERIFY_WITH_TIMEOUT((panel = windowOfSize(panelSize)).has_value(), 20000);
    QTRY_VERIFY(screenshot(QStringLiteral("desktop-panel.png")));
    const QImage shot(QCoreApplication::applicationDirPath() + QStringLiteral("/desktop-panel.png"));
    QVERIFY(!shot.isNull());
    // On the white desktop the panel's edge is darker than both the desktop and the panel.
    for (int y = panel->top() + 2; y < panel->bottom() - 1; y += 7) {
        const int edge = qGray(shot.pixel(panel->left(), y));
        QVERIFY2(edge + 30 < qGray(shot.pixel(panel->left() - 1, y)), qPrintable(QString::number(y)));
        QVERIFY2(edge + 30 < qGray(shot.pixel(panel->left() + 3, y)), qPrintable(QString::number(y)));
    }
    for (int x = panel->left() + 2; x < panel->right() - 1; x += 7)
        QVERIFY2(qGray(shot.pixel(x, panel->bottom())) + 30 < qGray(shot.pixel(x, panel->bottom() + 1)),
                 qPrintable(QString::number(x)));

    // A click elsewhere: the pointer leaves the item and another program takes the focus (there is
    // no window manager to move it). The panel closes, and a quick click on the item opens it again.
    QVERIFY(run(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QStringLiteral("640"), QStringLiteral("400")}, m_display));
    const std::optional<QString> tray = trayWindow();
    QVERIFY(tray);
    QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), *tray}, m_display));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);

    // The tray goes away: the window comes back, and the companion runs on. The panel is closed
    // first, so that the window seen is the one that comes back and not the panel on its way out.
    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    stopProcess(m_trayer);
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(itemSize), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);
    QCOMPARE(m_companion->state(), QProcess::Running);
    screenshot(QStringLiteral("desktop-window.png"));
}

void DesktopTrayTest::panelOpensBesideItsItemAtEveryEdge_data() {
    QTest::addColumn<QString>("align"); // where along its edge the tray puts the item
    // A tray at the bottom right is the default of several desktops; side trays hold the item in
    // the middle of the screen's height.
    QTest::newRow("top") << "right";
    QTest::newRow("bottom") << "right";
    QTest::newRow("left") << "center";
    QTest::newRow("right") << "center";
}

void DesktopTrayTest::panelOpensBesideItsItemAtEveryEdge() {
    QFETCH(QString, align);
    const QString edge = QString::fromLatin1(QTest::currentDataTag());
    STEP(startDisplay());
    STEP(startTray(edge, align));
    STEP(startCompanion());
    std::optional<QRect> item;
    QTRY_VERIFY_WITH_TIMEOUT((item = windowOfSize(itemSize)).has_value(), 20000);

    QVERIFY(click(item->center()));
    std::optional<QRect> panel;
    QTRY_VERIFY_WITH_TIMEOUT((panel = windowOfSize(panelSize)).has_value(), 20000);
    QVERIFY(screenshot(QStringLiteral("desktop-panel-%1.png").arg(edge)));
    const QString where = QStringLiteral("item %1,%2 panel %3,%4")
                              .arg(item->x())
                              .arg(item->y())
                              .arg(panel->x())
                              .arg(panel->y());

    // On the icon's screen, clear of the icon, on the side that faces the screen's middle and
    // touching the icon there.
    QVERIFY2(screen.contains(*panel), qPrintable(where));
    QVERIFY2(!panel->intersects(*item), qPrintable(where));
    const int gap = edge == QLatin1String("top")      ? panel->top() - item->bottom()
                    : edge == QLatin1String("bottom") ? item->top() - panel->bottom()
                    : edge == QLatin1String("left")   ? panel->left() - item->right()
                                                      : item->left() - panel->right();
    QVERIFY2(gap == 1, qPrintable(where));
    // Along the tray: centred on the icon, or as near as the screen's end lets it.
    const bool across = edge == QLatin1String("top") || edge == QLatin1String("bottom");
    const int offset =
        across ? panel->center().x() - item->center().x() : panel->center().y() - item->center().y();
    const bool atScreenEnd = across ? panel->left() == screen.left() || panel->right() == screen.right()
                                    : panel->top() == screen.top() || panel->bottom() == screen.bottom();
    QVERIFY2(qAbs(offset) <= 1 || atScreenEnd, qPrintable(where));

    // A second click on the icon closes the panel; the keyboard's Escape does too.
    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);
    QVERIFY(keys({QStringLiteral("Escape")}));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    QCOMPARE(m_companion->state(), QProcess::Running);
}

void DesktopTrayTest::viewLogsWithoutAProgramForTheReportTellsTheUser() {
    // The desktop finds a program for a file through these; with none of them the report has none.
    for (const char* opener : {"xdg-open", "google-chrome", "firefox", "mozilla", "opera"})
        if (!QStandardPaths::findExecutable(QString::fromLatin1(opener)).isEmpty())
            QSKIP("this machine has a program that opens files");
    STEP(startDisplay());
    for (const char* variable :
         {"BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION"})
        m_display.remove(QString::fromLatin1(variable));
    STEP(startTray(QStringLiteral("bottom"), QStringLiteral("right")));
    STEP(startCompanion());
    std::optional<QRect> item;
    QTRY_VERIFY_WITH_TIMEOUT((item = windowOfSize(itemSize)).has_value(), 20000);
    // The first launch installs the service, and with it the "View Logs" row.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_sandbox->env.home +
                                               QStringLiteral("/Library/LaunchAgents/com.astrelo.app.plist")),
                             20000);

    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);
    // From the panel's end backwards: Quit, Check for Updates…, Start at Login, Uninstall Service,
    // View Logs, whatever the start or stop row shows meanwhile.
    QVERIFY(keys(QStringList(5, QStringLiteral("shift+Tab")) << QStringLiteral("Return")));
    std::optional<QRect> alert;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QRect& frame : companionWindows())
                if (frame.size() != panelSize && frame.size() != itemSize)
                    alert = frame;
            return alert.has_value();
        }(),
        30000);
    QVERIFY(screenshot(QStringLiteral("desktop-view-logs-alert.png")));
    QCOMPARE(m_companion->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(DesktopTrayTest)
#include "tst_DesktopTray.moc"
