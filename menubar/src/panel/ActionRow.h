#pragma once

#include "panel/PlainButton.h"

#include <QString>
#include <functional>

class QHBoxLayout;
class QLabel;
class Spinner;

struct ActionRowFlags {
    bool accent = false;
    bool destructive = false; // wins over accent
    bool loading = false;     // a spinner in the icon slot; inactive
    bool disabled = false;    // inactive
    bool operator==(const ActionRowFlags&) const = default;
};

// A full-width clickable row of the panel: a 16-point icon slot, a label and empty space, the whole
// rectangle reacting to a click, or to Space and Return when the keyboard has put the focus on it.
// Its flags change how it looks and whether it reacts, never what it does; an inactive row is out
// of the keyboard's reach, like a disabled menu item.
class ActionRow : public PlainButton {
    Q_OBJECT
public:
    using Flags = ActionRowFlags;

    ActionRow(QString icon, QString label, std::function<void()> action, Flags flags = {},
              QWidget* parent = nullptr);

    QString icon() const { return m_icon; }
    QString label() const { return m_label; }
    Flags flags() const { return m_flags; }
    void setFlags(Flags flags);
    bool isInactive() const { return m_flags.loading || m_flags.disabled; }
    double opacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    void apply();

    QString m_icon;
    QString m_label;
    std::function<void()> m_action;
    Flags m_flags;
    QLabel* m_iconLabel;
    Spinner* m_spinner;
    QLabel* m_textLabel;
};
