/*
 * Creates a uniquely named temporary folder whose tree the destructor removes unless kept; on
 * failure the path stays empty and the error is kept.
 */
#include "platform/updater/WorkFolder.h"

#include "platform/updater/TreeRemoval.h"

#include <QTemporaryDir>

WorkFolder::WorkFolder(const QString& nameTemplate) {
    QTemporaryDir folder(nameTemplate);
    if (!folder.isValid()) {
        m_error = folder.errorString();
        return;
    }
    // The removal is left to the destructor and keep().
    folder.setAutoRemove(false);
    m_path = folder.path();
}

WorkFolder::~WorkFolder() {
    if (!m_path.isEmpty() && !m_keep)
        TreeRemoval::remove(m_path);
}
