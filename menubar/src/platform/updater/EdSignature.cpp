/*
 * Verifies Ed25519 signatures with OpenSSL's one-shot digest-verify calls. The key and the
 * signature arrive as base64; each is decoded strictly and its byte count checked before any key
 * object is built. verifyFile checks both strings first, then maps the file into memory and passes
 * it to verify, which decodes them again.
 */
#include "platform/updater/EdSignature.h"

#include <QFile>
#include <memory>
#include <openssl/evp.h>
#include <optional>

namespace {

// Surrounding white space is trimmed, and any character that is not valid base64 fails the decode.
// A wrong length also fails: a key that decodes to 31 bytes gives nothing, which the callers
// report as NoPublicKey.
std::optional<QByteArray> decode(const QString& base64, qsizetype expectedSize) {
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expectedSize)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

EdSignature::Result EdSignature::verify(const QString& publicKeyBase64, const QString& signatureBase64,
                                        QByteArrayView data) {
    const auto key = decode(publicKeyBase64, 32);
    if (!key)
        return Result::NoPublicKey;
    const auto signature = decode(signatureBase64, 64);
    if (!signature)
        return Result::NoSignature;

    // Even a key of the right length can be refused when it is built; that refusal is also
    // reported as NoPublicKey.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key->data()),
                                    static_cast<size_t>(key->size())),
        &EVP_PKEY_free);
    if (!pkey)
        return Result::NoPublicKey;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest and engine arguments are null.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return Result::Invalid;
    // An empty view may have a null pointer, which OpenSSL rejects.
    static const unsigned char empty = 0;
    const auto* bytes = data.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
    const int verdict =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                         static_cast<size_t>(signature->size()), bytes, static_cast<size_t>(data.size()));
    // OpenSSL returns 1 only when the signature matches; a mismatch (0) and an internal error
    // (negative) both come back as Invalid.
    return verdict == 1 ? Result::Valid : Result::Invalid;
}

EdSignature::Result EdSignature::verifyFile(const QString& publicKeyBase64, const QString& signatureBase64,
                                            const QString& filePath) {
    // Key and signature first: a missing one is the clearer refusal, whatever the file.
    if (!decode(publicKeyBase64, 32))
        return Result::NoPublicKey;
    if (!decode(signatureBase64, 64))
        return Result::NoSignature;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return Result::UnreadableArchive;
    // An empty file is not mapped; it goes straight to verify as an empty view.
    if (file.size() == 0)
        return verify(publicKeyBase64, signatureBase64, {});
    // Ed25519 cannot stream, so the whole archive is handed over at once, mapped rather than copied.
    uchar* mapped = file.map(0, file.size());
    if (!mapped)
        return Result::UnreadableArchive;
    const Result result = verify(publicKeyBase64, signatureBase64,
                                 QByteArrayView(reinterpret_cast<const char*>(mapped), file.size()));
    // The view points into the mapping, so the mapping is released only after verification has
    // finished.
    file.unmap(mapped);
    return result;
}
