// Signed job packages come from outside the line. The first byte chooses how the rest is read:
//   0: as a whole package (the zip) under a key the harness trusts;
//   1: as the manifest of a package the harness builds and signs itself around it, with a job and
//      an image whose bytes are fixed, so that everything after the signature is reached too.
// An accepted package must hold exactly the members its manifest names, each with the manifest's
// size and SHA-256; a refusal must say why.

#include "FuzzSupport.h"

#include "jobpackage/Minisign.h"
#include "jobpackage/Package.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace {

using namespace qv::jobpackage;

struct Fixture {
    PublicKey pub;
    SecretKey secret;
    QDateTime now = QDateTime(QDate(2027, 1, 15), QTime(12, 0, 0), Qt::UTC);
    // Small limits, so that a large member is reached quickly.
    ReadLimits limits;
    Fixture() {
        // A fixed key: the same inputs take the same paths from run to run. Its id reads
        // 0807060504030201.
        keyPairFromSeed(std::array<uint8_t, 32>{42}, KeyId{1, 2, 3, 4, 5, 6, 7, 8}, pub, secret);
        limits.largestMember = 1 << 20;
        limits.largestTotal = 2 << 20;
        limits.largestPackage = 4 << 20;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void checkOpened(const OpenedPackage& opened) {
    if (!opened.ok()) {
        QVFUZZ_REQUIRE(!opened.error.isEmpty());
        QVFUZZ_REQUIRE(opened.members.isEmpty());
        return;
    }
    const Manifest& m = opened.manifest;
    QVector<ManifestMember> members{m.job};
    members += m.images;
    QVFUZZ_REQUIRE(opened.members.size() == members.size());
    for (const ManifestMember& member : members) {
        QVFUZZ_REQUIRE(isPlainMemberName(member.name));
        QVFUZZ_REQUIRE(opened.members.contains(member.name));
        const QByteArray& data = opened.members.value(member.name);
        QVFUZZ_REQUIRE(data.size() == member.size);
        QVFUZZ_REQUIRE(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() == member.sha256.toLatin1());
    }
    QVFUZZ_REQUIRE(!m.notBefore || *m.notBefore <= fixture().now);
    QVFUZZ_REQUIRE(!m.notAfter || fixture().now <= *m.notAfter);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qvfuzz::ExactCopy input(data, size);
    if (size < 1 || size > (1u << 22))
        return 0;
    const Fixture& f = fixture();
    const QByteArray rest(input.chars() + 1, int(size - 1));
    if (input.data()[0] == 0) {
        checkOpened(openPackage(rest, {f.pub}, f.now, f.limits));
        return 0;
    }
    // The manifest is the input; the members are fixed.
    const QByteArray job = QByteArrayLiteral("{\"steps\": []}\n");
    const QByteArray image(64, 'x');
    const QVector<ZipEntry> entries = {
        {QString::fromLatin1(kManifestName), rest},
        {QString::fromLatin1(kSignatureName), signDetached(f.secret, rest, QStringLiteral("fuzz"))},
        {QStringLiteral("job.json"), job},
        {QStringLiteral("images/a.bin"), image},
    };
    QByteArray zip;
    QString error;
    QVFUZZ_REQUIRE(writeZip(entries, f.now, zip, error));
    const OpenedPackage opened = openPackage(zip, {f.pub}, f.now, f.limits);
    checkOpened(opened);
    // A manifest that reads is read the same after it is written again.
    Manifest manifest;
    if (parseManifest(rest, manifest, error)) {
        Manifest again;
        QVFUZZ_REQUIRE(parseManifest(manifestText(manifest), again, error));
        QVFUZZ_REQUIRE(manifestText(again) == manifestText(manifest));
    }
    return 0;
}
