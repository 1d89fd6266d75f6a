/*
 * Reads and writes minisign's public key, unencrypted secret key and detached signature files with
 * libsodium's Ed25519 and BLAKE2b. signDetached signs the BLAKE2b-512 digest of the message, then
 * signs that signature followed by the trusted comment. verifyDetached checks the file's four
 * lines, base64 and lengths, finds the signer by key id, and verifies the same two signatures in
 * that order. Key generation, secret-key reading, signing and verifying call sodiumReady first.
 */
#include "Minisign.h"

#include <sodium.h>

#include <QStringList>

#include <cstring>

namespace qv::jobpackage {

namespace {

const QByteArray kUntrusted = QByteArrayLiteral("untrusted comment: ");
const QByteArray kTrusted = QByteArrayLiteral("trusted comment: ");

// Sizes of the decoded bytes: 42 for a public key ("Ed", id, key), 158 for a secret key and 74 for
// a signature ("ED", id, signature).
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
// The longest comment line read (minisign's own limit is about this).
constexpr int kLongestLine = 1024;

// sodium_init returns 1 when libsodium has already started and -1 only on failure, so this may be
// called before every use.
bool sodiumReady() {
    return sodium_init() >= 0;
}

const uint8_t* bytes(const QByteArray& data) {
    return reinterpret_cast<const uint8_t*>(data.constData());
}

// The lines of a small text file, without their ends; empty lines at the end dropped.
QList<QByteArray> linesOf(const QByteArray& text) {
    // For "a\r\nb\n\n" the split gives "a\r", "b", "", ""; the '\r' is chopped and the two
    // trailing empties dropped, leaving "a" and "b". Empty text gives an empty list.
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Strict base64: anything that is not base64 is refused rather than skipped.
bool decodeBase64(const QByteArray& text, QByteArray& out) {
    // AbortOnBase64DecodingErrors makes any character outside the alphabet fail the whole decode;
    // callers trim the line first so spaces at its ends do not.
    const QByteArray::FromBase64Result result =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    out = result.decoded;
    return true;
}

// Carriage returns and newlines become spaces so a comment can never add lines to the file, whose
// line count verifyDetached requires to be four.
QByteArray oneLine(const QString& text) {
    QByteArray line = text.toUtf8();
    line.replace('\r', ' ');
    line.replace('\n', ' ');
    return line;
}

// The check minisign keeps in a secret key file: BLAKE2b-256 of the algorithm, key id and key.
std::array<uint8_t, 32> secretKeyCheck(const SecretKey& key) {
    // Unkeyed BLAKE2b with a 32-byte output over "Ed", the 8-byte id and all 64 secret key bytes,
    // in that order.
    std::array<uint8_t, 32> check{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, check.size());
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>("Ed"), 2);
    crypto_generichash_update(&state, key.id.data(), key.id.size());
    crypto_generichash_update(&state, key.key.data(), key.key.size());
    crypto_generichash_final(&state, check.data(), check.size());
    return check;
}

// Unkeyed BLAKE2b-512 of the whole message; this 64-byte digest, not the message, is what the
// Ed25519 signature covers.
std::array<uint8_t, 64> prehash(const QByteArray& message) {
    std::array<uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes(message), size_t(message.size()), nullptr, 0);
    return digest;
}

}  // namespace

// id[7] ends in the top byte and id[0] in the lowest, then 16 zero-padded hex digits are
// upper-cased: the id {1,2,3,4,5,6,7,8} gives "0807060504030201".
QString keyIdText(const KeyId& id) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | id[size_t(i)];
    return QStringLiteral("%1").arg(qulonglong(value), 16, 16, QLatin1Char('0')).toUpper();
}

QString PublicKey::idText() const {
    return keyIdText(id);
}

// Only the 64 key bytes are zeroed; the id stays.
SecretKey::~SecretKey() {
    sodium_memzero(key.data(), key.size());
}

