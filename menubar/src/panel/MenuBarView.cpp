/*
 * Builds the panel's column of sections once and keeps it in step with the ServiceController. Each
 * stateChanged runs render(), which reads the controller and updates the version, status dot and
 * text, error, address, service section and login switch. Only the service section is rebuilt from
 * a content description, and its row widgets are reused when just their flags change. User actions
 * go back to the controller, mostly through runDetached. The port field keeps a draft in
 * m_draftPort that is applied only on Return; otherwise it is reset from the controller's stored
 * port.
 */
#include "panel/MenuBarView.h"

#include "panel/ActionRow.h"
#include "panel/ElidedText.h"
#include "panel/PanelStyle.h"
#include "panel/PanelTexts.h"
#include "panel/PlainButton.h"
#include "panel/RemovalConfirmation.h"
#include "panel/SwitchControl.h"
#include "platform/Detached.h"
#include "platform/Workspace.h"
#include "service/ServiceController.h"
#include "update/UpdateController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace {

class StatusDot : public QWidget {
public:
    // A fixed 7-by-7 circle filled with the colour set last.
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }
    void setColor(const QColor& color) {
        m_color = color;
        update();
    }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor m_color;
};

// A plain button around a laid-out label: no bezel, and the whole inset rectangle is its hit area.
class PlainRowButton : public PlainButton {
public:
    explicit PlainRowButton(QWidget* parent) : PlainButton(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Both sizes come from the layout installed on the button, so it needs a layout before it is
    // sized.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }
};

QWidget* divider(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    // Auto-fill paints the one-pixel widget in the separator colour set on its Window role.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, PanelStyle::separator());
    line->setPalette(palette);
    return line;
}

QLabel* iconLabel(const QString& symbol, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedWidth(PanelStyle::iconSlotWidth);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(
        PanelStyle::templatePixmap(PanelStyle::symbol(symbol), {16, 16}, color, parent->devicePixelRatioF()));
    // Icons let clicks through to the row button beneath them.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text, so anything that looks like markup is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::All, QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QColor colorOf(StatusColor color) {
    switch (color) {
    case StatusColor::orange:
        return PanelStyle::orange();
    case StatusColor::tertiary:
        return PanelStyle::tertiaryLabel();
    case StatusColor::green:
        return PanelStyle::green();
    }
    // Reached only for a value outside the three enumerators; it gives an invalid colour.
    return {};
}

} // namespace

