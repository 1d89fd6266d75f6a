#pragma once

// A signed job package (.qvpkg): one zip file holding a job file, every image it names, a manifest
// (manifest.json) naming each of them with its SHA-256 and size, and the manifest's detached
// signature (manifest.json.minisig). Everything is read from memory: the package's bytes are read
// once, judged, and the members handed on as the bytes judged; nothing is unpacked to disk.

#include "Minisign.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVector>

#include <optional>

namespace qv::jobpackage {

constexpr const char* kManifestName = "manifest.json";
constexpr const char* kSignatureName = "manifest.json.minisig";

struct ManifestMember {
    QString name;    // the zip entry's name: "job.json", "images/app.bin"
    QString sha256;  // lower-case hex
    qint64 size = 0;
};

struct Manifest {
    QString packageId;  // a UUID, new for every package packed
    ManifestMember job;
    QVector<ManifestMember> images;
    std::optional<qint64> limit;  // boards at most
    std::optional<QDateTime> notBefore;
    std::optional<QDateTime> notAfter;
    QDateTime packedAt;
    QString comment;
    QString signer;  // the signing key's id, as minisign prints it
};

// The manifest's text (compact JSON, keys in a fixed order, UTC times to the second).
QByteArray manifestText(const Manifest& manifest);
// Reads a manifest strictly: unknown keys, a name that is not a plain relative path, a name given
// twice, a digest that is not 64 hex digits, a size or a limit out of range are refused.
bool parseManifest(const QByteArray& text, Manifest& manifest, QString& error);

// A zip entry's name as this tool takes it: non-empty UTF-8, '/' between parts, no part empty,
// "." or "..", no '\\', no leading '/', no drive letter, no control character.
bool isPlainMemberName(const QString& name);

struct ReadLimits {
    qint64 largestPackage = 256LL * 1024 * 1024;
    int mostEntries = 64;
    qint64 largestManifest = 1024 * 1024;
    qint64 largestSignature = 4096;
    qint64 largestMember = 64LL * 1024 * 1024;  // the largest image any operation takes
    qint64 largestTotal = 256LL * 1024 * 1024;  // all members together
};

enum class Refusal {
    None,
    NotZip,           // not a zip file, or a damaged one
    TooLarge,         // the package, or its entries taken together, beyond the limits
    BadEntryName,     // an absolute path, "..", a drive letter, a name given twice
    Unsigned,         // no manifest or no signature
    BadSignature,     // the signature does not match, or is not a signature
    UntrustedSigner,  // signed by a key not trusted here
    BadManifest,      // the manifest cannot be read
    NotInManifest,    // an entry the manifest does not name
    MissingMember,    // a member the manifest names is not in the zip
    MemberDiffers,    // a member's bytes are not those the manifest names
    ZipBomb,          // a member larger than the manifest says (or than an image can be)
    NotYetValid,      // before the package's not-before
    Expired,          // after the package's not-after
};

struct OpenedPackage {
    Refusal refusal = Refusal::None;
    QString member;  // the member at fault, when one is
    QString error;   // names the member when one is at fault; not the package (the caller knows it)
    Manifest manifest;
    KeyId signer{};
    QMap<QString, QByteArray> members;  // the job and every image, by name, as checked
    bool ok() const { return refusal == Refusal::None; }
};

// Opens a package from its bytes, checks the manifest's signature against the keys given and
// every member against the manifest, and the time now against the package's window. Nothing in
// the zip but the manifest, its signature and the members it names is read.
OpenedPackage openPackage(const QByteArray& zip, const QVector<PublicKey>& trusted, const QDateTime& now,
                          const ReadLimits& limits = ReadLimits());

// One zip entry to write.
struct ZipEntry {
    QString name;
    QByteArray data;
};
// A zip file of the entries (deflated), made in memory. False with the reason on failure.
bool writeZip(const QVector<ZipEntry>& entries, const QDateTime& time, QByteArray& zip, QString& error);

// The zip entries' names and bytes, for tests and tools that rebuild a package: no checks at all
// beyond the limits, and never a signature. False when the zip cannot be read.
bool readZipEntries(const QByteArray& zip, QVector<ZipEntry>& entries, QString& error,
                    const ReadLimits& limits = ReadLimits());

}  // namespace qv::jobpackage
