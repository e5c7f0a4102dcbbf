#pragma once

#include <QObject>

// Change events of one file, watched through a descriptor opened on it (the file keeps being
// watched across renames, as a descriptor would). Events: write, delete, rename.
class FileObjectWatcher : public QObject {
    Q_OBJECT
public:
    enum Event { Write = 0x1, Delete = 0x2, Rename = 0x4 };
    using QObject::QObject;
};
