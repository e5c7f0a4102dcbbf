// Placeholder definitions until the login-item layer lands.
#include "platform/LoginItem.h"
AutostartLoginItem::AutostartLoginItem(QString p) : m_executablePath(std::move(p)) {}
QString AutostartLoginItem::entryPath() { return {}; }
bool AutostartLoginItem::registerApp() { return false; }
QCoro::Task<bool> AutostartLoginItem::unregisterApp() { co_return false; }
