/*
 * Widget tests of the menu bar panel, each building a Panel that owns a TestEnvironment, a
 * ServiceController made from it and a lazily created MenuBarView bound to that controller. A test
 * sets controller flags or writes the agent's property list, then reads back what the view shows:
 * status text, row labels and flags, the port field, the accessibility tree, or a confirmation
 * alert caught by a zero-delay timer. Several checks use QTRY because the controller may answer a
 * click or a commit after the event that caused it returns. Pictures of the panel are saved beside
 * the test program for inspection.
 */
#include "TestEnvironment.h"
#include "panel/ActionRow.h"
#include "panel/ElidedText.h"
#include "panel/MenuBarView.h"
#include "panel/PanelStyle.h"
#include "panel/SwitchControl.h"
#include "platform/PropertyList.h"
#include "service/AgentPlist.h"
#include "service/ServiceController.h"

#include <QAccessible>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {

// Writes the agent's property list with a PORT, as an installed service has it.
CompanionEnvironment withAgentPort(TestEnvironment& env, const QString& port) {
    // The plist goes under the sandboxed home, and mkpath creates any missing parent folders
    // first. Opening with WriteOnly truncates an existing file, so a second call, as in
    // runningStatusReadsThePortFromTheAgent, replaces the port. If the XML conversion or the open
    // fails, nothing is written, and the controller still gets its environment.
    const QString folder = env.home + QStringLiteral("/Library/LaunchAgents");
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/com.astrelo.app.plist"));
    const auto xml = PropertyList::toXml(
        QVariantMap{{"Label", "com.astrelo.app"}, {"EnvironmentVariables", QVariantMap{{"PORT", port}}}});
    if (xml && file.open(QIODevice::WriteOnly))
        file.write(*xml);
    return env.make();
}

// Reads the plist afresh through AgentPlist at the controller's home. Gives an empty string when
// there is no plist, and also when EnvironmentVariables or PORT is missing, because toString of an
// absent QVariant is empty.
QString agentPortText(const ServiceController& controller) {
    const auto plist = AgentPlist(controller.environment().homeDir).readAgentPlist();
    return plist ? plist->value("EnvironmentVariables").toMap().value("PORT").toString() : QString();
}

