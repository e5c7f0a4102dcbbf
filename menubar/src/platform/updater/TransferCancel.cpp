/*
 * Cancelling is one-way: only the first call sets the flag and emits cancelled().
 */
#include "platform/updater/TransferCancel.h"

void TransferCancel::cancel() {
    if (m_cancelled)
        return;
    m_cancelled = true;
    emit cancelled();
}
