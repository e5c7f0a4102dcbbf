// The built companion on a real X server, with a real tray host that starts after it.
#include "CompanionProcess.h"

#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Runs a small X tool to its end; its standard output, or nothing when it failed.
std::optional<QString> run(const QString& program, const QStringList& arguments,
                           const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

class DesktopTrayTest : public QObject {
    Q_OBJECT
private slots:
    void lateTrayIsAdoptedAndItsItemTogglesThePanel();

private:
    // The companion's mapped windows on the display, by their frames on screen.
    QList<QRect> companionWindows() const;
    std::optional<QRect> windowOfSize(QSize size) const;
    bool click(QPoint where) const;

    QProcessEnvironment m_display;
};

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

void DesktopTrayTest::lateTrayIsAdoptedAndItsItemTogglesThePanel() {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("Xvfb is not installed (scripts/setup installs it)");
    for (const char* tool : {"trayer", "xdotool", "import"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                 qPrintable(QStringLiteral("%1 is missing: run scripts/setup").arg(QLatin1String(tool))));
    if (!CompanionSandbox::built())
        QSKIP("the companion program is not built");

    // A light desktop of its own (-wr: a white root window), on the first free display.
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-wr")});
    QVERIFY(xvfb.waitForStarted());
    const auto stopXvfb = qScopeGuard([&] {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 20000);
    const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed());

    CompanionSandbox sandbox;
    m_display = sandbox.processEnvironment(QStringLiteral("xcb"));
    m_display.insert(QStringLiteral("DISPLAY"), display);
    m_display.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/");

    // No tray yet: the panel is the companion's window.
    std::unique_ptr<QProcess> companion = sandbox.start(m_display);
    const auto stopCompanion = qScopeGuard([&] { CompanionSandbox::stop(*companion); });
    const QSize panelSize(248, 500);
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);
    QVERIFY(!windowOfSize({22, 22}));

    // The desktop's tray starts after the companion: the item docks into it and the window goes.
    QProcess trayer;
    trayer.setProcessEnvironment(m_display);
    trayer.start(QStringLiteral("trayer"),
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                  QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                  QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--SetDockType"),
                  QStringLiteral("false"), QStringLiteral("--transparent"), QStringLiteral("false")});
    QVERIFY(trayer.waitForStarted());
    const auto stopTrayer = qScopeGuard([&] {
        trayer.terminate();
        trayer.waitForFinished(5000);
    });
    std::optional<QRect> item;
    QTRY_VERIFY_WITH_TIMEOUT((item = windowOfSize({22, 22})).has_value(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    QCOMPARE(companion->state(), QProcess::Running);

    // A click on the item drops the panel down under it; a second click closes it.
    QVERIFY(click(item->center()));
    std::optional<QRect> panel;
    QTRY_VERIFY_WITH_TIMEOUT((panel = windowOfSize(panelSize)).has_value(), 20000);
    QCOMPARE(panel->top(), item->bottom() + 1);
    QTRY_VERIFY(
        run(QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"), shots + QStringLiteral("desktop-panel.png")},
            m_display)
            .has_value());
    const QImage shot(shots + QStringLiteral("desktop-panel.png"));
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

    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);

    // A click elsewhere: the pointer leaves the item and another program takes the focus (there is
    // no window manager to move it). The panel closes, and a quick click on the item opens it again.
    QVERIFY(run(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QStringLiteral("640"), QStringLiteral("400")}, m_display));
    const auto trayerWindow = run(QStringLiteral("xdotool"),
                                  {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                   QStringLiteral("--class"), QStringLiteral("^trayer$")},
                                  m_display);
    QVERIFY(trayerWindow);
    QVERIFY(run(QStringLiteral("xdotool"),
                {QStringLiteral("windowfocus"), trayerWindow->split(u'\n', Qt::SkipEmptyParts).value(0)},
                m_display));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);

    // The tray goes away: the window comes back, and the companion runs on. The panel is closed
    // first, so that the window seen is the one that comes back and not the panel on its way out.
    QVERIFY(click(item->center()));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize(panelSize), 20000);
    trayer.terminate();
    QVERIFY(trayer.waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOfSize({22, 22}), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(windowOfSize(panelSize).has_value(), 20000);
    QCOMPARE(companion->state(), QProcess::Running);
    run(QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"), shots + QStringLiteral("desktop-window.png")},
        m_display);
}

QTEST_GUILESS_MAIN(DesktopTrayTest)
#include "tst_DesktopTray.moc"