// No libsodium call is needed: the id and the public half are copied out of the secret key.
PublicKey SecretKey::publicKey() const {
    PublicKey pub;
    pub.id = id;
    // libsodium's secret key ends with the public key.
    std::memcpy(pub.key.data(), key.data() + 32, 32);
    return pub;
}

bool generateKeyPair(PublicKey& publicKey, SecretKey& secretKey) {
    if (!sodiumReady())
        return false;
    // The 8-byte id is random and independent of the key pair made next.
    randombytes_buf(secretKey.id.data(), secretKey.id.size());
    crypto_sign_keypair(publicKey.key.data(), secretKey.key.data());
    publicKey.id = secretKey.id;
    return true;
}

bool keyPairFromSeed(const std::array<uint8_t, 32>& seed, const KeyId& id, PublicKey& publicKey, SecretKey& secretKey) {
    if (!sodiumReady())
        return false;
    // The same seed always gives the same key pair; the id is taken as given, not derived from the
    // key.
    crypto_sign_seed_keypair(publicKey.key.data(), secretKey.key.data(), seed.data());
    publicKey.id = id;
    secretKey.id = id;
    return true;
}

QByteArray publicKeyFile(const PublicKey& key) {
    QByteArray raw("Ed");
    raw.append(reinterpret_cast<const char*>(key.id.data()), int(key.id.size()));
    raw.append(reinterpret_cast<const char*>(key.key.data()), int(key.key.size()));
    return kUntrusted + "minisign public key " + key.idText().toLatin1() + '\n' + raw.toBase64() + '\n';
}

QByteArray secretKeyFile(const SecretKey& key) {
    QByteArray raw;
    raw.reserve(int(kSecretKeyBytes));
    raw.append("Ed", 2);
    raw.append("\0\0", 2);  // no key derivation: not encrypted
    raw.append("B2", 2);
    raw.append(QByteArray(32 + 8 + 8, '\0'));  // salt, opslimit, memlimit: unused without a password
    raw.append(reinterpret_cast<const char*>(key.id.data()), int(key.id.size()));
    raw.append(reinterpret_cast<const char*>(key.key.data()), int(key.key.size()));
    const std::array<uint8_t, 32> check = secretKeyCheck(key);
    raw.append(reinterpret_cast<const char*>(check.data()), int(check.size()));
    QByteArray text = kUntrusted + "minisign secret key (not encrypted)\n" + raw.toBase64() + '\n';
    // The raw bytes are zeroed before returning, leaving only their base64 in the text.
    sodium_memzero(raw.data(), size_t(raw.size()));
    return text;
}

bool readPublicKey(const QByteArray& text, PublicKey& key, QString& error) {
    const QList<QByteArray> lines = linesOf(text);
    QByteArray raw;
    // A bare base64 line (as `minisign -P` takes it) is read too.
    const QByteArray encoded = lines.size() == 2 && lines.at(0).startsWith(kUntrusted) ? lines.at(1)
                               : lines.size() == 1                                       ? lines.at(0)
                                                                                        : QByteArray();
    // Two lines whose first starts with the untrusted-comment prefix, or one bare line, are
    // accepted; any other count leaves encoded empty and is refused here, as is a decode to
    // anything but 42 bytes.
    if (encoded.isEmpty() || !decodeBase64(encoded.trimmed(), raw) || size_t(raw.size()) != kPublicKeyBytes) {
        error = QStringLiteral("not a minisign public key (an \"untrusted comment:\" line and one line of base64)");
        return false;
    }
    if (!raw.startsWith("Ed")) {
        error = QStringLiteral("not an Ed25519 public key");
        return false;
    }
    // The id sits at bytes 2 to 9 and the key at 10 to 41.
    std::memcpy(key.id.data(), raw.constData() + 2, 8);
    std::memcpy(key.key.data(), raw.constData() + 10, 32);
    return true;
}

