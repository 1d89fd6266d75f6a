/*
 * Opens signed job packages held in memory as zips, and writes such zips, through minizip
 * callbacks on a QByteArray. openPackage goes in a fixed order: size cap, directory walk judging
 * every name, manifest and signature read under their own caps and verified, manifest parsed and
 * signer matched, names, sizes and validity window checked, and only then each member inflated,
 * capped at its manifest size and compared by SHA-256. A refusal sets one Refusal, a message and
 * often the member, and empties the members. readZipEntries and writeZip read and write zips
 * without those checks.
 */
#include "Package.h"

#include "qtsupport/StrictJson.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

namespace qv::jobpackage {

namespace {

// ---- minizip on a byte array: the package is never written to a temporary file. ----

struct MemoryFile {
    // The array read or grown and the offset into it; writable is set only by writeZip, so a
    // reader's bytes are never written through these callbacks.
    QByteArray* data = nullptr;
    ZPOS64_T pos = 0;
    bool writable = false;
};

// minizip hands back the MemoryFile pointer given as the file name as the stream for every other
// callback; nothing is opened or owned here.
voidpf ZCALLBACK memoryOpen(voidpf, const void* file, int) {
    return const_cast<void*>(file);
}

// Copies at most what is left after pos and returns 0 at or past the end, which minizip reads as
// end of data.
uLong ZCALLBACK memoryRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* f = static_cast<MemoryFile*>(stream);
    const ZPOS64_T length = ZPOS64_T(f->data->size());
    if (f->pos >= length)
        return 0;
    const uLong n = uLong(std::min<ZPOS64_T>(size, length - f->pos));
    std::memcpy(buf, f->data->constData() + f->pos, n);
    f->pos += n;
    return n;
}

uLong ZCALLBACK memoryWrite(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* f = static_cast<MemoryFile*>(stream);
    // Returns 0, which minizip treats as a failed write, for a reader's stream or when the array
    // would pass half of int's largest value, keeping resize within QByteArray's int sizes.
    if (!f->writable || f->pos + size > ZPOS64_T(std::numeric_limits<int>::max() / 2))
        return 0;
    const ZPOS64_T end = f->pos + size;
    if (end > ZPOS64_T(f->data->size()))
        f->data->resize(int(end));
    std::memcpy(f->data->data() + f->pos, buf, size);
    f->pos = end;
    return size;
}

ZPOS64_T ZCALLBACK memoryTell(voidpf, voidpf stream) {
    return static_cast<MemoryFile*>(stream)->pos;
}

// A seek may land exactly at the end but never past it; testing offset against length first keeps
// base + offset from wrapping around.
long ZCALLBACK memorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<MemoryFile*>(stream);
    const ZPOS64_T length = ZPOS64_T(f->data->size());
    ZPOS64_T base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = f->pos;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = length;
            break;
        default:
            return -1;
    }
    if (offset > length || base + offset > length)
        return -1;
    f->pos = base + offset;
    return 0;
}

// Nothing is freed, since the MemoryFile and its array belong to the caller, and no error is ever
// reported.
int ZCALLBACK memoryClose(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK memoryError(voidpf, voidpf) {
    return 0;
}

zlib_filefunc64_def memoryFunctions() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = memoryOpen;
    functions.zread_file = memoryRead;
    functions.zwrite_file = memoryWrite;
    functions.ztell64_file = memoryTell;
    functions.zseek64_file = memorySeek;
    functions.zclose_file = memoryClose;
    functions.zerror_file = memoryError;
    functions.opaque = nullptr;
    return functions;
}

// An open zip on a byte array, closed when it goes.
class ZipReader {
  public:
    // data_ holds its own reference to the caller's bytes so they outlive the handle, and file_
    // points at that member; copying is deleted because a copy's file_ would point at the other
    // object's data_.
    explicit ZipReader(const QByteArray& zip) : data_(zip) {
        file_.data = &data_;
        zlib_filefunc64_def functions = memoryFunctions();
        // On failure handle_ stays null, so callers test handle() before use.
        handle_ = unzOpen2_64(&file_, &functions);
    }
    ~ZipReader() {
        if (handle_)
            unzClose(handle_);
    }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
    unzFile handle() const { return handle_; }

