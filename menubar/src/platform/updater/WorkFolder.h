#pragma once

#include <QString>

// A new private folder, "<template with XXXXXX>", removed with everything in it when this object
// goes unless kept; the removal copes with read-only folders, links and deep trees (TreeRemoval).
class WorkFolder {
public:
    explicit WorkFolder(const QString& nameTemplate);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    QString errorString() const { return m_error; }
    QString path() const { return m_path; }
    // Leaves the folder where it is when this object goes.
    void keep() { m_keep = true; }

private:
    QString m_path;
    QString m_error;
    bool m_keep = false;
};
