#pragma once

#include <QString>
#include <stdexcept>

// A failed file or serialisation step, with the sentence the user may be shown.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const QString& localizedDescription)
        : std::runtime_error(localizedDescription.toStdString()), m_description(localizedDescription) {}
    QString localizedDescription() const { return m_description; }

private:
    QString m_description;
};
