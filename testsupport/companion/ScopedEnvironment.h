#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <optional>
#include <utility>

// Changes environment variables for as long as it lives; when it goes, each variable it changed
// is as it was before its first change again: set to the old value, or unset.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }

    void set(const char* name, const QByteArray& value) {
        save(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        save(name);
        qunsetenv(name);
    }

private:
    void save(const char* name) {
        for (const auto& saved : std::as_const(m_saved))
            if (saved.first == name)
                return;
        m_saved.append({QByteArray(name), qEnvironmentVariableIsSet(name)
                                              ? std::optional<QByteArray>(qgetenv(name))
                                              : std::nullopt});
    }

    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};