MenuBarView::MenuBarView(ServiceController& controller, UpdateController* updater, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_updater(updater),
      m_seenServerURLString(controller.serverURLString()) {
    setFixedWidth(PanelStyle::panelWidth);
    // The panel itself holds the focus when it opens, as a menu does: the port field takes it only
    // when clicked, and shows no caret until then.
    setFocusPolicy(Qt::ClickFocus);
    setPalette(PanelStyle::palette());
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. Header.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 13, 14, 13);
    headerRow->setSpacing(11);
    auto* appIcon = new QLabel(header);
    appIcon->setFixedSize(28, 28);
    appIcon->setPixmap(PanelStyle::templatePixmap(PanelStyle::menuBarIcon(), {28, 28},
                                                  PanelStyle::primaryLabel(), devicePixelRatioF()));
    headerRow->addWidget(appIcon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QFont titleFont = PanelStyle::body();
    titleFont.setWeight(QFont::DemiBold);
    texts->addWidget(textLabel(tr("Astrelo"), titleFont, PanelStyle::primaryLabel(), header));
    m_versionLabel = textLabel(QString(), PanelStyle::caption(), PanelStyle::tertiaryLabel(), header);
    texts->addWidget(m_versionLabel);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(5);
    m_statusDot = new StatusDot(header);
    statusRow->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    m_statusLabel = textLabel(QString(), PanelStyle::caption(), PanelStyle::secondaryLabel(), header);
    statusRow->addWidget(m_statusLabel, 1);
    texts->addLayout(statusRow);
    // At most two lines, in red; render hides it while the error is empty.
    m_errorText = new ElidedText(2, header);
    m_errorText->setFont(PanelStyle::caption2());
    m_errorText->setColor(PanelStyle::red());
    texts->addWidget(m_errorText);
    headerRow->addLayout(texts, 1);
    column->addWidget(header);
    column->addWidget(divider(this));

    // 3. Address row.
    m_addressRow = new PlainRowButton(this);
    auto* addressLayout = new QHBoxLayout(m_addressRow);
    addressLayout->setContentsMargins(14, 9, 14, 9);
    addressLayout->setSpacing(8);
    addressLayout->addWidget(iconLabel(QStringLiteral("safari"), PanelStyle::accent(), m_addressRow));
    m_addressText = new ElidedText(1, m_addressRow);
    m_addressText->setFont(PanelStyle::callout());
    m_addressText->setColor(PanelStyle::accent());
    // The address text passes clicks to the row button behind it, so the whole row opens the
    // address.
    m_addressText->setAttribute(Qt::WA_TransparentForMouseEvents);
    addressLayout->addWidget(m_addressText, 1);
    connect(m_addressRow, &QAbstractButton::clicked, this, &MenuBarView::openServerAddress);
    column->addWidget(m_addressRow);
    column->addWidget(divider(this));

    // 5. Port row.
    auto* portRow = new QWidget(this);
    auto* portLayout = new QHBoxLayout(portRow);
    portLayout->setContentsMargins(14, 9, 14, 9);
    portLayout->setSpacing(8);
    portLayout->addWidget(iconLabel(QStringLiteral("network"), PanelStyle::secondaryLabel(), portRow));
    portLayout->addWidget(
        textLabel(tr("HTTP Port"), PanelStyle::callout(), PanelStyle::primaryLabel(), portRow));
    portLayout->addStretch(1);
    m_portField = new QLineEdit(portRow);
    m_portField->setPlaceholderText(tr("8080"));
    m_portField->setFixedWidth(64);
    m_portField->setFont(PanelStyle::callout());
    m_portField->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_portField->setStyleSheet(
        QStringLiteral("QLineEdit { background: white; border: 1px solid rgba(0,0,0,0.18);"
                       " border-radius: 5px; padding: 1px 4px; }"
                       "QLineEdit:focus { border: 1px solid rgb(0,122,255); }"));
    // Named for screen readers by what it holds; the row's label says which port.
    m_portField->setAccessibleName(tr("Port"));
    // A port typed and left without Return is not applied: the field shows the applied one again
    // rather than a number that looks applied. Leaving the window (another app) keeps the typing.
    m_portField->installEventFilter(this);
    // textEdited fires only for user typing, not for setText, so the draft follows what the user
    // typed.
    connect(m_portField, &QLineEdit::textEdited, this, [this](const QString& text) { m_draftPort = text; });
    // Return is the only path that applies a typed port.
    connect(m_portField, &QLineEdit::returnPressed, this, &MenuBarView::commitDraftPort);
    portLayout->addWidget(m_portField);
    column->addWidget(portRow);
    column->addWidget(divider(this));

    // 7. Service section.
    m_serviceSection = new QWidget(this);
    m_serviceLayout = new QVBoxLayout(m_serviceSection);
    m_serviceLayout->setContentsMargins(0, 5, 0, 5);
    m_serviceLayout->setSpacing(1);
    column->addWidget(m_serviceSection);
    column->addWidget(divider(this));

    // 9. Start at Login.
    auto* loginRow = new QWidget(this);
    auto* loginLayout = new QHBoxLayout(loginRow);
    // The switch carries room for its focus ring inside the row's insets.
    constexpr int ring = SwitchControl::ringRoom;
    // The switch widget is ringRoom larger on its top, right and bottom. Those insets shrink by
    // the same amount, so the visible switch keeps the row's 10/14 insets.
    loginLayout->setContentsMargins(14, 10 - ring, 14 - ring, 10 - ring);
    loginLayout->setSpacing(11);
    loginLayout->addWidget(
        iconLabel(QStringLiteral("arrow.clockwise.circle"), PanelStyle::secondaryLabel(), loginRow));
    const QString loginLabel = tr("Start at Login");
    loginLayout->addWidget(
        textLabel(loginLabel, PanelStyle::callout(), PanelStyle::primaryLabel(), loginRow));
    loginLayout->addStretch(1);
    m_loginSwitch = new SwitchControl(loginRow);
    m_loginSwitch->setAccessibleName(loginLabel);
    connect(m_loginSwitch, &SwitchControl::valueRequested, this,
            [controller = &m_controller](bool wanted) { runDetached(controller->setStartAtLogin(wanted)); });
    loginLayout->addWidget(m_loginSwitch);
    column->addWidget(loginRow);
    column->addWidget(divider(this));

    // 11 and 13. Updates and Quit.
    m_updatesRow = new ActionRow(
        QStringLiteral("arrow.down.circle"), QStringLiteral("Check for Updates…"),
        [this] { requestUpdateCheck(); }, {}, this);
    column->addWidget(m_updatesRow);
    column->addWidget(divider(this));
    // quitApp needs no view, so it is passed as a plain function without a capture.
    m_quitRow = new ActionRow(QStringLiteral("xmark.circle"), QStringLiteral("Quit"), &MenuBarView::quitApp,
                              {}, this);
    column->addWidget(m_quitRow);
    column->addSpacing(4);

    // Every state change redraws the whole panel from the controller.
    connect(&m_controller, &ServiceController::stateChanged, this, &MenuBarView::render);
    connect(&m_controller, &ServiceController::serverURLStringChanged, this, [this] {
        // Every assignment is announced; only a real change of the address refreshes the field.
        const QString current = m_controller.serverURLString();
        if (current == m_seenServerURLString)
            return;
        m_seenServerURLString = current;
        // A hidden panel is not refreshed here; showEvent refreshes the draft when it is next
        // shown.
        if (isVisible())
            refreshDraftPort();
    });
    render();
}

void MenuBarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only a show the program caused resets the draft and takes focus; a spontaneous show from the
    // window system leaves the typing alone.
    if (!event->spontaneous()) {
        refreshDraftPort();
        setFocus(Qt::OtherFocusReason);
    }
}