// env is declared before controller, so it is constructed first and env.make() is called on a
// finished object. The view is declared last, so it is destroyed first, before the controller it
// refers to.
struct Panel {
    Panel() : controller(env.make()) {}
    explicit Panel(const QString& agentPort) : controller(withAgentPort(env, agentPort)) {}
    // The view is created on first use. A test can set controller state before calling this, and
    // the view is then built already in that state. The expose wait's result is ignored: a test
    // that needs the window up checks for it itself.
    MenuBarView& view() {
        if (!m_view) {
            m_view = std::make_unique<MenuBarView>(controller, nullptr);
            m_view->show();
            [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(m_view.get());
        }
        return *m_view;
    }
    // Each setter publishes its own change, so the view sees up to three updates, in the order
    // installed, working, running.
    void setState(bool installed, bool working, bool running) {
        controller.setIsPlistInstalled(installed);
        controller.setIsWorking(working);
        controller.setIsRunning(running);
    }
    // Labels come in the order actionRows() returns the rows.
    QStringList rowLabels() {
        QStringList labels;
        for (ActionRow* row : view().actionRows())
            labels << row->label();
        return labels;
    }
    // Returns the first row with exactly this label, or nullptr when none has it, for example "Set
    // Up Service…" once the service is installed.
    ActionRow* row(const QString& label) {
        for (ActionRow* row : view().actionRows())
            if (row->label() == label)
                return row;
        return nullptr;
    }

    TestEnvironment env;
    ServiceController controller;

private:
    std::unique_ptr<MenuBarView> m_view;
};

// adjustSize lets the picture match the laid-out size rather than the current one. The file is
// panel-<name>.png beside the test program. A failed save stops only this helper; the calling test
// goes on.
void savePicture(QWidget& widget, const QString& name) {
    widget.adjustSize();
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/panel-%1.png").arg(name);
    QVERIFY(widget.grab().save(path));
}

// A control as a screen reader meets it: its role, name and whether it is a checked checkable.
struct ReadControl {
    // checkable and checked default to false, so a control written with only a role and a name
    // compares as not checkable.
    QAccessible::Role role;
    QString name;
    bool checkable = false;
    bool checked = false;
    // The defaulted comparison covers all four fields, which is what QCOMPARE on a
    // QList<ReadControl> relies on.
    bool operator==(const ReadControl&) const = default;
};

// QTest calls this overload to print each side of a failed comparison. The role is printed as its
// number, then the quoted name, then " checked" or " unchecked" only for a checkable control.
char* toString(const ReadControl& control) {
    const QString state = !control.checkable ? QString()
                          : control.checked  ? QStringLiteral(" checked")
                                             : QStringLiteral(" unchecked");
    return QTest::toString(QStringLiteral("%1 \"%2\"%3").arg(int(control.role)).arg(control.name, state));
}

// The shown controls under a widget, as its accessibility tree lists them from top to bottom.
QList<ReadControl> readControls(QAccessibleInterface* node) {
    // Only these roles count as controls. Nodes with other roles, such as labels or groupings, are
    // not listed, but their children are still searched.
    static const QList<QAccessible::Role> controlRoles{
        QAccessible::Button,       QAccessible::CheckBox, QAccessible::RadioButton,
        QAccessible::EditableText, QAccessible::Link,     QAccessible::ComboBox,
        QAccessible::SpinBox,      QAccessible::Slider,   QAccessible::ButtonMenu};
    QList<ReadControl> controls;
    // The walk is depth-first in child order, so a control is listed before anything inside it. An
    // invisible child is skipped together with its whole subtree.
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (!child || child->state().invisible)
            continue;
        if (controlRoles.contains(child->role()))
            controls.append({child->role(), child->text(QAccessible::Name), bool(child->state().checkable),
                             bool(child->state().checked)});
        controls += readControls(child);
    }
    return controls;
}

// Gives 1.0 when the widget has no graphics effect or one that is not an opacity effect.
double effectiveOpacity(QWidget* widget) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

} // namespace

class MenuBarViewTest : public QObject {
    Q_OBJECT
private slots:
    void serviceStates_data();
    void serviceStates();
    void runningStatusReadsThePortFromTheAgent();
    void startServiceFromTheRow();
    void longAddressStaysOnOneLineAndLongErrorOnTwo();
    void portFieldCommit_data();
    void portFieldCommit();
    void portFieldFilledOnShowAndOnRealAddressChangesOnly();
    void portLeftWithoutReturnShowsTheAppliedPortAgain_data();
    void portLeftWithoutReturnShowsTheAppliedPortAgain();
    void everyControlHasItsNameAndRole_data();
    void everyControlHasItsNameAndRole();
    void addressRowOpensTheServerAddress();
    void versionFromTheAppsInformation();
    void removalConfirmation_data();
    void removalConfirmation();
    void switchFollowsStartAtLogin();
    void actionRowReactsOnItsWholeRectangleOnlyWhenActive_data();
    void actionRowReactsOnItsWholeRectangleOnlyWhenActive();
    void actionRowLook();
};

// Each row names the controller's three flags and what the panel should show for them. note is the
// expected text of the service note, or empty when the view has none.
void MenuBarViewTest::serviceStates_data() {
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("working");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("busyRow"); // the row drawn with the spinner, if any
    // Every expected row list ends with these two labels, whatever the service state.
    const QStringList tail{"Check for Updates…", "Quit"};
    QTest::newRow("not-installed") << false << false << false << "Not installed"
                                   << "Service not installed" << QStringList{"Set Up Service…"} + tail << "";
    QTest::newRow("installing") << false << true << false << "Installing…"
                                << "Installing service…" << tail << "";
    QTest::newRow("stopped") << true << false << false << "Stopped"
                             << "" << QStringList{"Start Service", "View Logs", "Uninstall Service"} + tail
                             << "";
    QTest::newRow("starting") << true << true << false << "Working..."
                              << "" << QStringList{"Start Service", "View Logs", "Uninstall Service"} + tail
                              << "Start Service";
    QTest::newRow("running") << true << false << true << "Running on port 8080"
                             << "" << QStringList{"Stop Service", "View Logs", "Uninstall Service"} + tail
                             << "";
    QTest::newRow("stopping") << true << true << true << "Working..."
                              << "" << QStringList{"Stop Service", "View Logs", "Uninstall Service"} + tail
                              << "Stop Service";
}

