#pragma once

#include <QString>
#include <optional>

struct OpenPanelOptions {
    QString title;
    QString message;
    QString prompt;
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
};

// A modal open panel; the chosen path, or nothing when cancelled.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    virtual std::optional<QString> runModal(const OpenPanelOptions& options) = 0;
};
