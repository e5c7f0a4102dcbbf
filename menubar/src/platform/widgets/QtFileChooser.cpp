/*
 * Runs a modal, non-native file dialog set up from the open-panel options, and returns the first
 * chosen path, or nothing when the user cancels or picks nothing.
 */
#include "platform/widgets/QtFileChooser.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

std::optional<QString> QtFileChooser::runModal(const OpenPanelOptions& options) {
    QFileDialog dialog;
    // Qt's own dialog, so that the message can sit in it and the dialog behaves alike everywhere.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setWindowTitle(options.title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, options.prompt);
    // Folders are chosen only when files are not allowed; every other combination of options picks
    // existing files.
    if (options.canChooseDirectories && !options.canChooseFiles)
        dialog.setFileMode(QFileDialog::Directory);
    else
        dialog.setFileMode(options.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                           : QFileDialog::ExistingFile);
    if (!options.message.isEmpty()) {
        // The message becomes a full-width row below the dialog's grid; if the layout is not a
        // grid, the message is not shown.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            auto* message = new QLabel(options.message, &dialog);
            message->setObjectName(QStringLiteral("openPanelMessage"));
            message->setWordWrap(true);
            grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    // Even with multiple selection allowed, only the first selected path is returned.
    return chosen.first();
}
