#pragma once

#include "platform/FileChooser.h"

// The open panel as a Qt file dialog, run modally on the main thread.
class QtFileChooser final : public FileChooser {
public:
    QtFileChooser() = default;
    std::optional<QString> runModal(const OpenPanelOptions& options) override;
};
