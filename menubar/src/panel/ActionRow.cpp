/*
 * The constructor builds the row's layout once. apply() then turns the current flags into colours,
 * icon-or-spinner visibility, the enabled state and a dimming effect. setFlags reruns apply only
 * on a real change. A click arrives through QAbstractButton::clicked and runs the stored action,
 * so flags never alter what the row does.
 */
#include "panel/ActionRow.h"

#include "panel/PanelStyle.h"
#include "panel/Spinner.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>

ActionRow::ActionRow(QString icon, QString label, std::function<void()> action, Flags flags, QWidget* parent)
    : PlainButton(parent), m_icon(std::move(icon)), m_label(std::move(label)), m_action(std::move(action)),
      m_flags(flags) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(m_label);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(11);

    // The slot keeps its width whether it holds the icon or the spinner, so labels line up.
    auto* slot = new QWidget(this);
    slot->setFixedWidth(PanelStyle::iconSlotWidth);
    auto* stack = new QStackedLayout(slot);
    // StackAll lays both children over each other; which one shows is decided by visibility in
    // apply, not by the stack's current index.
    stack->setStackingMode(QStackedLayout::StackAll);
    m_iconLabel = new QLabel(slot);
    m_iconLabel->setAlignment(Qt::AlignCenter);
    m_spinner = new Spinner(slot);
    auto* spinnerHolder = new QWidget(slot);
    auto* spinnerLayout = new QHBoxLayout(spinnerHolder);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    stack->addWidget(m_iconLabel);
    stack->addWidget(spinnerHolder);
    row->addWidget(slot);

    m_textLabel = new QLabel(m_label, this);
    m_textLabel->setFont(PanelStyle::callout());
    m_textLabel->setTextFormat(Qt::PlainText);
    row->addWidget(m_textLabel);
    row->addStretch(1);

    // These children let mouse events through, so the button receives a click anywhere in the row.
    for (QWidget* child : {static_cast<QWidget*>(m_iconLabel), static_cast<QWidget*>(m_textLabel), slot})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);

    connect(this, &QAbstractButton::clicked, this, [this] {
        // An empty action makes the click do nothing.
        if (m_action)
            m_action();
    });
    // Runs here so a new row starts with the look of its initial flags.
    apply();
}

void ActionRow::setFlags(Flags flags) {
    if (flags == m_flags)
        return;
    m_flags = flags;
    apply();
}

double ActionRow::opacity() const {
    return isInactive() ? PanelStyle::inactiveOpacity : 1.0;
}

void ActionRow::apply() {
    QColor iconColor = PanelStyle::secondaryLabel();
    QColor textColor = PanelStyle::primaryLabel();
    // Destructive is checked first, so it wins when accent is also set.
    if (m_flags.destructive) {
        iconColor = textColor = PanelStyle::red();
    } else if (m_flags.accent) {
        iconColor = textColor = PanelStyle::accent();
    }
    const QSize iconSize(PanelStyle::iconSlotWidth, PanelStyle::iconSlotWidth);
    m_iconLabel->setPixmap(
        PanelStyle::templatePixmap(PanelStyle::symbol(m_icon), iconSize, iconColor, devicePixelRatioF()));
    // One colour in every state: dimming comes from the row's opacity alone.
    QPalette textPalette = m_textLabel->palette();
    textPalette.setColor(QPalette::All, QPalette::WindowText, textColor);
    m_textLabel->setPalette(textPalette);

    m_iconLabel->setVisible(!m_flags.loading);
    // The spinner is toggled through its holder, the widget the stack actually holds.
    m_spinner->parentWidget()->setVisible(m_flags.loading);

    // A disabled button takes neither clicks nor keyboard focus, which is what makes an inactive
    // row unreachable.
    setEnabled(!isInactive());
    if (isInactive()) {
        // Each inactive apply installs a fresh effect; QWidget deletes the previously installed
        // one.
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(PanelStyle::inactiveOpacity);
        setGraphicsEffect(effect);
    } else {
        setGraphicsEffect(nullptr);
    }
}

QSize ActionRow::sizeHint() const {
    // The size is the layout's: margins, the fixed slot and the label's width.
    return layout()->sizeHint();
}
