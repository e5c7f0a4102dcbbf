#include "platform/updater/WidgetsUserDriver.h"

#include "platform/updater/FeedText.h"
#include "platform/updater/UpdateChoiceSlot.h"

#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {
// As the platform's update framework names them: the offer and the outcome are the "Software
// Update", the notes while it works are "Updating" the app.
const QString windowTitle = QStringLiteral("Software Update");
const QString progressTitle = QStringLiteral("Updating Astrelo");
}

WidgetsUserDriver::~WidgetsUserDriver() {
    dismiss();
}

void WidgetsUserDriver::dismiss() {
    // Closed by the updater, not by the user: nothing is cancelled.
    QObject::disconnect(m_cancelOnClose);
    if (m_window) {
        m_window->close();
        m_window->deleteLater();
    }
    m_window = nullptr;
}

QMessageBox* WidgetsUserDriver::showNote(const QString& text, QMessageBox::StandardButtons buttons, bool warning) {
    dismiss();
    const bool progress = (buttons & QMessageBox::Ok) == 0;
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information,
                                progress ? progressTitle : windowTitle, text, buttons);
    if (buttons & QMessageBox::Cancel)
        box->setEscapeButton(QMessageBox::Cancel);
    // Sentences can carry a server's or a feed's text, which is never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
    box->raise();
    box->activateWindow();
    m_window = box;
    return box;
}

void WidgetsUserDriver::showCheckingForUpdates() {
    showNote(QStringLiteral("Checking for updates…"), QMessageBox::NoButton);
}

void WidgetsUserDriver::showUpToDate(const QString& installedDisplayVersion) {
    QMessageBox* box = showNote(QStringLiteral("You're up to date!"), QMessageBox::Ok);
    box->setInformativeText(QStringLiteral("Astrelo %1 is the newest version available.")
                                .arg(FeedText::shown(installedDisplayVersion, FeedText::versionLength)));
}

void WidgetsUserDriver::showDownloading(std::function<void()> cancel) {
    QMessageBox* box = showNote(QStringLiteral("Downloading the update…"), QMessageBox::Cancel);
    // Cancel, Esc and the window's close button all end the note: each stops the download.
    m_cancelOnClose = QObject::connect(box, &QDialog::finished, box, [cancel = std::move(cancel)] { cancel(); });
}

void WidgetsUserDriver::showInstalling() {
    showNote(QStringLiteral("Installing the update…"), QMessageBox::NoButton);
}

void WidgetsUserDriver::showError(const QString& sentence) {
    showNote(sentence, QMessageBox::Ok, true);
}

QCoro::Task<UpdateChoice> WidgetsUserDriver::showUpdateFound(const AppcastItem& item,
                                                             const QString& releaseNotes,
                                                             const QString& installedDisplayVersion) {
    dismiss();
    auto* dialog = new QDialog;
    dialog->setWindowTitle(windowTitle);
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = new QLabel(QStringLiteral("<b>A new version of Astrelo is available.</b>"));
    heading->setTextFormat(Qt::RichText);
    // The versions are the feed's text: plain, and short enough to leave the window its size.
    auto* detail = new QLabel(QStringLiteral("Astrelo %1 can be installed; you have %2.")
                                  .arg(FeedText::shown(item.displayVersion(), FeedText::versionLength),
                                       FeedText::shown(installedDisplayVersion, FeedText::versionLength)));
    detail->setTextFormat(Qt::PlainText);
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

    // The answer lives here, not in the window: it arrives however the window ends.
    UpdateChoiceSlot answer;
    const auto choose = [&answer, dialog](UpdateChoice choice, int result) {
        answer.choose(choice);
        dialog->done(result);
    };
    QObject::connect(skip, &QPushButton::clicked, &answer,
                     [choose] { choose(UpdateChoice::SkipThisVersion, QDialog::Rejected); });
    QObject::connect(later, &QPushButton::clicked, &answer,
                     [choose] { choose(UpdateChoice::RemindLater, QDialog::Rejected); });
    QObject::connect(install, &QPushButton::clicked, &answer,
                     [choose] { choose(UpdateChoice::Install, QDialog::Accepted); });
    answer.follow(dialog);
    m_window = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    install->setFocus();
    if (!answer.hasChoice())
        co_await qCoro(&answer, &UpdateChoiceSlot::chosen);
    // The window has done its part; it goes unless it has gone already.
    if (m_window == dialog)
        dismiss();
    co_return answer.choice();
}
