#pragma once

#include <QObject>

// The user's "Cancel" for a transfer in progress: set once, seen by the transfer at once.
class TransferCancel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void cancel();
    bool isCancelled() const { return m_cancelled; }

signals:
    void cancelled();

private:
    bool m_cancelled = false;
};
