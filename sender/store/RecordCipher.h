#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <optional>

// Enciphers the day record so the store never holds it in the clear: XSalsa20-Poly1305
// (libsodium secretbox) under a key derived from the built-in record key, a fresh nonce each
// time, stored as base64 of nonce || ciphertext.
class RecordCipher {
public:
    explicit RecordCipher(const QByteArray& recordKey);
    ~RecordCipher();
    RecordCipher(const RecordCipher&) = default;
    RecordCipher& operator=(const RecordCipher&) = default;

    QString encrypt(const QString& record) const;
    // nullopt for anything that is not base64 or fails to authenticate under this key.
    std::optional<QString> decrypt(const QString& stored) const;

private:
    std::array<unsigned char, 32> m_key{};
};
