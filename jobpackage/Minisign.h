#pragma once

// Ed25519 keys and signatures in minisign's file formats, so that a key made with `minisign -G -W`
// signs packages this tool accepts and `minisign -Vm` checks what this tool signed:
//   public key:  "untrusted comment: ..." then base64 of "Ed" | key id (8) | public key (32)
//   secret key:  "untrusted comment: ..." then base64 of "Ed" | kdf "\0\0" | "B2" | salt (32) |
//                opslimit (8) | memlimit (8) | key id (8) | secret key (64) | BLAKE2b-256 check (32)
//   signature:   "untrusted comment: ..." | base64 of "ED" | key id (8) | Ed25519 of the message's
//                BLAKE2b-512 (64) | "trusted comment: ..." | base64 of the global signature (64)
//                over the signature and the trusted comment's text.

#include <QByteArray>
#include <QString>
#include <QVector>

#include <array>
#include <cstdint>

namespace qv::jobpackage {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
    // The key id as minisign prints it: 16 upper-case hex digits of the id read little-endian.
    QString idText() const;
};

// Wiped when it goes.
struct SecretKey {
    KeyId id{};
    std::array<uint8_t, 64> key{};  // libsodium's Ed25519 secret key (seed and public key)
    SecretKey() = default;
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();
    PublicKey publicKey() const;
};

QString keyIdText(const KeyId& id);

// A new key pair with a random key id. False only when libsodium cannot start.
bool generateKeyPair(PublicKey& publicKey, SecretKey& secretKey);

// The key pair of a seed, with the key id given: for tests and fuzzing, where the same key is
// wanted on every run.
bool keyPairFromSeed(const std::array<uint8_t, 32>& seed, const KeyId& id, PublicKey& publicKey, SecretKey& secretKey);

// The files' texts.
QByteArray publicKeyFile(const PublicKey& key);
// Unencrypted, as `minisign -G -W` writes it.
QByteArray secretKeyFile(const SecretKey& key);

// Read a key file's text; the error says what is wrong with it (not which file: the caller knows).
bool readPublicKey(const QByteArray& text, PublicKey& key, QString& error);
// Only unencrypted secret keys: an encrypted one is refused with a message saying so.
bool readSecretKey(const QByteArray& text, SecretKey& key, QString& error);

// A detached signature of message in the prehashed form. The comments are single lines.
QByteArray signDetached(const SecretKey& key, const QByteArray& message, const QString& trustedComment,
                        const QString& untrustedComment = QStringLiteral("signature from qv310 secret key"));

enum class SignatureVerdict {
    Good,
    Malformed,      // not a signature file this tool reads
    UnknownSigner,  // signed by a key that is not among those given
    Bad,            // the signature or the trusted comment does not match
};

struct SignatureCheck {
    SignatureVerdict verdict = SignatureVerdict::Malformed;
    QString error;  // for everything but Good
    KeyId signer{};  // set for Good, UnknownSigner and Bad
    QString trustedComment;
};

// Checks a detached signature of message against the keys given.
SignatureCheck verifyDetached(const QByteArray& signatureFile, const QByteArray& message,
                              const QVector<PublicKey>& keys);

}  // namespace qv::jobpackage
