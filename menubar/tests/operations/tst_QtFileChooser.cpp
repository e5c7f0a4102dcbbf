// The open panel: a modal Qt file dialog with the given title, message and prompt.
#include "platform/widgets/QtFileChooser.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

namespace {

// The same options both open the dialog and serve as the expected values in the checks.
OpenPanelOptions panelOptions() {
    OpenPanelOptions options;
    options.title = QStringLiteral("Select the Astrelo Server Binary");
    options.message = QStringLiteral("Choose the Astrelo server executable to run as a background service.");
    options.prompt = QStringLiteral("Install");
    return options;
}

// Runs once the dialog is up (it is modal, so this comes from the event loop).
void whenShown(std::function<void(QFileDialog*)> act) {
    // The zero-delay timer runs inside the modal dialog's event loop. If no QFileDialog is up yet,
    // the function queues itself again until one appears.
    QTimer::singleShot(0, [act] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            whenShown(act);
            return;
        }
        act(dialog);
    });
}

} // namespace

class QtFileChooserTest : public QObject {
    Q_OBJECT

private slots:
    // The file name contains a space, and the file must exist because the dialog accepts only
    // existing files.
    void choosingAFileReturnsItsPath() {
        QTemporaryDir dir;
        const QString program = dir.filePath(QStringLiteral("my server"));
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QString title, prompt, message;
        // A value-initialised FileMode is AnyFile, so the mode check fails if the callback never
        // ran.
        QFileDialog::FileMode mode{};
        whenShown([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            prompt = dialog->labelText(QFileDialog::Accept);
            // The message is looked up as a QLabel named openPanelMessage; if it is absent,
            // message stays empty and the comparison fails.
            if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("openPanelMessage")))
                message = label->text();
            mode = dialog->fileMode();
            dialog->setDirectory(dir.path());
            dialog->selectFile(program);
            // accept is called through the meta-object, as a queued user action would reach the
            // dialog.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        // runModal blocks in the dialog's loop until the callback accepts or rejects.
        const std::optional<QString> chosen = QtFileChooser().runModal(panelOptions());
        QCOMPARE(chosen, program);
        QCOMPARE(title, panelOptions().title);
        QCOMPARE(prompt, panelOptions().prompt);
        QCOMPARE(message, panelOptions().message);
        QCOMPARE(mode, QFileDialog::ExistingFile);
    }

    void cancellingReturnsNothing() {
        whenShown([](QFileDialog* dialog) { dialog->reject(); });
        // A rejected dialog yields no path rather than an empty string.
        QCOMPARE(QtFileChooser().runModal(panelOptions()), std::nullopt);
    }
};

// A full QApplication is required here, unlike the GUI-less tests, because real widgets are
// created.
QTEST_MAIN(QtFileChooserTest)
#include "tst_QtFileChooser.moc"