  private:
    QByteArray data_;  // shared with the caller's, never written
    MemoryFile file_;
    unzFile handle_ = nullptr;
};

// position lets readEntry return to this entry after the directory walk has moved on; declaredSize
// is the uncompressed size the directory claims.
struct Entry {
    QString name;
    ZPOS64_T declaredSize = 0;
    unz64_file_pos position{};
};

enum class ListOutcome { Ok, NotZip, TooMany, BadName };

// Every entry of the zip, names judged; at most limits.mostEntries.
ListOutcome listEntries(unzFile zip, const ReadLimits& limits, QVector<Entry>& entries, QString& error) {
    // The directory's own count is refused first; the loop also counts, in case the directory
    // holds more entries than it says.
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        error = QStringLiteral("not a zip file, or a damaged one");
        return ListOutcome::NotZip;
    }
    if (global.number_entry > ZPOS64_T(limits.mostEntries)) {
        error = QStringLiteral("%1 entries; a package holds at most %2").arg(global.number_entry).arg(limits.mostEntries);
        return ListOutcome::TooMany;
    }
    QSet<QString> seen;
    for (int status = unzGoToFirstFile(zip); status != UNZ_END_OF_LIST_OF_FILE; status = unzGoToNextFile(zip)) {
        if (status != UNZ_OK) {
            error = QStringLiteral("the zip's directory is damaged");
            return ListOutcome::NotZip;
        }
        if (entries.size() >= limits.mostEntries) {
            error = QStringLiteral("more entries than its directory says; a package holds at most %1")
                        .arg(limits.mostEntries);
            return ListOutcome::TooMany;
        }
        unz_file_info64 info{};
        char name[512];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            error = QStringLiteral("the zip's directory is damaged");
            return ListOutcome::NotZip;
        }
        // minizip reports the name's full length even when the buffer held less, so 512 or more
        // means the name was cut off.
        if (info.size_filename >= sizeof name) {
            error = QStringLiteral("an entry's name is longer than %1 bytes").arg(sizeof name - 1);
            return ListOutcome::BadName;
        }
        const QByteArray raw(name, int(info.size_filename));
        const QString text = QString::fromUtf8(raw);
        Entry entry;
        entry.name = text;
        // A NUL byte, bytes that are not valid UTF-8 (decoding and encoding again changes them),
        // or a name isPlainMemberName refuses ends the walk; the entry is pushed first so the
        // caller can name it.
        if (raw.contains('\0') || text.toUtf8() != raw || !isPlainMemberName(text)) {
            error = QStringLiteral("member \"%1\": not a plain relative name (an absolute path, \"..\", a drive, "
                                   "a backslash or a folder); refused")
                        .arg(text);
            entries.push_back(entry);
            return ListOutcome::BadName;
        }
        if (seen.contains(text)) {
            error = QStringLiteral("member \"%1\": in the zip twice; refused").arg(text);
            entries.push_back(entry);
            return ListOutcome::BadName;
        }
        seen.insert(text);
        // Bit 0 of the flags marks encryption; only stored (method 0) and deflated entries are
        // read.
        if ((info.flag & 1) != 0 || (info.compression_method != 0 && info.compression_method != Z_DEFLATED)) {
            error = QStringLiteral("member \"%1\": encrypted or compressed in a way this tool does not read").arg(text);
            entries.push_back(entry);
            return ListOutcome::NotZip;
        }
        entry.declaredSize = info.uncompressed_size;
        unzGetFilePos64(zip, &entry.position);
        entries.push_back(entry);
    }
    return ListOutcome::Ok;
}

enum class ReadMember { Ok, TooLarge, Damaged };

