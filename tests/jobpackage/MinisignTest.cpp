// Keys and signatures in minisign's formats, in process: what this tool writes it reads back, a
// signature fails on any change to what it covers, and keys it must not use are refused.

#include "jobpackage/Minisign.h"
#include "jobpackage/Package.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

using namespace qv::jobpackage;

// A freshly generated key pair. newPair() records a failed generation as a test failure but still
// returns the pair.
struct Pair {
    PublicKey pub;
    SecretKey secret;
};

Pair newPair() {
    Pair p;
    EXPECT_TRUE(generateKeyPair(p.pub, p.secret));
    return p;
}

// Both keys are turned into file text and read back. The id and key bytes must survive, and the
// secret key must derive the same public key.
TEST(Minisign, keyFilesReadBackAsWritten) {
    const Pair p = newPair();
    PublicKey pub;
    SecretKey secret;
    QString error;
    ASSERT_TRUE(readPublicKey(publicKeyFile(p.pub), pub, error)) << error.toStdString();
    ASSERT_TRUE(readSecretKey(secretKeyFile(p.secret), secret, error)) << error.toStdString();
    EXPECT_EQ(pub.id, p.pub.id);
    EXPECT_EQ(pub.key, p.pub.key);
    EXPECT_EQ(secret.key, p.secret.key);
    EXPECT_EQ(secret.publicKey().key, p.pub.key);
    // The public key file names its id as minisign does.
    EXPECT_TRUE(publicKeyFile(p.pub).startsWith("untrusted comment: minisign public key " + p.pub.idText().toLatin1()));
    // The id text is 16 characters long.
    EXPECT_EQ(p.pub.idText().size(), 16);
}

