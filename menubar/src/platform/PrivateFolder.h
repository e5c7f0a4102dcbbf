#pragma once

#include <QString>
#include <optional>

// A folder that only this user can enter (a real folder, the user's own, mode 0700): `base` itself
// when it is one, else the folder `name` inside it, made when missing. Nothing, with the reason in
// `error`, when that folder cannot be made or is not such a folder (another user may have put it
// there first, or a link to somewhere else).
std::optional<QString> privateFolder(const QString& base, const QString& name, QString* error = nullptr);
