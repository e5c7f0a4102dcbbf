#pragma once

#include <QCoroTask>

class QNetworkReply;

// Waits until a network reply has finished or has been destroyed unfinished, which is what
// becomes of every reply of a network access manager that goes away: QCoro's own wait never ends
// then, and the frame waiting on it would stay suspended for good. True when the reply finished;
// false when it is gone and must not be touched (nor deleted) again.
QCoro::Task<bool> replyFinished(QNetworkReply* reply);