TEST(Minisign, secretKeysThatCannotBeUsedAreRefusedWithTheirReason) {
    const Pair p = newPair();
    const QByteArray file = secretKeyFile(p.secret);
    // The secret key file is a comment line followed by one base64 line. The cases edit the
    // decoded bytes of that second line, and withRaw rebuilds the file around the edited bytes.
    const QList<QByteArray> lines = file.split('\n');
    const QByteArray raw = QByteArray::fromBase64(lines.at(1));
    const auto withRaw = [&lines](const QByteArray& changed) { return lines.at(0) + '\n' + changed.toBase64() + '\n'; };

    QByteArray encrypted = raw;
    encrypted.replace(2, 2, "Sc");  // scrypt: a password-protected key
    QByteArray damaged = raw;
    damaged[60] = char(damaged[60] ^ 1);  // a bit of the key id: the check no longer matches
    QByteArray seedDamaged = raw;
    seedDamaged[70] = char(seedDamaged[70] ^ 1);  // a bit of the seed
    seedDamaged.replace(126, 32, QByteArray(32, '\0'));  // with no check, as minisign -G -W writes it
    QByteArray noCheck = raw;
    // Zeroing the same 32 bytes with the rest intact still gives a key that reads, and it reads as
    // the original key.
    noCheck.replace(126, 32, QByteArray(32, '\0'));
    SecretKey unchecked;
    QString uncheckedError;
    EXPECT_TRUE(readSecretKey(withRaw(noCheck), unchecked, uncheckedError)) << "a key without its check is read";
    EXPECT_EQ(unchecked.key, p.secret.key);

    // Each text must be refused, and the error must contain the given phrase, so the reason for
    // the refusal reaches the user.
    const struct {
        const char* name;
        QByteArray text;
        const char* says;
    } cases[] = {
        {"encrypted", withRaw(encrypted), "encrypted with a password"},
        {"damaged", withRaw(damaged), "check does not match"},
        {"seed damaged, no check", withRaw(seedDamaged), "does not hold its own public key"},
        {"a public key", publicKeyFile(p.pub), "not a minisign secret key"},
        {"base64 with a stray character", lines.at(0) + "\n" + lines.at(1) + "!\n", "not a minisign secret key"},
        {"empty", QByteArray(), "not a minisign secret key"},
    };
    for (const auto& c : cases) {
        SecretKey key;
        QString error;
        EXPECT_FALSE(readSecretKey(c.text, key, error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << c.name << ": " << error.toStdString();
    }
}

TEST(Minisign, aSignatureHoldsOnlyForItsMessageItsCommentAndItsKey) {
    const Pair p = newPair();
    const Pair other = newPair();
    const QByteArray message = "{\"package-id\": \"x\"}\n";
    // The trusted comment is signed along with the message, so changing either one must break the
    // signature.
    const QByteArray signature = signDetached(p.secret, message, QStringLiteral("qv310 package x"));

    // Appended one by one: an initializer list here makes MinGW's GCC at -O2 warn of an overflow
    // inside QVector that is not there.
    QVector<PublicKey> trusted;
    // The signer's key is second in the list; Good with signer p.pub.id shows the right key is
    // found even when it is not first.
    trusted << other.pub << p.pub;
    SignatureCheck good = verifyDetached(signature, message, trusted);
    EXPECT_EQ(good.verdict, SignatureVerdict::Good) << good.error.toStdString();
    EXPECT_EQ(good.signer, p.pub.id);
    EXPECT_EQ(good.trustedComment, QStringLiteral("qv310 package x"));

    QList<QByteArray> lines = signature.split('\n');
    QByteArray otherComment = signature;
    otherComment.replace("trusted comment: qv310 package x", "trusted comment: qv310 package y");
    QByteArray flipped = QByteArray::fromBase64(lines.at(1));
    flipped[20] = char(flipped[20] ^ 0x40);
    const QByteArray flippedSignature = lines.at(0) + '\n' + flipped.toBase64() + '\n' + lines.at(2) + '\n' + lines.at(3);

    // Every failing case must carry a non-empty error. A change to the message, comment or
    // signature bytes gives Bad, a signer missing from the keys gives UnknownSigner, and text that
    // is not a whole signature gives Malformed.
    const struct {
        const char* name;
        QByteArray signature;
        QByteArray message;
        QVector<PublicKey> keys;
        SignatureVerdict verdict;
    } cases[] = {
        {"message changed", signature, "{\"package-id\": \"y\"}\n", {p.pub}, SignatureVerdict::Bad},
        {"trusted comment changed", otherComment, message, {p.pub}, SignatureVerdict::Bad},
        {"signature bit flipped", flippedSignature, message, {p.pub}, SignatureVerdict::Bad},
        {"signer not given", signature, message, {other.pub}, SignatureVerdict::UnknownSigner},
        {"no keys", signature, message, {}, SignatureVerdict::UnknownSigner},
        {"three lines", lines.mid(0, 3).join('\n'), message, {p.pub}, SignatureVerdict::Malformed},
        {"not a signature", publicKeyFile(p.pub), message, {p.pub}, SignatureVerdict::Malformed},
    };
    for (const auto& c : cases) {
        const SignatureCheck check = verifyDetached(c.signature, c.message, c.keys);
        EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << check.error.toStdString();
        EXPECT_FALSE(check.error.isEmpty()) << c.name;
    }
}

// Only relative names with forward slashes are accepted. Empty, absolute, parent or dot segments,
// doubled or trailing slashes, drive letters, backslashes and a tab are refused.
TEST(PackageNames, onlyPlainRelativeNamesAreMembers) {
    for (const char* name : {"job.json", "images/app.bin", "a/b/c.diff", "ui-v2.bin"})
        EXPECT_TRUE(isPlainMemberName(QString::fromUtf8(name))) << name;
    for (const char* name : {"", "/etc/passwd", "../x", "images/../../x", "a//b", "./a", "images/", "C:x",
                             "c:/windows/x", "images\\app.bin", "a/./b", "tab\there"})
        EXPECT_FALSE(isPlainMemberName(QString::fromUtf8(name))) << name;
}

TEST(PackageManifest, readsBackWhatItWritesAndRefusesWhatItDoesNotKnow) {
    Manifest m;
    m.packageId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    m.job = {QStringLiteral("job.json"), QString(64, QLatin1Char('a')), 120};
    m.images = {{QStringLiteral("images/app.bin"), QString(64, QLatin1Char('b')), 9000}};
    m.limit = 500;
    m.notAfter = QDateTime(QDate(2027, 1, 31), QTime(23, 59, 59), Qt::UTC);
    m.packedAt = QDateTime(QDate(2026, 12, 1), QTime(8, 0, 0), Qt::UTC);
    m.comment = QStringLiteral("order 4711");
    m.signer = QStringLiteral("0123456789ABCDEF");
    Manifest back;
    QString error;
    ASSERT_TRUE(parseManifest(manifestText(m), back, error)) << error.toStdString();
    EXPECT_EQ(back.packageId, m.packageId);
    EXPECT_EQ(back.images.size(), 1);
    EXPECT_EQ(back.images.at(0).size, 9000);
    EXPECT_EQ(back.limit, m.limit);
    EXPECT_EQ(back.notAfter, m.notAfter);
    // notBefore was never set on m, so it reads back unset.
    EXPECT_FALSE(back.notBefore);
    EXPECT_EQ(back.comment, m.comment);

    // Each case makes one textual change to the manifest as written and must be refused. The
    // ASSERT ensures the text being replaced is there, so no case passes by leaving the manifest
    // unchanged.
    const QByteArray text = manifestText(m);
    const struct {
        const char* name;
        QByteArray from;
        QByteArray to;
    } cases[] = {
        {"unknown key", "\"comment\"", "\"comments\""},
        {"image named as the job", "images/app.bin", "job.json"},
        {"image named by a path out", "images/app.bin", "../app.bin"},
        {"limit zero", "\"limit\": 500", "\"limit\": 0"},
        {"limit fractional", "\"limit\": 500", "\"limit\": 1.5"},
        {"size negative", "\"size\": 9000", "\"size\": -9000"},
        {"time without zone", "2027-01-31T23:59:59Z", "2027-01-31T23:59:59"},
        {"digest upper case", QByteArray(64, 'b'), QByteArray(64, 'B')},
        // Qt keeps one of the two; minisign and a person reading the manifest may see the other.
        {"limit given twice", "\"limit\": 500", "\"limit\": 500, \"limit\": 5000"},
        {"an image's size given twice", "\"size\": 9000", "\"size\": 9000, \"size\": 90000"},
    };
    for (const auto& c : cases) {
        QByteArray changed = text;
        ASSERT_TRUE(changed.contains(c.from)) << c.name;
        changed.replace(c.from, c.to);
        // back and error are reused across cases; only the false return is checked.
        EXPECT_FALSE(parseManifest(changed, back, error)) << c.name;
    }
}

}  // namespace