// The PORT in the agent's plist decides the port in the status text, here 8081 rather than any
// default.
void MenuBarViewTest::runningStatusReadsThePortFromTheAgent() {
    Panel panel(QStringLiteral("8081"));
    panel.setState(true, false, true);
    QCOMPARE(panel.view().statusText(), QStringLiteral("Running on port 8081"));
    // Read anew each time, not from the field or the address.
    withAgentPort(panel.env, QStringLiteral("9000"));
    // Setting running again publishes a change, and with it the status is rebuilt from the
    // rewritten plist, which now says 9000.
    panel.controller.setIsRunning(true);
    QCOMPARE(panel.view().statusText(), QStringLiteral("Running on port 9000"));
}

// Starts with an error already shown, so the test can see whether the view hides it while the
// service starts.
void MenuBarViewTest::startServiceFromTheRow() {
    Panel panel(QStringLiteral("8081"));
    panel.setState(true, false, false);
    panel.controller.setLastError(QStringLiteral("Bootstrap failed: 5: Input/output error"));
    // launchd lists the agent with its server's process once it has loaded it.
    panel.env.runner->setDefault(QStringLiteral("list"), {QStringLiteral("{\n\t\"PID\" = 4242;\n};\n"), 0});
    MenuBarView& view = panel.view();
    // What the panel shows while launchctl loads the agent.
    QString statusDuring;
    // Each starts at the opposite of the expected value, so if the responder never sees a
    // bootstrap call, all three checks fail.
    bool spinnerDuring = false, clickableDuring = true, errorShownDuring = true;
    panel.env.runner->responder =
        [&](const ScriptedProcessRunner::Call& call) -> std::optional<ProcessResult> {
        // Records the view's state at the moment launchctl is asked to bootstrap, which is while
        // the controller is still working. It returns std::nullopt, so it supplies no result of
        // its own.
        if (ScriptedProcessRunner::keyOf(call) == QLatin1String("bootstrap")) {
            statusDuring = view.statusText();
            // value(0) gives nullptr on an empty list, and the toggle && guards then leave spinner
            // and clickable false.
            ActionRow* toggle = view.serviceRows().value(0);
            spinnerDuring = toggle && toggle->flags().loading;
            clickableDuring = toggle && toggle->isEnabled();
            errorShownDuring = !view.errorText()->isHidden();
        }
        return std::nullopt;
    };
    QTest::mouseClick(panel.row(QStringLiteral("Start Service")), Qt::LeftButton);

    // Waits until the start has gone through and the first row has turned into Stop Service, then
    // checks what was recorded during the start.
    QTRY_COMPARE(panel.rowLabels().value(0), QStringLiteral("Stop Service"));
    QCOMPARE(statusDuring, QStringLiteral("Working..."));
    QVERIFY(spinnerDuring);
    QVERIFY(!clickableDuring);
    QVERIFY(!errorShownDuring);
    QCOMPARE(view.statusText(), QStringLiteral("Running on port 8081"));
    QVERIFY(!panel.row(QStringLiteral("Stop Service"))->flags().loading);
}

