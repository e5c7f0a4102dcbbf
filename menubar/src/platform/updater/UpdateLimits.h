#pragma once

#include <QLocale>
#include <QString>
#include <QtGlobal>

// The most an update may take. Beyond any of them it is refused before the app folder is touched.
struct UpdateLimits {
    qint64 maxUnpackedBytes = qint64(1) << 30;   // the unpacked files together
    qint64 maxEntries = 100000;                  // files, folders and links in the archive
    qint64 maxDownloadBytes = qint64(512) << 20; // a download whose size the feed does not give
    qint64 maxFeedBytes = qint64(8) << 20;       // the feed, and release notes fetched from a link

    // The largest archive that can unpack within the limits: an entry's header and padding take
    // at most 1 KiB, and compression adds a few bytes a block to data it cannot shrink.
    qint64 maxArchiveBytes() const {
        return maxUnpackedBytes + maxUnpackedBytes / 1000 + maxEntries * 1024 + 64 * 1024;
    }
};

// A size as the update's messages give it: "512 MiB".
inline QString sizeText(qint64 bytes) {
    return QLocale::c().formattedDataSize(bytes, 0, QLocale::DataSizeIecFormat);
}
