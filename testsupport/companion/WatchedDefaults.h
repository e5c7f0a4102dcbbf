#pragma once

#include "platform/UserDefaults.h"
#include "service/LaunchFacts.h"

#include <QVariantMap>

// In-memory defaults that count the writes of the recorded companion build, the last step of the
// start-up reconciliation: a test waits on them for the reconciliation to have ended.
class WatchedDefaults final : public UserDefaults {
public:
    QVariant value(const QString& key) const override { return m_values.value(key); }
    void setValue(const QString& key, const QVariant& value) override {
        buildWrites += key == LaunchFacts::serviceBuildKey;
        m_values.insert(key, value);
    }
    void remove(const QString& key) override { m_values.remove(key); }
    int buildWrites = 0;

private:
    QVariantMap m_values;
};