// Each flag is first set to its opposite and then to the row's value. For "running" (true, false,
// true), the view goes through (false, true, false) first, so every setter really changes its
// value.
void MenuBarViewTest::serviceStates() {
    QFETCH(bool, installed);
    QFETCH(bool, working);
    QFETCH(bool, running);
    QFETCH(QString, status);
    QFETCH(QString, note);
    QFETCH(QStringList, rows);
    QFETCH(QString, busyRow);
    Panel panel;
    panel.view();
    // Reach the state through a different one, so that the view must follow changes.
    panel.setState(!installed, !working, !running);
    panel.setState(installed, working, running);

    QCOMPARE(panel.view().statusText(), status);
    // A view with no note compares as an empty string, which is what the installed rows expect.
    QCOMPARE(panel.view().serviceNote() ? panel.view().serviceNote()->text() : QString(), note);
    QCOMPARE(panel.rowLabels(), rows);
    if (panel.view().serviceNote())
        QVERIFY(panel.view().serviceNote()->isVisibleTo(&panel.view()));
    for (ActionRow* row : panel.view().actionRows()) {
        QVERIFY(row->isVisibleTo(&panel.view()));
        // Only the row named in busyRow spins and is disabled at 0.45 opacity. Every other row
        // stays enabled at full opacity, and in rows where busyRow is empty no row is busy.
        const bool busy = row->label() == busyRow;
        QCOMPARE(row->flags().loading, busy);
        QCOMPARE(row->isEnabled(), !busy);
        QCOMPARE(effectiveOpacity(row), busy ? 0.45 : 1.0);
    }
    if (ActionRow* setUp = panel.row("Set Up Service…"))
        QVERIFY(setUp->flags().accent);
    if (ActionRow* uninstall = panel.row("Uninstall Service"))
        QVERIFY(uninstall->flags().destructive);
    QVERIFY(panel.view().startAtLoginSwitch()->isVisibleTo(&panel.view()));
    savePicture(panel.view(), QString::fromLatin1(QTest::currentDataTag()));
}

// The height is taken before any error is shown, so the final check can prove that the view
// shrinks back once the error goes away.
void MenuBarViewTest::longAddressStaysOnOneLineAndLongErrorOnTwo() {
    Panel panel;
    panel.setState(true, false, false);
    MenuBarView& view = panel.view();
    view.adjustSize();
    const int heightWithoutError = view.height();
    QVERIFY(view.errorText()->isHidden());

    panel.controller.setServerURLString(
        QStringLiteral("http://a-very-long-host-name-for-the-astrelo-server.observatory.example.org:8080/"));
    panel.controller.setLastError(QStringLiteral(
        "Bootstrap failed: 5: Input/output error\nTry re-running the command as root for richer errors. "
        "launchctl gave up after twenty attempts to load the agent from its property list."));
    view.adjustSize();
    QVERIFY(!view.errorText()->isHidden());

    // The long URL should be cut to a single line ending in an ellipsis, U+2026, and stay narrower
    // than 248 pixels.
    const QStringList address = view.addressText()->displayedLines();
    QCOMPARE(address.size(), 1);
    QVERIFY(address.first().endsWith(QChar(0x2026)));
    QVERIFY(view.addressText()->width() < 248);

    // The error has an explicit newline but should still show as exactly two lines: the first
    // starts with its first words and the last ends elided.
    const QStringList error = view.errorText()->displayedLines();
    QCOMPARE(error.size(), 2);
    QVERIFY(error.first().startsWith(QStringLiteral("Bootstrap failed")));
    QVERIFY(error.last().endsWith(QChar(0x2026)));
    // The two lines get their full height.
    QVERIFY(view.errorText()->height() >= 2 * QFontMetrics(view.errorText()->font()).lineSpacing());
    savePicture(view, QStringLiteral("long-texts"));

    // Hiding the error happens at once. The layout's resize is a posted LayoutRequest, so those
    // events are sent before adjustSize, or the old height would be measured.
    panel.controller.setLastError(QString());
    QVERIFY(view.errorText()->isHidden());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    view.adjustSize();
    QCOMPARE(view.height(), heightWithoutError);
}

