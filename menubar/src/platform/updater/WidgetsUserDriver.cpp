#include "platform/updater/WidgetsUserDriver.h"

#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {
const QString windowTitle = QStringLiteral("Software Update");
}

WidgetsUserDriver::~WidgetsUserDriver() {
    dismiss();
}

void WidgetsUserDriver::dismiss() {
    if (m_window) {
        m_window->close();
        m_window->deleteLater();
    }
    m_window = nullptr;
}

void WidgetsUserDriver::showNote(const QString& text, bool withButton, bool warning) {
    dismiss();
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, windowTitle, text,
                                withButton ? QMessageBox::Ok : QMessageBox::NoButton);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
    box->raise();
    box->activateWindow();
    m_window = box;
}

void WidgetsUserDriver::showCheckingForUpdates() {
    showNote(QStringLiteral("Checking for updates…"), false);
}

void WidgetsUserDriver::showUpToDate(const QString& installedDisplayVersion) {
    showNote(QStringLiteral("You're up to date!"), true);
    if (auto* box = qobject_cast<QMessageBox*>(m_window.data()))
        box->setInformativeText(
            QStringLiteral("Astrelo %1 is the newest version available.").arg(installedDisplayVersion));
}

void WidgetsUserDriver::showInstalling() {
    showNote(QStringLiteral("Downloading and installing the update…"), false);
}

void WidgetsUserDriver::showError(const QString& sentence) {
    showNote(sentence, true, true);
}

QCoro::Task<UpdateChoice> WidgetsUserDriver::showUpdateFound(const AppcastItem& item,
                                                             const QString& releaseNotes,
                                                             const QString& installedDisplayVersion) {
    dismiss();
    auto* dialog = new QDialog;
    dialog->setWindowTitle(windowTitle);
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = new QLabel(QStringLiteral("<b>A new version of Astrelo is available.</b>"));
    auto* detail = new QLabel(QStringLiteral("Astrelo %1 can be installed; you have %2.")
                                  .arg(item.displayVersion(), installedDisplayVersion));
    layout->addWidget(heading);
    layout->addWidget(detail);
    if (!releaseNotes.isEmpty()) {
        auto* notes = new QTextBrowser;
        notes->setOpenExternalLinks(true);
        notes->setHtml(releaseNotes);
        notes->setMinimumSize(420, 220);
        layout->addWidget(notes);
    }
    auto* buttons = new QDialogButtonBox;
    QPushButton* skip = buttons->addButton(QStringLiteral("Skip This Version"), QDialogButtonBox::RejectRole);
    QPushButton* later = buttons->addButton(QStringLiteral("Remind Me Later"), QDialogButtonBox::RejectRole);
    QPushButton* install = buttons->addButton(QStringLiteral("Install Update"), QDialogButtonBox::AcceptRole);
    install->setDefault(true);
    layout->addWidget(buttons);

    auto choice = std::make_shared<UpdateChoice>(UpdateChoice::RemindLater);
    QObject::connect(skip, &QPushButton::clicked, dialog, [dialog, choice] {
        *choice = UpdateChoice::SkipThisVersion;
        dialog->done(QDialog::Rejected);
    });
    QObject::connect(later, &QPushButton::clicked, dialog, [dialog, choice] {
        *choice = UpdateChoice::RemindLater;
        dialog->done(QDialog::Rejected);
    });
    QObject::connect(install, &QPushButton::clicked, dialog, [dialog, choice] {
        *choice = UpdateChoice::Install;
        dialog->done(QDialog::Accepted);
    });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_window = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    install->setFocus();
    // Closing the window any other way is a "later".
    co_await qCoro(dialog, &QDialog::finished);
    co_return *choice;
}