bool MenuBarView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_portField && event->type() == QEvent::FocusOut) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Losing focus because the window went inactive or a popup opened keeps the typing. Any
        // other reason, such as Tab or a click elsewhere in the panel, drops it.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            refreshDraftPort();
    }
    // The filter never consumes the event.
    return QWidget::eventFilter(watched, event);
}

void MenuBarView::render() {
    m_versionLabel->setText(versionText());
    // The agent port is handed over as a function rather than a value; the loaded port is passed
    // as read now.
    const StatusLine status =
        statusLine(m_controller.isPlistInstalled(), m_controller.isWorking(), m_controller.isRunning(),
                   [this] { return m_controller.readAgentPort(); }, m_controller.loadedPort());
    m_statusLabel->setText(status.text);
    // m_statusDot is always created as a StatusDot in the constructor.
    static_cast<StatusDot*>(m_statusDot)->setColor(colorOf(status.color));
    const QString error = m_controller.lastError();
    m_errorText->setText(error);
    m_errorText->setVisible(!error.isEmpty());
    m_addressText->setText(m_controller.serverURLString());
    m_addressRow->setAccessibleName(m_controller.serverURLString());
    renderServiceSection(serviceSectionContent(m_controller.isPlistInstalled(), m_controller.isWorking(),
                                               m_controller.isRunning()));
    m_loginSwitch->setOn(m_controller.startAtLogin());
}

void MenuBarView::renderServiceSection(const ServiceSectionContent& content) {
    // Identical content leaves the section untouched.
    if (m_shownService == content)
        return;
    // Rows that stay keep their widgets, so a click in progress survives a status poll.
    const bool sameRows =
        m_shownService && m_shownService->note == content.note &&
        m_shownService->rows.size() == content.rows.size() &&
        std::equal(content.rows.cbegin(), content.rows.cend(), m_shownService->rows.cbegin(),
                   [](const ServiceRowContent& a, const ServiceRowContent& b) {
                       return a.label == b.label && a.icon == b.icon && a.action == b.action;
                   });
    m_shownService = content;
    if (sameRows) {
        for (qsizetype i = 0; i < content.rows.size(); ++i) {
            const ServiceRowContent& row = content.rows[i];
            // The fourth flag, disabled, is always false for service rows.
            m_serviceRows[i]->setFlags({row.accent, row.destructive, row.loading, false});
        }
        return;
    }
    // The keyboard stays where it was: a row that turns into another keeps the focus.
    qsizetype focusedRow = -1;
    for (qsizetype i = 0; i < m_serviceRows.size(); ++i)
        if (m_serviceRows[i]->hasFocus())
            focusedRow = i;
    // Released later: the row being clicked may be the one that changed the state.
    QList<QWidget*> old(m_serviceRows.cbegin(), m_serviceRows.cend());
    if (m_serviceNote)
        old.append(m_serviceNote);
    for (QWidget* widget : old) {
        // Hiding at once removes the old rows from view now, though their deletion waits for the
        // event loop.
        widget->hide();
        m_serviceLayout->removeWidget(widget);
        widget->deleteLater();
    }
    m_serviceNote = nullptr;
    m_serviceRows.clear();

    if (content.note != ServiceNote::none) {
        const bool installing = content.note == ServiceNote::installing;
        m_serviceNote = textLabel(installing ? tr("Installing service…") : tr("Service not installed"),
                                  PanelStyle::callout(), PanelStyle::secondaryLabel(), m_serviceSection);
        // The note gets a bottom inset of 10 while installing and 4 otherwise.
        m_serviceNote->setContentsMargins(14, 10, 14, installing ? 10 : 4);
        m_serviceLayout->addWidget(m_serviceNote, 0, Qt::AlignHCenter);
        m_serviceNote->show();
    }
    for (const ServiceRowContent& row : content.rows) {
        auto* widget = new ActionRow(
            row.icon, row.label, [this, action = row.action] { runServiceAction(action); },
            {row.accent, row.destructive, row.loading, false}, m_serviceSection);
        m_serviceLayout->addWidget(widget);
        widget->show();
        m_serviceRows.append(widget);
    }
    // New rows are appended last in the focus chain, so it is reordered to follow the panel.
    orderTabChain();
    if (focusedRow >= 0 && !m_serviceRows.isEmpty())
        m_serviceRows[std::min(focusedRow, m_serviceRows.size() - 1)]->setFocus(Qt::OtherFocusReason);
}