// With the agent at 8081, each row types a port and presses Return. Rejected text leaves both the
// agent and the field at 8081: empty, 0, 65536 above the 65535 limit, negative, trailing space, a
// letter, and twenty digits.
void MenuBarViewTest::portFieldCommit_data() {
    // The agent is installed on port 8081.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("agentPort"); // after the commit
    QTest::addColumn<QString>("field");     // after the commit
    QTest::newRow("empty") << ""
                           << "8081"
                           << "8081";
    QTest::newRow("zero") << "0"
                          << "8081"
                          << "8081";
    QTest::newRow("65536") << "65536"
                           << "8081"
                           << "8081";
    QTest::newRow("-1") << "-1"
                        << "8081"
                        << "8081";
    QTest::newRow("trailing space") << "8082 "
                                    << "8081"
                                    << "8081";
    QTest::newRow("80a1") << "80a1"
                          << "8081"
                          << "8081";
    QTest::newRow("twenty digits") << "12345678901234567890"
                                   << "8081"
                                   << "8081";
    // Accepted: the text stays as typed until the address follows a new port.
    QTest::newRow("+8081, same port") << "+8081"
                                      << "8081"
                                      << "+8081";
    // A leading zero is accepted as port 8082, and the field is then shown as 8082.
    QTest::newRow("08082") << "08082"
                           << "8082"
                           << "8082";
    QTest::newRow("65535") << "65535"
                           << "65535"
                           << "65535";
    QTest::newRow("1") << "1"
                       << "1"
                       << "1";
}

// Selecting all and pressing Backspace empties the field first, so the typed text replaces it
// completely. In the "empty" row, Return is then pressed on an empty field.
void MenuBarViewTest::portFieldCommit() {
    QFETCH(QString, typed);
    QFETCH(QString, agentPort);
    QFETCH(QString, field);
    Panel panel(QStringLiteral("8081"));
    MenuBarView& view = panel.view();
    QCOMPARE(view.portField()->text(), QStringLiteral("8081"));
    QLineEdit* edit = view.portField();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, typed);
    // The draft follows each keystroke before anything is committed.
    QCOMPARE(view.draftPort(), typed);
    QTest::keyClick(edit, Qt::Key_Return);
    // The plist may be rewritten after the Return key event returns, so the agent's port is
    // polled.
    QTRY_COMPARE(agentPortText(panel.controller), agentPort);
    QCOMPARE(edit->text(), field);
    QCOMPARE(view.draftPort(), field);
}

// A view that is never shown keeps an empty draft. Showing one fills the field from the agent's
// 8081, not from the address's 8080.
void MenuBarViewTest::portFieldFilledOnShowAndOnRealAddressChangesOnly() {
    Panel panel(QStringLiteral("8081"));
    panel.controller.setServerURLString(QStringLiteral("http://localhost:8080"));
    MenuBarView hidden(panel.controller, nullptr);
    QCOMPARE(hidden.draftPort(), QString());

    MenuBarView& view = panel.view();
    const QString configured = QStringLiteral("8081");
    QCOMPARE(view.draftPort(), configured);

    view.setDraftPort(QStringLiteral("9"));
    // Status polls assign the same address again: typing survives them.
    panel.controller.setServerURLString(QStringLiteral("http://localhost:8080"));
    QCOMPARE(view.portField()->text(), QStringLiteral("9"));
    // A different address refills the field and drops the typed 9. An assignment of the same
    // address, as above, leaves the typing alone.
    panel.controller.setServerURLString(QStringLiteral("http://localhost:8081"));
    QCOMPARE(view.portField()->text(), configured);
}

void MenuBarViewTest::portLeftWithoutReturnShowsTheAppliedPortAgain_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Tab") << "tab";
    QTest::newRow("Shift+Tab") << "backtab";
    QTest::newRow("click elsewhere in the panel") << "click";
}

