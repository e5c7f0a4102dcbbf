#pragma once

#include "app/StatusArea.h"

// A status area that a test makes appear and go.
class StatusAreaStandIn final : public StatusArea {
public:
    explicit StatusAreaStandIn(bool available) : m_available(available) {}
    bool isAvailable() const override { return m_available; }
    void setAvailable(bool available) {
        m_available = available;
        emit availabilityChanged(available);
    }

private:
    bool m_available;
};