bool readSecretKey(const QByteArray& text, SecretKey& key, QString& error) {
    // libsodium is started first because both the stored check and the seed test below use it.
    if (!sodiumReady()) {
        error = QStringLiteral("the signature library cannot start");
        return false;
    }
    const QList<QByteArray> lines = linesOf(text);
    QByteArray raw;
    const bool read = lines.size() == 2 && lines.at(0).startsWith(kUntrusted) &&
                      decodeBase64(lines.at(1).trimmed(), raw) && size_t(raw.size()) == kSecretKeyBytes;
    // Every return passes through wiped, so the decoded secret bytes are zeroed on success and on
    // each refusal alike.
    const auto wiped = [&raw](bool result) {
        sodium_memzero(raw.data(), size_t(raw.size()));
        return result;
    };
    if (!read) {
        error = QStringLiteral("not a minisign secret key (an \"untrusted comment:\" line and one line of base64)");
        return wiped(false);
    }
    // Bytes 0-1 name the signature algorithm and 4-5 the check algorithm; bytes 2-3, tested next,
    // name the key derivation, where two zero bytes mean no password.
    if (raw.mid(0, 2) != "Ed" || raw.mid(4, 2) != "B2") {
        error = QStringLiteral("not an Ed25519 secret key with a BLAKE2b check");
        return wiped(false);
    }
    if (raw.mid(2, 2) != QByteArray("\0\0", 2)) {
        error = QStringLiteral("the secret key is encrypted with a password; qv310 reads only keys without one "
                               "(qv310 keygen, or minisign -G -W)");
        return wiped(false);
    }
    // 54 skips the three 2-byte algorithm names, the 32-byte salt and the two 8-byte limits: the
    // id is then bytes 54-61, the key 62-125 and the stored check 126-157.
    const int at = 2 + 2 + 2 + 32 + 8 + 8;
    std::memcpy(key.id.data(), raw.constData() + at, 8);
    std::memcpy(key.key.data(), raw.constData() + at + 8, 64);
    // The check: minisign -G -W leaves it zero, qv310 keygen writes it; one that is there must match.
    const std::array<uint8_t, 32> check = secretKeyCheck(key);
    const std::array<uint8_t, 32> zero{};
    const char* stored = raw.constData() + at + 8 + 64;
    // An all-zero stored check counts as absent and skips the comparison; sodium_memcmp takes the
    // same time wherever bytes differ.
    const bool noCheck = sodium_memcmp(zero.data(), stored, zero.size()) == 0;
    if (!noCheck && sodium_memcmp(check.data(), stored, check.size()) != 0) {
        error = QStringLiteral("the secret key's check does not match: the file is damaged");
        return wiped(false);
    }
    // Whatever the check, the key's seed must give the public key it holds.
    std::array<uint8_t, 32> derived{};
    std::array<uint8_t, 64> again{};
    // The key's first 32 bytes are its seed; the public key derived from them must equal its last
    // 32, which catches damage even when the check was left zero.
    crypto_sign_seed_keypair(derived.data(), again.data(), key.key.data());
    sodium_memzero(again.data(), again.size());
    if (sodium_memcmp(derived.data(), key.key.data() + 32, derived.size()) != 0) {
        error = QStringLiteral("the secret key does not hold its own public key: the file is damaged");
        return wiped(false);
    }
    return wiped(true);
}

QByteArray signDetached(const SecretKey& key, const QByteArray& message, const QString& trustedComment,
                        const QString& untrustedComment) {
    // An empty result is the only sign given that libsodium could not start.
    if (!sodiumReady())
        return QByteArray();
    const std::array<uint8_t, 64> digest = prehash(message);
    std::array<uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
    const QByteArray trusted = oneLine(trustedComment);
    // The global signature covers the 64 signature bytes followed by the trusted comment exactly
    // as written after oneLine, so changing the comment breaks it.
    QByteArray global = QByteArray(reinterpret_cast<const char*>(signature.data()), int(signature.size())) + trusted;
    std::array<uint8_t, 64> globalSignature{};
    crypto_sign_detached(globalSignature.data(), nullptr, bytes(global), size_t(global.size()), key.key.data());

    QByteArray raw("ED");
    raw.append(reinterpret_cast<const char*>(key.id.data()), int(key.id.size()));
    raw.append(reinterpret_cast<const char*>(signature.data()), int(signature.size()));
    // The raw line holds "ED", the id and the signature, 74 bytes, matching kSignatureBytes on the
    // reading side.
    return kUntrusted + oneLine(untrustedComment) + '\n' + raw.toBase64() + '\n' + kTrusted + trusted + '\n' +
           QByteArray(reinterpret_cast<const char*>(globalSignature.data()), int(globalSignature.size())).toBase64() +
           '\n';
}