// The window must be active for the click to give the field focus and for Tab to move it on.
void MenuBarViewTest::portLeftWithoutReturnShowsTheAppliedPortAgain() {
    QFETCH(QString, how);
    Panel panel(QStringLiteral("8081"));
    MenuBarView& view = panel.view();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QLineEdit* edit = view.portField();
    QTest::mouseClick(edit, Qt::LeftButton);
    QVERIFY(edit->hasFocus());
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("9090"));
    QCOMPARE(edit->text(), QStringLiteral("9090"));

    if (how == QLatin1String("tab"))
        QTest::keyClick(view.windowHandle(), Qt::Key_Tab);
    else if (how == QLatin1String("backtab"))
        QTest::keyClick(view.windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
    else
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(view.width() / 2, 20)); // the header
    QVERIFY(!edit->hasFocus());
    // Not applied, so not shown as if it were; the port was not changed either (a change rewrites
    // the agent before anything else).
    QCOMPARE(edit->text(), QStringLiteral("8081"));
    QCOMPARE(view.draftPort(), QStringLiteral("8081"));
    QCOMPARE(agentPortText(panel.controller), QStringLiteral("8081"));
}

// Expected controls in tree order for two service states. The address button is named by its URL,
// and Start at Login is a checkable checkbox whose checked state is the row's startAtLogin.
void MenuBarViewTest::everyControlHasItsNameAndRole_data() {
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("startAtLogin");
    QTest::addColumn<QList<ReadControl>>("controls");
    const ReadControl address{QAccessible::Button, QStringLiteral("http://localhost:8080")};
    const ReadControl port{QAccessible::EditableText, QStringLiteral("Port")};
    const QList<ReadControl> tail{{QAccessible::Button, QStringLiteral("Check for Updates…")},
                                  {QAccessible::Button, QStringLiteral("Quit")}};
    QTest::newRow("not installed, not at login")
        << false << false
        << (QList<ReadControl>{address,
                               port,
                               {QAccessible::Button, QStringLiteral("Set Up Service…")},
                               {QAccessible::CheckBox, QStringLiteral("Start at Login"), true, false}} +
            tail);
    QTest::newRow("installed, at login")
        << true << true
        << (QList<ReadControl>{address,
                               port,
                               {QAccessible::Button, QStringLiteral("Start Service")},
                               {QAccessible::Button, QStringLiteral("View Logs")},
                               {QAccessible::Button, QStringLiteral("Uninstall Service")},
                               {QAccessible::CheckBox, QStringLiteral("Start at Login"), true, true}} +
            tail);
}

// State is set before the view exists, so the view is built already in that state.
void MenuBarViewTest::everyControlHasItsNameAndRole() {
    QFETCH(bool, installed);
    QFETCH(bool, startAtLogin);
    QFETCH(QList<ReadControl>, controls);
    Panel panel;
    panel.setState(installed, false, false);
    panel.controller.setStartAtLoginValue(startAtLogin);
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(&panel.view());
    QVERIFY(view);
    QCOMPARE(readControls(view), controls);

    // The switch reads what the controller publishes, whichever way it changes.
    panel.controller.setStartAtLoginValue(!startAtLogin);
    QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(panel.view().startAtLoginSwitch());
    QCOMPARE(bool(toggle->state().checked), !startAtLogin);
    // An assistive tool's toggle asks the controller, as a click does.
    QAccessibleActionInterface* actions = toggle->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    // The toggle action goes to the controller, which may answer later, so the new value is
    // polled.
    actions->doAction(QAccessibleActionInterface::toggleAction());
    QTRY_COMPARE(panel.controller.startAtLogin(), startAtLogin);
    QCOMPARE(bool(toggle->state().checked), startAtLogin);
    // The address is named by what it shows.
    panel.controller.setServerURLString(QStringLiteral("http://observatory.local:9000"));
    // Renaming follows a published address change, with no new view.
    QCOMPARE(QAccessible::queryAccessibleInterface(panel.view().addressRow())->text(QAccessible::Name),
             QStringLiteral("http://observatory.local:9000"));
}

void MenuBarViewTest::addressRowOpensTheServerAddress() {
    Panel panel;
    // Leading spaces and a trailing tab are kept in the label text and in the drawn line, not
    // trimmed.
    panel.controller.setServerURLString(QStringLiteral("  http://localhost:9000\t"));
    MenuBarView& view = panel.view();
    QCOMPARE(view.addressText()->text(), QStringLiteral("  http://localhost:9000\t"));
    // Drawn with its spaces, too.
    QCOMPARE(view.addressText()->displayedLines(), QStringList{QStringLiteral("  http://localhost:9000\t")});
    QAbstractButton* row = view.addressRow();
    // The empty end of the row is part of the button.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 3, row->height() / 2));
    // The test workspace records each opened URL. Exactly one is expected: the controller's server
    // URL.
    QCOMPARE(panel.env.workspace->opened, QList<QUrl>{panel.controller.serverURL()});
}