// The entry's bytes, never more than cap of them: an entry that inflates past cap is stopped
// there, whatever its directory says.
ReadMember readEntry(unzFile zip, const Entry& entry, qint64 cap, QByteArray& data) {
    // A copy is made because unzGoToFilePos64 takes a non-const pointer.
    unz64_file_pos position = entry.position;
    if (unzGoToFilePos64(zip, &position) != UNZ_OK || unzOpenCurrentFile(zip) != UNZ_OK)
        return ReadMember::Damaged;
    data.clear();
    char buffer[65536];
    ReadMember outcome = ReadMember::Ok;
    for (;;) {
        const int n = unzReadCurrentFile(zip, buffer, sizeof buffer);
        if (n < 0) {
            outcome = ReadMember::Damaged;
            break;
        }
        if (n == 0)
            break;
        // The cap is tested before each append, so data never exceeds it: with cap 100 a 100-byte
        // entry reads whole and ends Ok, while a 101-byte entry read in one chunk gives TooLarge
        // with nothing appended.
        if (data.size() + qint64(n) > cap) {
            outcome = ReadMember::TooLarge;
            break;
        }
        data.append(buffer, n);
    }
    // The CRC of a whole entry is checked when it is closed.
    const int closed = unzCloseCurrentFile(zip);
    // The close result only matters when the whole entry was read; after an early stop the outcome
    // already says why.
    if (outcome == ReadMember::Ok && closed != UNZ_OK)
        outcome = ReadMember::Damaged;
    return outcome;
}

QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString isoUtc(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODate);
}

// A time without a zone parses as local time and is refused, so only strings ending in Z or an
// offset such as +01:00 pass.
bool parseTime(const QJsonValue& value, QDateTime& time) {
    if (!value.isString())
        return false;
    time = QDateTime::fromString(value.toString(), Qt::ISODate);
    return time.isValid() && time.timeSpec() != Qt::LocalTime;
}

bool parseMember(const QJsonValue& value, ManifestMember& member, QString& error) {
    // The digest must be lower case so it compares equal, as text, to sha256Hex's output in
    // openPackage.
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    if (!value.isObject()) {
        error = QStringLiteral("a member is not an object");
        return false;
    }
    const QJsonObject object = value.toObject();
    // Any key but the three is refused, as unknown keys are at the top of the manifest.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != QLatin1String("name") && it.key() != QLatin1String("sha256") &&
            it.key() != QLatin1String("size")) {
            error = QStringLiteral("unknown key \"%1\" in a member").arg(it.key());
            return false;
        }
    }
    member.name = object.value(QStringLiteral("name")).toString();
    member.sha256 = object.value(QStringLiteral("sha256")).toString();
    const QJsonValue size = object.value(QStringLiteral("size"));
    if (!isPlainMemberName(member.name)) {
        error = QStringLiteral("member \"%1\": not a plain relative name").arg(member.name);
        return false;
    }
    if (!digest.match(member.sha256).hasMatch()) {
        error = QStringLiteral("member \"%1\": \"sha256\" is not 64 lower-case hex digits").arg(member.name);
        return false;
    }
    const double bytes = size.toDouble(-1);
    if (!size.isDouble() || bytes < 1 || bytes > double(1LL << 40) || bytes != double(qint64(bytes))) {
        error = QStringLiteral("member \"%1\": \"size\" is not a whole number of bytes").arg(member.name);
        return false;
    }
    member.size = qint64(bytes);
    return true;
}

// Sizes go out as JSON numbers; a double holds every whole number up to 2^53 exactly, beyond the
// 2^40 parseMember allows.
QJsonObject memberObject(const ManifestMember& member) {
    return QJsonObject{{QStringLiteral("name"), member.name},
                       {QStringLiteral("sha256"), member.sha256},
                       {QStringLiteral("size"), double(member.size)}};
}

}  // namespace

