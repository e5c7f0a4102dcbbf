#pragma once

#include <QByteArray>
#include <QString>

namespace EdSignature {

enum class Result {
    Valid,
    NoPublicKey,      // the app carries no usable key
    NoSignature,      // the release carries no usable signature
    Invalid,          // the signature does not match the archive under the app's key
    UnreadableArchive // the archive could not be read
};

// Checks an Ed25519 signature (base64 of 64 bytes) over the whole file under a public key
// (base64 of 32 bytes). Reads the file once; safe to call off the main thread.
Result verifyFile(const QString& publicKeyBase64, const QString& signatureBase64, const QString& filePath);

// The same over bytes in memory.
Result verify(const QString& publicKeyBase64, const QString& signatureBase64, QByteArrayView data);

} // namespace EdSignature