void MenuBarViewTest::versionFromTheAppsInformation() {
    Panel panel;
    // With no Info.plist in the bundle, both the version and the build show "?".
    QCOMPARE(panel.view().versionText(), QStringLiteral("v? (?)")); // no information dictionary

    const QString contents = panel.controller.environment().bundle.bundlePath() + QStringLiteral("/Contents");
    QVERIFY(QDir().mkpath(contents));
    // A build number stored as a number is not text.
    const auto xml = PropertyList::toXml(
        QVariantMap{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", qint64(57)}});
    QVERIFY(xml);
    QFile file(contents + QStringLiteral("/Info.plist"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(*xml);
    file.close();
    // Any published change makes the header read the Info.plist again.
    panel.controller.setIsRunning(false); // any published change redraws the header
    QStringList shown;
    // Every label's text is collected, and on failure they are printed joined by |.
    for (QLabel* label : panel.view().findChildren<QLabel*>())
        shown << label->text();
    // The short version is shown, but the build, stored as the integer 57, still shows as "?".
    QVERIFY2(shown.contains(QStringLiteral("v1.4.2 (?)")), qPrintable(shown.join(u'|')));
}

void MenuBarViewTest::removalConfirmation_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("removed");
    QTest::newRow("remove") << "Remove" << true;
    QTest::newRow("cancel") << "Cancel" << false;
}

void MenuBarViewTest::removalConfirmation() {
    QFETCH(QString, answer);
    QFETCH(bool, removed);
    Panel panel;
    panel.setState(true, false, false);
    ActionRow* uninstall = panel.row(QStringLiteral("Uninstall Service"));
    QVERIFY(uninstall);

    QStringList buttons;
    QString message, informative;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The zero-delay timer is queued before the click. The click opens the modal alert, whose own
    // event loop then fires the timer. The timer records the alert and clicks the button named in
    // answer. If no modal box is up, the captured values stay empty and the comparisons below
    // fail.
    QTimer::singleShot(0, [&] {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!alert)
            return;
        message = alert->text();
        informative = alert->informativeText();
        icon = alert->icon();
        for (QAbstractButton* button : alert->buttons())
            buttons << button->text();
        for (QAbstractButton* button : alert->buttons())
            if (button->text() == answer)
                button->click();
    });
    QTest::mouseClick(uninstall, Qt::LeftButton);

    QCOMPARE(message, QStringLiteral("Remove Service?"));
    QCOMPARE(informative, QStringLiteral("This stops the Astrelo server and removes it from Login Items. "
                                         "Your data will not be deleted."));
    QCOMPARE(buttons, (QStringList{"Remove", "Cancel"}));
    QCOMPARE(icon, QMessageBox::Warning);
    // Removal may finish after the alert closes, so the flag is polled. The first row then shows
    // whether the service is still installed.
    QTRY_COMPARE(panel.controller.isPlistInstalled(), !removed);
    QCOMPARE(panel.rowLabels().first(),
             removed ? QStringLiteral("Set Up Service…") : QStringLiteral("Start Service"));
}

void MenuBarViewTest::switchFollowsStartAtLogin() {
    Panel panel;
    panel.controller.setStartAtLoginValue(false);
    SwitchControl* toggle = panel.view().startAtLoginSwitch();
    QVERIFY(!toggle->isOn());

    // A click only asks the controller; the switch shows on once the controller publishes the new
    // value.
    QTest::mouseClick(toggle, Qt::LeftButton);
    QTRY_VERIFY(panel.controller.startAtLogin());
    QVERIFY(toggle->isOn());

    // Any later change, such as a status refresh, moves it back.
    panel.controller.setStartAtLoginValue(false);
    QVERIFY(!toggle->isOn());
}

// Clicks at three places on a bare ActionRow. Only an active row, neither loading nor disabled,
// should count a click.
void MenuBarViewTest::actionRowReactsOnItsWholeRectangleOnlyWhenActive_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("loading");
    QTest::addColumn<bool>("disabled");
    QTest::addColumn<int>("clicks");
    QTest::newRow("label") << "label" << false << false << 1;
    QTest::newRow("empty end") << "end" << false << false << 1;
    QTest::newRow("left inset") << "inset" << false << false << 1;
    QTest::newRow("loading, label") << "label" << true << false << 0;
    QTest::newRow("loading, empty end") << "end" << true << false << 0;
    QTest::newRow("disabled") << "end" << false << true << 0;
}

void MenuBarViewTest::actionRowReactsOnItsWholeRectangleOnlyWhenActive() {
    QFETCH(QString, where);
    QFETCH(bool, loading);
    QFETCH(bool, disabled);
    QFETCH(int, clicks);
    int count = 0;
    // The third flag is loading and the fourth is disabled, as the data rows pass them.
    ActionRow row(QStringLiteral("play.circle"), QStringLiteral("Start Service"), [&count] { ++count; },
                  {false, false, loading, disabled});
    row.resize(248, row.sizeHint().height());
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    // "label" is 46 pixels in at mid-height, "end" is 2 pixels from the right edge, and "inset" is
    // (3, 2) near the top-left corner.
    const QPoint point = where == QLatin1String("label") ? QPoint(14 + 16 + 11 + 5, row.height() / 2)
                         : where == QLatin1String("end") ? QPoint(row.width() - 2, row.height() / 2)
                                                         : QPoint(3, 2);
    QTest::mouseClick(&row, Qt::LeftButton, {}, point);
    QCOMPARE(count, clicks);
    // A row that counts no click is drawn at 0.45 opacity, and an active one at 1.0.
    QCOMPARE(effectiveOpacity(&row), clicks ? 1.0 : 0.45);
}

void MenuBarViewTest::actionRowLook() {
    // The first two flags are both set, the case in which destructive should win over accent.
    ActionRow row(QStringLiteral("minus.circle"), QStringLiteral("Uninstall Service"), [] {},
                  {true, true, false, false});
    row.resize(248, row.sizeHint().height());
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    // Destructive wins over accent, for the text and the icon alike.
    auto labels = row.findChildren<QLabel*>();
    QLabel* text = nullptr;
    QLabel* icon = nullptr;
    for (QLabel* label : labels)
        (label->text().isEmpty() ? icon : text) = label;
    QVERIFY(text && icon);
    QCOMPARE(text->palette().color(QPalette::WindowText), PanelStyle::red());
    const QImage iconImage = icon->pixmap().toImage();
    bool sawRed = false;
    // The scan stops at the first fully opaque pixel whose colour is exactly PanelStyle::red().
    for (int y = 0; y < iconImage.height() && !sawRed; ++y)
        for (int x = 0; x < iconImage.width() && !sawRed; ++x)
            sawRed = qAlpha(iconImage.pixel(x, y)) == 255 &&
                     QColor(iconImage.pixel(x, y)).rgb() == PanelStyle::red().rgb();
    QVERIFY(sawRed);

    // The spinner takes the icon's slot, so the label does not move when it comes and goes.
    const int labelX = text->x();
    // Turning loading on should hide the icon while the text stays where it was, and turning it
    // off should bring the icon back with the text unmoved.
    row.setFlags({true, true, true, false});
    QCOMPARE(text->x(), labelX);
    QVERIFY(icon->isHidden());
    row.setFlags({true, true, false, false});
    QCOMPARE(text->x(), labelX);
    QVERIFY(!icon->isHidden());
}

// QTEST_MAIN creates a QApplication, which the widgets, windows and message boxes here need.
QTEST_MAIN(MenuBarViewTest)
#include "tst_MenuBarView.moc"
