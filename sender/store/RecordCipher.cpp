/*
 * Turns text into a base64 string that opens only under the same key, and back again. The
 * constructor hashes the caller's key, of whatever length, into the 32-byte key that both
 * directions use and the destructor wipes. decrypt checks the form and the length before it
 * authenticates, and returns the whole text or nothing.
 */
#include "store/RecordCipher.h"

#include <sodium.h>
#include <stdexcept>

// The header sizes m_key as a plain 32 without including libsodium; this keeps the two equal.
static_assert(crypto_secretbox_KEYBYTES == 32);

namespace {

// Ties the derived key to this use, so the same record key elsewhere gives another key.
constexpr unsigned char kPersonal[crypto_generichash_blake2b_PERSONALBYTES] = {
    'Q', 'u', 'i', 'l', 'l', 'b', 'o', 'x', '.', 'D', 'a', 'y', 'R', 'e', 'c', '1'};

} // namespace

RecordCipher::RecordCipher(const QByteArray& recordKey)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    // There is no salt, so the same record key gives the same m_key in every run. Changing
    // kPersonal would make records stored earlier unreadable.
    crypto_generichash_blake2b_salt_personal(
        m_key.data(), m_key.size(), reinterpret_cast<const unsigned char*>(recordKey.constData()),
        static_cast<unsigned long long>(recordKey.size()), nullptr, 0, nullptr, kPersonal);
}

RecordCipher::~RecordCipher()
{
    sodium_memzero(m_key.data(), m_key.size());
}

QString RecordCipher::encrypt(const QString& record) const
{
    const QByteArray plain = record.toUtf8();
    // The overhead is 24 bytes of nonce and 16 of tag: 10 bytes of text make a box of 50, or 68
    // base64 characters.
    QByteArray box(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) +
                       plain.size(),
                   Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce, m_key.data());
    return QString::fromLatin1(box.toBase64());
}

std::optional<QString> RecordCipher::decrypt(const QString& stored) const
{
    // Anything outside base64's alphabet (a stored "[none]", Cyrillic text) is refused here.
    for (const QChar c : stored) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(stored.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray& box = *decoded;
    constexpr qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Exactly 40 bytes is an empty text; fewer would make the size of plain negative.
    if (box.size() < overhead)
        return std::nullopt;

    const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
    QByteArray plain(box.size() - overhead, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
            static_cast<unsigned long long>(box.size()) - crypto_secretbox_NONCEBYTES, nonce,
            m_key.data()) != 0)
        return std::nullopt;
    return QString::fromUtf8(plain);
}
