#pragma once

#include <QString>

// Why a check or an install did not go through; each kind has the sentence the user is shown.
struct UpdateError {
    enum class Kind {
        FeedUnavailable,
        InsecureAddress,
        FeedUnreadable,
        NoPublicKey,
        NoSignature,
        BadSignature,
        NotNewer,
        DownloadFailed,
        SizeMismatch,
        TooLarge,
        UnpackFailed,
        NoProgram,
        InstallFailed,
        NewVersionDidNotStart,
        Cancelled, // by the user, who is shown nothing more
    };
    Kind kind;
    QString detail; // what went wrong underneath, when there is more to say; shown shortened

    QString sentence() const;
};
