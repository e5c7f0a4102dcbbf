#pragma once

#include <QString>
#include <QStringList>

// What an install leaves beside the app folder while it runs, and clears when it ends: a hidden work
// folder ".<app>-update-XXXXXX" (the unpacked update, then the replaced version), the downloaded
// archive ".<app>-update-XXXXXX.tar.gz", and "<app>.previous" for the moment between the two
// renames of a swap where the system cannot exchange two folders at once. A companion that was
// killed in the middle leaves them for good; they are cleared at the next start and after every
// install attempt.
namespace UpdateLeftovers {

// Whether `name`, beside the app folder named `appName`, is one of the names an install gives.
bool isLeftoverName(const QString& appName, const QString& name);

struct Outcome {
    bool restored = false; // the app folder came back from "<app>.previous"
    QStringList removed;   // names removed beside the app folder
    QStringList failures;  // "name: reason" for what stayed
};

// When the app folder is missing and "<app>.previous" is there, renames it back first. Then removes
// every leftover beside the app folder that is this user's own: work folders and archives, and
// "<app>.previous" beside an app folder. A link with such a name is left alone, and nothing is
// followed inside what is removed. Blocking: run it off the main thread.
Outcome clear(const QString& bundlePath);

// The app folder a program at `runningBundlePath` belongs to: itself, or for a copy that runs from
// "<app>.previous" (the app folder vanished mid-swap), "<app>" once that has been renamed back.
// Blocking, but only a rename: fit for the start of the program.
QString restoreAppFolder(const QString& runningBundlePath);

} // namespace UpdateLeftovers