void MenuBarView::orderTabChain() {
    // Reading order, top to bottom; new rows would otherwise come last.
    QList<QWidget*> chain{m_addressRow, m_portField};
    chain.append(QList<QWidget*>(m_serviceRows.cbegin(), m_serviceRows.cend()));
    chain.append({m_loginSwitch, m_updatesRow, m_quitRow});
    // Pairwise setTabOrder calls chain the widgets in list order.
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void MenuBarView::runServiceAction(ServiceAction action) {
    ServiceController& controller = m_controller;
    switch (action) {
    case ServiceAction::stop:
        runDetached(controller.stopService());
        break;
    case ServiceAction::start:
        runDetached(controller.startService());
        break;
    case ServiceAction::viewLogs:
        runDetached(controller.showDiagnosticsReport());
        break;
    case ServiceAction::uninstall:
        // Uninstall asks first; every other action goes straight to the controller.
        confirmUninstall();
        break;
    case ServiceAction::setUp:
        controller.setUpService();
        break;
    }
}

QList<ActionRow*> MenuBarView::actionRows() const {
    // Service rows first, then Updates and Quit, in panel order.
    return m_serviceRows + QList<ActionRow*>{m_updatesRow, m_quitRow};
}

QString MenuBarView::statusText() const {
    return m_statusLabel->text();
}

QString MenuBarView::versionText() const {
    const BundleInfo& bundle = m_controller.environment().bundle;
    // The version text is built from the bundle's short version and build strings.
    return ::versionText(bundle.infoString(QStringLiteral("CFBundleShortVersionString")),
                         bundle.infoString(QStringLiteral("CFBundleVersion")));
}

void MenuBarView::setDraftPort(const QString& text) {
    m_draftPort = text;
    // setText does not emit textEdited, so the draft is set explicitly to stay in step with the
    // field.
    m_portField->setText(text);
}

void MenuBarView::refreshDraftPort() {
    // The field shows the port the controller reads from the agent's configuration.
    setDraftPort(QString::number(m_controller.readAgentPort()));
}

void MenuBarView::commitDraftPort() {
    // A draft that parsePortCommit rejects, such as an empty one, puts the stored port back in the
    // field.
    if (const std::optional<qint64> port = parsePortCommit(m_draftPort))
        runDetached(m_controller.changePort(*port));
    else
        refreshDraftPort();
}

void MenuBarView::openServerAddress() {
    // Without a workspace a click on the address does nothing.
    if (const auto& workspace = m_controller.environment().workspace)
        workspace->openUrl(m_controller.serverURL());
}

void MenuBarView::confirmUninstall() {
    // The modal loop may outlive this view; the controller lives as long as the program.
    ServiceController* controller = &m_controller;
    if (confirmRemoval(nullptr))
        runDetached(controller->uninstallService());
}

void MenuBarView::requestUpdateCheck() {
    // The app is activated before the check starts; without an updater, activation is all that
    // happens.
    if (const auto& workspace = m_controller.environment().workspace)
        workspace->activateApp();
    if (m_updater)
        m_updater->updaterController()->updater()->checkForUpdates();
}

void MenuBarView::quitApp() {
    // Ends the event loop, and with it app.exec() in main.
    QCoreApplication::quit();
}