SignatureCheck verifyDetached(const QByteArray& signatureFile, const QByteArray& message,
                              const QVector<PublicKey>& keys) {
    SignatureCheck check;
    // Sets the verdict and message and returns a copy of check, so each malformed case ends in one
    // statement.
    const auto malformed = [&check](const QString& why) {
        check.verdict = SignatureVerdict::Malformed;
        check.error = why;
        return check;
    };
    if (!sodiumReady())
        return malformed(QStringLiteral("the signature library cannot start"));
    const QList<QByteArray> lines = linesOf(signatureFile);
    // linesOf has already dropped trailing empty lines, so a file ending in a blank line still
    // counts four.
    if (lines.size() != 4 || !lines.at(0).startsWith(kUntrusted) || !lines.at(2).startsWith(kTrusted))
        return malformed(QStringLiteral("not a minisign signature (four lines: untrusted comment, signature, "
                                        "trusted comment, global signature)"));
    for (const QByteArray& line : lines) {
        if (line.size() > kLongestLine)
            return malformed(QStringLiteral("a line of the signature is too long"));
    }
    QByteArray raw;
    QByteArray global;
    if (!decodeBase64(lines.at(1).trimmed(), raw) || size_t(raw.size()) != kSignatureBytes ||
        !decodeBase64(lines.at(3).trimmed(), global) || global.size() != 64)
        return malformed(QStringLiteral("the signature's base64 lines are damaged"));
    if (!raw.startsWith("ED"))
        return malformed(QStringLiteral("not a prehashed Ed25519 signature (\"ED\")"));
    // The signer is copied before the key search so UnknownSigner and Bad can report it; the
    // trusted comment is filled here too, before anything is verified.
    std::memcpy(check.signer.data(), raw.constData() + 2, 8);
    check.trustedComment = QString::fromUtf8(lines.at(2).mid(kTrusted.size()));

    const PublicKey* signer = nullptr;
    // The first given key with a matching id is used; later keys with the same id are never tried.
    for (const PublicKey& key : keys) {
        if (key.id == check.signer) {
            signer = &key;
            break;
        }
    }
    if (!signer) {
        check.verdict = SignatureVerdict::UnknownSigner;
        check.error = QStringLiteral("signed by key %1, which is not trusted here").arg(keyIdText(check.signer));
        return check;
    }
    const QByteArray signature = raw.mid(10, 64);
    const std::array<uint8_t, 64> digest = prehash(message);
    if (crypto_sign_verify_detached(bytes(signature), digest.data(), digest.size(), signer->key.data()) != 0) {
        check.verdict = SignatureVerdict::Bad;
        check.error = QStringLiteral("the signature does not match (key %1)").arg(keyIdText(check.signer));
        return check;
    }
    // The raw bytes after the prefix are used, not the decoded QString, so they match the bytes
    // signDetached signed.
    const QByteArray signedComment = signature + lines.at(2).mid(kTrusted.size());
    if (crypto_sign_verify_detached(bytes(global), bytes(signedComment), size_t(signedComment.size()),
                                    signer->key.data()) != 0) {
        check.verdict = SignatureVerdict::Bad;
        check.error = QStringLiteral("the trusted comment does not match its signature (key %1)")
                          .arg(keyIdText(check.signer));
        return check;
    }
    check.verdict = SignatureVerdict::Good;
    return check;
}

}  // namespace qv::jobpackage