// Refuses empty names, more than 255 UTF-16 units, a leading '/', any backslash, ':' as second
// character (a drive such as "C:x"), control characters and DEL, and any empty, "." or ".."
// segment: "images/a.bin" passes while "images/", "a//b" and "./a" do not.
bool isPlainMemberName(const QString& name) {
    if (name.isEmpty() || name.size() > 255 || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    for (const QString& part : name.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

// Required keys are always written and the three optional ones only when set; QJsonObject keeps
// its keys sorted, so the text depends only on the values.
QByteArray manifestText(const Manifest& m) {
    QJsonArray images;
    for (const ManifestMember& image : m.images)
        images.append(memberObject(image));
    QJsonObject top{{QStringLiteral("format"), QStringLiteral("qv310-package-1")},
                    {QStringLiteral("package-id"), m.packageId},
                    {QStringLiteral("job"), memberObject(m.job)},
                    {QStringLiteral("images"), images},
                    {QStringLiteral("packed-at"), isoUtc(m.packedAt)},
                    {QStringLiteral("comment"), m.comment},
                    {QStringLiteral("signer"), m.signer}};
    if (m.limit)
        top.insert(QStringLiteral("limit"), double(*m.limit));
    if (m.notBefore)
        top.insert(QStringLiteral("not-before"), isoUtc(*m.notBefore));
    if (m.notAfter)
        top.insert(QStringLiteral("not-after"), isoUtc(*m.notAfter));
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

bool parseManifest(const QByteArray& text, Manifest& m, QString& error) {
    // Repeated keys are sought in the raw text because a QJsonObject holds one value per key, so a
    // duplicate could not be seen after parsing; the key is cut to 64 characters for the message.
    if (const QString repeated = repeatedJsonKey(text); !repeated.isEmpty()) {
        error = QStringLiteral("\"%1\" is given twice in one object").arg(repeated.left(64));
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject top = document.object();
    static const QStringList known = {
        QStringLiteral("format"),    QStringLiteral("package-id"), QStringLiteral("job"),
        QStringLiteral("images"),    QStringLiteral("packed-at"),  QStringLiteral("comment"),
        QStringLiteral("signer"),    QStringLiteral("limit"),      QStringLiteral("not-before"),
        QStringLiteral("not-after")};
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (!known.contains(it.key())) {
            error = QStringLiteral("unknown key \"%1\"").arg(it.key());
            return false;
        }
    }
    if (top.value(QStringLiteral("format")).toString() != QLatin1String("qv310-package-1")) {
        error = QStringLiteral("\"format\" is not \"qv310-package-1\"");
        return false;
    }
    m.packageId = top.value(QStringLiteral("package-id")).toString();
    const QUuid uuid(m.packageId);
    // Apart from letter case the text must be the UUID's own brace-less form: braces, or a text
    // QUuid cannot read and so turns into a null UUID, are refused.
    if (uuid.isNull() || uuid.toString(QUuid::WithoutBraces) != m.packageId.toLower()) {
        error = QStringLiteral("\"package-id\" is not a UUID");
        return false;
    }
    if (!parseMember(top.value(QStringLiteral("job")), m.job, error))
        return false;
    const QJsonValue images = top.value(QStringLiteral("images"));
    if (!images.isArray()) {
        error = QStringLiteral("no \"images\" list");
        return false;
    }
    // Seeded with the job's name and the two reserved names, so no image may reuse them or another
    // image's name.
    QSet<QString> names{m.job.name, QString::fromLatin1(kManifestName), QString::fromLatin1(kSignatureName)};
    // Lists and optionals are cleared before filling so a Manifest reused across calls keeps
    // nothing from an earlier parse.
    m.images.clear();
    for (const QJsonValue& value : images.toArray()) {
        ManifestMember image;
        if (!parseMember(value, image, error))
            return false;
        if (names.contains(image.name)) {
            error = QStringLiteral("member \"%1\": named twice").arg(image.name);
            return false;
        }
        names.insert(image.name);
        m.images.push_back(image);
    }
    QDateTime time;
    if (!parseTime(top.value(QStringLiteral("packed-at")), time)) {
        error = QStringLiteral("\"packed-at\" is not a time with its zone");
        return false;
    }
    m.packedAt = time;
    const QJsonValue comment = top.value(QStringLiteral("comment"));
    const QJsonValue signer = top.value(QStringLiteral("signer"));
    if (!comment.isString() || !signer.isString()) {
        error = QStringLiteral("\"comment\" and \"signer\" must be texts");
        return false;
    }
    m.comment = comment.toString();
    m.signer = signer.toString();
    m.limit.reset();
    if (top.contains(QStringLiteral("limit"))) {
        const QJsonValue limit = top.value(QStringLiteral("limit"));
        const double n = limit.toDouble(-1);
        // A whole number from 1 to 2147483647, the largest 32-bit signed value.
        if (!limit.isDouble() || n < 1 || n > 2147483647.0 || n != double(qint64(n))) {
            error = QStringLiteral("\"limit\" is not a whole number from 1");
            return false;
        }
        m.limit = qint64(n);
    }
    m.notBefore.reset();
    m.notAfter.reset();
    // Both optional bounds share this code; the key decides which optional receives the time.
    for (const char* key : {"not-before", "not-after"}) {
        if (!top.contains(QLatin1String(key)))
            continue;
        if (!parseTime(top.value(QLatin1String(key)), time)) {
            error = QStringLiteral("\"%1\" is not a time with its zone").arg(QLatin1String(key));
            return false;
        }
        (std::strcmp(key, "not-before") == 0 ? m.notBefore : m.notAfter) = time;
    }
    return true;
}

OpenedPackage openPackage(const QByteArray& zip, const QVector<PublicKey>& trusted, const QDateTime& now,
                          const ReadLimits& limits) {
    OpenedPackage opened;
    // Records why, clears the members read so far and returns a copy; fields already set, such as
    // signer and a partly parsed manifest, are kept.
    const auto refuse = [&opened](Refusal refusal, const QString& error, const QString& member = QString()) {
        opened.refusal = refusal;
        opened.error = error;
        opened.member = member;
        opened.members.clear();
        return opened;
    };
    // The whole zip's size is capped before minizip reads anything.
    if (zip.size() > limits.largestPackage)
        return refuse(Refusal::TooLarge, QStringLiteral("larger than %1 bytes").arg(limits.largestPackage));
    ZipReader reader(zip);
    if (!reader.handle())
        return refuse(Refusal::NotZip, QStringLiteral("not a zip file, or a damaged one"));

    QVector<Entry> entries;
    QString error;
    switch (listEntries(reader.handle(), limits, entries, error)) {
        case ListOutcome::Ok:
            break;
        case ListOutcome::NotZip:
            // For NotZip a member is named only if listEntries pushed an entry; BadName always
            // pushes the offending entry before returning, so last() has one.
            return refuse(Refusal::NotZip, error, entries.isEmpty() ? QString() : entries.last().name);
        case ListOutcome::TooMany:
            return refuse(Refusal::TooLarge, error);
        case ListOutcome::BadName:
            return refuse(Refusal::BadEntryName, error, entries.last().name);
    }
    // Linear search by exact name over at most limits.mostEntries entries.
    const auto find = [&entries](const QString& name) -> const Entry* {
        for (const Entry& e : entries) {
            if (e.name == name)
                return &e;
        }
        return nullptr;
    };

    // The manifest and its signature, each read no further than its own limit.
    const QString manifestName = QString::fromLatin1(kManifestName);
    const QString signatureName = QString::fromLatin1(kSignatureName);
    const Entry* manifestEntry = find(manifestName);
    const Entry* signatureEntry = find(signatureName);
    if (!manifestEntry || !signatureEntry) {
        // When both are missing, the manifest is the one named.
        return refuse(Refusal::Unsigned, QStringLiteral("member \"%1\" is missing: the package is not signed")
                                             .arg(manifestEntry ? signatureName : manifestName),
                      manifestEntry ? signatureName : manifestName);
    }
    QByteArray manifestBytes;
    QByteArray signatureBytes;
    // Each of the two is read under its own cap; an overrun is reported as ZipBomb, any other
    // failure as a damaged zip.
    for (const auto& [entry, cap, out] : {std::make_tuple(manifestEntry, limits.largestManifest, &manifestBytes),
                                          std::make_tuple(signatureEntry, limits.largestSignature, &signatureBytes)}) {
        const ReadMember read = readEntry(reader.handle(), *entry, cap, *out);
        if (read == ReadMember::TooLarge)
            return refuse(Refusal::ZipBomb, QStringLiteral("member \"%1\": larger than %2 bytes").arg(entry->name).arg(cap),
                          entry->name);
        if (read != ReadMember::Ok)
            return refuse(Refusal::NotZip, QStringLiteral("member \"%1\": damaged").arg(entry->name), entry->name);
    }

    const SignatureCheck signature = verifyDetached(signatureBytes, manifestBytes, trusted);
    // Stored whatever the verdict, so an untrusted or bad signature still leaves its key id in the
    // result.
    opened.signer = signature.signer;
    switch (signature.verdict) {
        case SignatureVerdict::Good:
            break;
        case SignatureVerdict::UnknownSigner:
            return refuse(Refusal::UntrustedSigner, QStringLiteral("member \"%1\": %2").arg(signatureName, signature.error),
                          signatureName);
        case SignatureVerdict::Bad:
        case SignatureVerdict::Malformed:
            return refuse(Refusal::BadSignature,
                          QStringLiteral("member \"%1\": %2; refused").arg(signatureName, signature.error),
                          signatureName);
    }

    Manifest& manifest = opened.manifest;
    if (!parseManifest(manifestBytes, manifest, error))
        return refuse(Refusal::BadManifest, QStringLiteral("member \"%1\": %2").arg(manifestName, error), manifestName);
    // The manifest must name its signer exactly as keyIdText prints it, 16 upper-case hex digits,
    // so a lower-case id is refused.
    if (manifest.signer != keyIdText(signature.signer)) {
        return refuse(Refusal::BadManifest,
                      QStringLiteral("member \"%1\": names signer %2 but is signed by %3")
                          .arg(manifestName, manifest.signer, keyIdText(signature.signer)),
                      manifestName);
    }

    QVector<ManifestMember> members{manifest.job};
    members += manifest.images;
    // Every entry besides the manifest and signature must be named in the manifest, so no extra
    // file comes along unsigned.
    for (const Entry& entry : entries) {
        if (entry.name == manifestName || entry.name == signatureName)
            continue;
        const bool named = std::any_of(members.begin(), members.end(),
                                       [&entry](const ManifestMember& m) { return m.name == entry.name; });
        if (!named) {
            return refuse(Refusal::NotInManifest,
                          QStringLiteral("member \"%1\": not named in the manifest; refused").arg(entry.name), entry.name);
        }
    }
    // Presence, each size and the total are all checked from the manifest before any member is
    // inflated.
    qint64 total = 0;
    for (const ManifestMember& member : members) {
        if (!find(member.name)) {
            return refuse(Refusal::MissingMember,
                          QStringLiteral("member \"%1\": named in the manifest but not in the zip").arg(member.name),
                          member.name);
        }
        if (member.size > limits.largestMember) {
            return refuse(Refusal::ZipBomb,
                          QStringLiteral("member \"%1\": %2 bytes, more than any image can be (%3)")
                              .arg(member.name)
                              .arg(member.size)
                              .arg(limits.largestMember),
                          member.name);
        }
        total += member.size;
    }
    if (total > limits.largestTotal)
        return refuse(Refusal::TooLarge, QStringLiteral("its members come to %1 bytes, more than %2").arg(total).arg(limits.largestTotal));

    // Both bounds are inclusive: a now equal to not-before or not-after is accepted.
    if (manifest.notBefore && now < *manifest.notBefore) {
        return refuse(Refusal::NotYetValid,
                      QStringLiteral("valid only from %1; it is %2 now").arg(isoUtc(*manifest.notBefore), isoUtc(now)));
    }
    if (manifest.notAfter && now > *manifest.notAfter) {
        return refuse(Refusal::Expired,
                      QStringLiteral("valid only until %1; it is %2 now").arg(isoUtc(*manifest.notAfter), isoUtc(now)));
    }

    for (const ManifestMember& member : members) {
        const Entry& entry = *find(member.name);
        // The directory's size must equal the manifest's before inflating: a larger claim counts
        // as ZipBomb, a smaller one as MemberDiffers.
        if (entry.declaredSize != ZPOS64_T(member.size)) {
            return refuse(entry.declaredSize > ZPOS64_T(member.size) ? Refusal::ZipBomb : Refusal::MemberDiffers,
                          QStringLiteral("member \"%1\": %2 bytes in the zip, the manifest says %3; refused")
                              .arg(member.name)
                              .arg(entry.declaredSize)
                              .arg(member.size),
                          member.name);
        }
        QByteArray data;
        // The cap is the manifest's size, so an entry inflating past what its directory said stops
        // at that many bytes.
        const ReadMember read = readEntry(reader.handle(), entry, member.size, data);
        if (read == ReadMember::TooLarge) {
            return refuse(Refusal::ZipBomb,
                          QStringLiteral("member \"%1\": inflates past the %2 bytes the manifest says; refused")
                              .arg(member.name)
                              .arg(member.size),
                          member.name);
        }
        // Damaged covers a failed open, a read error and a CRC mismatch found when the entry is
        // closed.
        if (read != ReadMember::Ok)
            return refuse(Refusal::MemberDiffers, QStringLiteral("member \"%1\": damaged in the zip (it does not inflate to the bytes its "
                                                         "directory says); refused")
                                              .arg(member.name),
                          member.name);
        const QString digest = sha256Hex(data);
        // Both digests are lower-case hex, so comparing the texts is exact; the size is compared
        // too since a short read stays under the cap.
        if (data.size() != member.size || digest != member.sha256) {
            return refuse(Refusal::MemberDiffers,
                          QStringLiteral("member \"%1\": its bytes differ from the manifest's (SHA-256 %2, the "
                                         "manifest says %3); refused")
                              .arg(member.name, digest, member.sha256),
                          member.name);
        }
        // Members are stored only as each one passes; a later refusal clears them all.
        opened.members.insert(member.name, data);
    }
    return opened;
}

bool writeZip(const QVector<ZipEntry>& entries, const QDateTime& time, QByteArray& zip, QString& error) {
    // Emptied first, then grown by memoryWrite as minizip writes.
    zip.clear();
    MemoryFile file;
    file.data = &zip;
    file.writable = true;
    zlib_filefunc64_def functions = memoryFunctions();
    zipFile handle = zipOpen2_64(&file, APPEND_STATUS_CREATE, nullptr, &functions);
    if (!handle) {
        error = QStringLiteral("cannot start the zip file");
        return false;
    }
    // Every entry gets the same UTC time; tm_mon counts from zero, hence the minus one.
    const QDateTime utc = time.toUTC();
    zip_fileinfo info{};
    info.tmz_date.tm_year = uInt(utc.date().year());
    info.tmz_date.tm_mon = uInt(utc.date().month() - 1);
    info.tmz_date.tm_mday = uInt(utc.date().day());
    info.tmz_date.tm_hour = uInt(utc.time().hour());
    info.tmz_date.tm_min = uInt(utc.time().minute());
    info.tmz_date.tm_sec = uInt(utc.time().second());
    bool ok = true;
    for (const ZipEntry& entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        // Each entry is deflated at the default level; empty data skips the write call and gives
        // an empty member.
        ok = zipOpenNewFileInZip64(handle, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
             (entry.data.isEmpty() ||
              zipWriteInFileInZip(handle, entry.data.constData(), unsigned(entry.data.size())) == ZIP_OK) &&
             zipCloseFileInZip(handle) == ZIP_OK;
        if (!ok) {
            error = QStringLiteral("cannot add \"%1\" to the zip file").arg(entry.name);
            // The loop stops at the first failure, but the zip is still closed below to release
            // the handle.
            break;
        }
    }
    // A close failure sets the error only when nothing failed before, so the first failure's
    // message is kept.
    if (zipClose(handle, nullptr) != ZIP_OK && ok) {
        error = QStringLiteral("cannot finish the zip file");
        ok = false;
    }
    return ok;
}

// Reads every entry in directory order without the name, duplicate or method checks of
// listEntries, each capped at largestMember; on failure entries holds those read before it.
bool readZipEntries(const QByteArray& zip, QVector<ZipEntry>& entries, QString& error, const ReadLimits& limits) {
    ZipReader reader(zip);
    if (!reader.handle()) {
        error = QStringLiteral("not a zip file");
        return false;
    }
    unzFile handle = reader.handle();
    entries.clear();
    for (int status = unzGoToFirstFile(handle); status != UNZ_END_OF_LIST_OF_FILE; status = unzGoToNextFile(handle)) {
        unz_file_info64 info{};
        char name[512];
        if (status != UNZ_OK || entries.size() >= limits.mostEntries ||
            unzGetCurrentFileInfo64(handle, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            info.size_filename >= sizeof name) {
            error = QStringLiteral("damaged or too many entries");
            return false;
        }
        Entry entry;
        // readEntry returns to this same entry through the saved position, so unzGoToNextFile
        // continues the walk from it.
        unzGetFilePos64(handle, &entry.position);
        ZipEntry out;
        out.name = QString::fromUtf8(name, int(info.size_filename));
        if (readEntry(handle, entry, limits.largestMember, out.data) != ReadMember::Ok) {
            error = QStringLiteral("\"%1\" cannot be read").arg(out.name);
            return false;
        }
        entries.push_back(out);
    }
    return true;
}

}  // namespace qv::jobpackage
