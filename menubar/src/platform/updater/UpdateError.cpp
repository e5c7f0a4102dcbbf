/*
 * Turns an UpdateError into the one sentence the user reads. The kind picks the text, and the
 * shortened detail goes in parentheses wherever the text has a %1. Kinds that end a check or an
 * install without changing the app add the note that the installed version is unchanged.
 */
#include "platform/updater/UpdateError.h"

#include "platform/updater/FeedText.h"

namespace {
// Appended to the refusals and failures met before or instead of the swap; the feed kinds and
// NewVersionDidNotStart go without it.
const QString unchanged = QStringLiteral(" The installed version is unchanged.");
}

QString UpdateError::sentence() const {
    // The detail can carry a feed's or a server's text (an address, an error): a sane length of it.
    const QString shownDetail = FeedText::shown(detail, FeedText::detailLength);
    // With an empty detail, "could not be downloaded%1." reads "could not be downloaded."; with
    // the detail "timeout", it reads "could not be downloaded (timeout).".
    const QString because = detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(shownDetail);
    switch (kind) {
    case Kind::FeedUnavailable:
        return QStringLiteral(
                   "The update information could not be downloaded%1. Check your connection and try "
                   "again later.")
            .arg(because);
    case Kind::InsecureAddress:
        return QStringLiteral("The update was not fetched because its address does not use HTTPS%1.")
            .arg(because);
    case Kind::FeedUnreadable:
        // No detail is shown for this kind, even when one is set.
        return QStringLiteral("The update information could not be read.");
    case Kind::NoPublicKey:
        return QStringLiteral(
                   "This copy of Astrelo has no key to verify updates with, so the update was refused.") +
               unchanged;
    case Kind::NoSignature:
        return QStringLiteral("The update is not signed, so it was refused.") + unchanged;
    case Kind::BadSignature:
        return QStringLiteral("The update's signature is not valid, so it was refused.") + unchanged;
    case Kind::NotNewer:
        return QStringLiteral("The update is not newer than the installed version, so it was refused.") +
               unchanged;
    case Kind::DownloadFailed:
        return QStringLiteral("The update could not be downloaded%1.").arg(because) + unchanged;
    case Kind::SizeMismatch:
        return QStringLiteral("The downloaded update does not have the announced size, so it was refused.") +
               unchanged;
    case Kind::TooLarge:
        return QStringLiteral("The update is larger than Astrelo accepts%1, so it was refused.")
                   .arg(because) +
               unchanged;
    case Kind::UnpackFailed:
        return QStringLiteral("The update could not be unpacked%1.").arg(because) + unchanged;
    case Kind::NoProgram:
        return QStringLiteral("The update has no program that can be started%1, so it was refused.")
                   .arg(because) +
               unchanged;
    case Kind::InstallFailed:
        return QStringLiteral("The update could not be installed%1.").arg(because) + unchanged;
    case Kind::Cancelled:
        // A detail set on a cancel is not shown either.
        return QStringLiteral("The update was cancelled.") + unchanged;
    case Kind::NewVersionDidNotStart:
        // An empty detail means the put-back worked. A set detail is shown as the reason the
        // put-back failed.
        if (detail.isEmpty())
            return QStringLiteral(
                "The new version could not be started, so the previous version was put back and keeps "
                "running.");
        return QStringLiteral("The new version could not be started, and the previous version could not be "
                              "put back%1.")
            .arg(because);
    }
    // Reached only for a value outside the listed kinds, which gets an empty sentence.
    return {};
}
