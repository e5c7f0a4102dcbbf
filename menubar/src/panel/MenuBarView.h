#pragma once

#include "panel/ServiceSection.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class ActionRow;
class ElidedText;
class QAbstractButton;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class ServiceController;
class SwitchControl;
class UpdateController;

// The panel's content: header, address, port field and the action area, redrawn from the
// controller's published state on every change. Its only state is the port field's text.
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    MenuBarView(ServiceController& controller, UpdateController* updater, QWidget* parent = nullptr);

    QString draftPort() const { return m_draftPort; }
    void setDraftPort(const QString& text); // as if typed
    // The field shows the configured port again, replacing whatever was typed.
    void refreshDraftPort();
    // The field was submitted: an accepted port starts a port change, anything else is put back.
    void commitDraftPort();

    void openServerAddress();
    void confirmUninstall();
    void requestUpdateCheck();
    static void quitApp();

    // For inspection: the parts that follow the controller's state.
    QString statusText() const;
    QString versionText() const;
    QLineEdit* portField() const { return m_portField; }
    QAbstractButton* addressRow() const { return m_addressRow; }
    ElidedText* addressText() const { return m_addressText; }
    ElidedText* errorText() const { return m_errorText; }
    QLabel* serviceNote() const { return m_serviceNote; }
    QList<ActionRow*> serviceRows() const { return m_serviceRows; }
    QList<ActionRow*> actionRows() const; // every row of the action area, top to bottom
    SwitchControl* startAtLoginSwitch() const { return m_loginSwitch; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void orderTabChain();
    void renderServiceSection(const ServiceSectionContent& content);
    void runServiceAction(ServiceAction action);

    ServiceController& m_controller;
    QPointer<UpdateController> m_updater;
    QString m_draftPort;
    QString m_seenServerURLString;

    QLabel* m_versionLabel = nullptr;
    QWidget* m_statusDot = nullptr;
    QLabel* m_statusLabel = nullptr;
    ElidedText* m_errorText = nullptr;
    QAbstractButton* m_addressRow = nullptr;
    ElidedText* m_addressText = nullptr;
    QLineEdit* m_portField = nullptr;
    QWidget* m_serviceSection = nullptr;
    QVBoxLayout* m_serviceLayout = nullptr;
    QLabel* m_serviceNote = nullptr;
    QList<ActionRow*> m_serviceRows;
    std::optional<ServiceSectionContent> m_shownService;
    SwitchControl* m_loginSwitch = nullptr;
    ActionRow* m_updatesRow = nullptr;
    ActionRow* m_quitRow = nullptr;
};
