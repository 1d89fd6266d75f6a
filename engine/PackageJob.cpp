/*
 * Handles signed job packages: finding trusted public keys, opening a package into a parsed job
 * with its image bytes, making a key pair, and packing a job with its images into a signed
 * package. openJobPackage reads every trusted key first, then the package, lets jobpackage verify
 * it, and parses its job member under a fixed root so that a step can name only a manifest image.
 * packJob judges the job and each image as a run would, rewrites each step to name its member,
 * signs the manifest, and reopens its own output before saving it. Without QV_WITH_PACKAGES, all
 * three operations refuse with one fixed message.
 */
#include "PackageJob.h"

#include "BoundedRead.h"
#include "ImageCheck.h"
#include "Steps.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <cerrno>
#include <cstring>

#ifdef QV_WITH_PACKAGES
#include "jobpackage/Package.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
#endif

namespace qv::engine {

// The suffix is matched regardless of case, so "line.QVPKG" counts as a package.
bool isPackagePath(const QString& path) {
    return path.endsWith(QLatin1String(".qvpkg"), Qt::CaseInsensitive);
}

// The given files come first, in their given order, then every *.pub in each trusted folder,
// sorted by name. A folder that does not exist adds nothing, and a file that is both given and
// found is listed twice.
QStringList trustedKeyFiles(const QStringList& given) {
    QStringList files = given;
    QStringList folders;
#ifdef _WIN32
    // applicationDirPath needs an application object, so without one Windows has no trusted folder
    // beyond the given files.
    if (QCoreApplication::instance())
        folders << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("trusted"));
#else
    // XDG_CONFIG_HOME is used when set, otherwise ~/.config. The per-user folder is searched
    // before the system one under /etc.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::home().filePath(QStringLiteral(".config"));
    folders << QDir(config).filePath(QStringLiteral("qv310-isp/trusted")) << QStringLiteral("/etc/qv310-isp/trusted");
#endif
    for (const QString& folder : folders) {
        const QDir dir(folder);
        for (const QString& name : dir.entryList({QStringLiteral("*.pub")}, QDir::Files, QDir::Name))
            files << dir.filePath(name);
    }
    return files;
}

#ifndef QV_WITH_PACKAGES

namespace {
const QString kNoPackages = QStringLiteral("this build of qv310 has no signed packages (.qvpkg)");
}

// Refuses as a file problem, while makeKeyPair and packJob below refuse as usage errors. The trust
// list and the audit sink are ignored.
PackagedJob openJobPackage(const QString& path, const QStringList&, AuditSink*) {
    PackagedJob result;
    result.code = kExitFileProblem;
    result.error = QStringLiteral("%1: %2; refused").arg(path, kNoPackages);
    return result;
}

KeyPairResult makeKeyPair(const QString&) {
    KeyPairResult result;
    result.code = kExitUsage;
    result.error = kNoPackages;
    return result;
}

PackResult packJob(const PackRequest&) {
    PackResult result;
    result.code = kExitUsage;
    result.error = kNoPackages;
    return result;
}

#else

namespace {

// The largest key file read.
constexpr qint64 kLargestKeyFile = 4096;

}  // namespace

PackagedJob openJobPackage(const QString& path, const QStringList& trustFiles, AuditSink* audit) {
    PackagedJob result;
    // The audit sink may be null; then nothing is noted, but refusals still return as usual.
    const auto note = [audit](AuditKind kind, const QString& packageId, const QString& signer, const QString& text) {
        if (audit)
            audit->note({kind, packageId, signer, text, {}, {}, {}});
    };
    // Every refusal is prefixed with the package path, gets kExitFileProblem and is noted as
    // PackageRefused. A package id and signer are attached only when the caller passes them.
    const auto refuse = [&](const QString& why, const QString& packageId = QString(), const QString& signer = QString()) {
        result.ok = false;
        result.code = kExitFileProblem;
        result.error = QStringLiteral("%1: %2").arg(path, why);
        note(AuditKind::PackageRefused, packageId, signer, result.error);
        return result;
    };

    // The trusted keys: a key file that cannot be read is refused, never skipped.
    QVector<jobpackage::PublicKey> keys;
    // Keys are read before the package is looked at, so one unreadable or malformed key file
    // refuses every package. Such a file is noted twice: once as a trust-file read and once as the
    // refusal.
    for (const QString& file : trustedKeyFiles(trustFiles)) {
        QByteArray text;
        QString why;
        const ReadOutcome read = readBounded(file, kLargestKeyFile, text, why);
        jobpackage::PublicKey key;
        // An over-long key has its reason replaced so that the message says why; the test below
        // then refuses it, because the outcome is not Read.
        if (read == ReadOutcome::TooLong)
            why = QStringLiteral("too large for a public key");
        if (read != ReadOutcome::Read || !jobpackage::readPublicKey(text, key, why)) {
            const QString error = QStringLiteral("trusted key %1: %2").arg(file, why);
            note(AuditKind::TrustFileRead, QString(), QString(), error);
            return refuse(error);
        }
        // Each accepted key is noted with its id before the next file is read.
        note(AuditKind::TrustFileRead, QString(), key.idText(), QStringLiteral("%1: key %2").arg(file, key.idText()));
        keys.push_back(key);
    }

    const QFileInfo info(path);
    if (!info.exists())
        return refuse(QStringLiteral("no such file"));
    if (info.isDir())
        return refuse(QStringLiteral("is a folder, not a file"));
    const jobpackage::ReadLimits limits;
    QByteArray zip;
    QString why;
    // The whole package is read into memory, bounded by limits.largestPackage.
    const ReadOutcome read = readBounded(path, limits.largestPackage, zip, why);
    if (read == ReadOutcome::TooLong)
        return refuse(QStringLiteral("larger than a package can be (%1 bytes)").arg(limits.largestPackage));
    if (read != ReadOutcome::Read)
        return refuse(why);
    // Having no key at all is checked only after the package is read, so a missing or unreadable
    // package file is reported first.
    if (keys.isEmpty())
        return refuse(QStringLiteral("no trusted key (give --trust FILE.pub, or put the signer's .pub in a trusted "
                                     "folder); refused"));

    // The current UTC time is passed in, along with the same limits that bounded the read above.
    const jobpackage::OpenedPackage opened = jobpackage::openPackage(zip, keys, QDateTime::currentDateTimeUtc(), limits);
    const QString signer = jobpackage::keyIdText(opened.signer);
    // For these four refusal kinds the audit entry names no signer; for every other refusal it
    // carries the signer openPackage reported.
    if (!opened.ok())
        return refuse(opened.error, opened.manifest.packageId,
                      opened.refusal == jobpackage::Refusal::NotZip || opened.refusal == jobpackage::Refusal::BadEntryName ||
                              opened.refusal == jobpackage::Refusal::Unsigned || opened.refusal == jobpackage::Refusal::TooLarge
                          ? QString()
                          : signer);
    const jobpackage::Manifest& manifest = opened.manifest;

    // The job: its steps name members of the package, and nothing else.
    const QString root = QDir::cleanPath(QDir(QDir::rootPath()).filePath(QStringLiteral("qv310-package")));
    ParsedJob parsed = parseJob(opened.members.value(manifest.job.name), root);
    if (!parsed.ok)
        return refuse(QStringLiteral("member \"%1\": %2").arg(manifest.job.name, parsed.error), manifest.packageId, signer);
    // A packaged job must use the line's own flash catalogue, so any "flash-ini" in it refuses the
    // package.
    if (!parsed.job.flashIni.isEmpty()) {
        return refuse(QStringLiteral("member \"%1\": a packaged job takes the line's flash catalogue; \"flash-ini\" "
                                     "is refused")
                          .arg(manifest.job.name),
                      manifest.packageId, signer);
    }
    for (int i = 0; i < parsed.job.steps.size(); ++i) {
        Step& step = parsed.job.steps[i];
        const QString member = QDir(root).relativeFilePath(step.file);
        bool named = false;
        // Only the manifest's image entries count, so a step naming the job member itself, or any
        // other member not listed as an image, is refused.
        for (const jobpackage::ManifestMember& image : manifest.images)
            named = named || image.name == member;
        if (!named) {
            return refuse(QStringLiteral("member \"%1\": step %2 names \"%3\", which the manifest does not")
                              .arg(manifest.job.name)
                              .arg(i + 1)
                              .arg(member),
                          manifest.packageId, signer);
        }
        // From here on, step.file is "package path/member", a name for messages only. The bytes go
        // into result.images in step order, so images[i] belongs to steps[i], and an image shared
        // by several steps is pushed once for each of them.
        step.file = path + QLatin1Char('/') + member;
        result.images.push_back(opened.members.value(member));
    }
    // parseJob does not fill the digest, so it is computed here over the job member's exact bytes.
    parsed.job.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(opened.members.value(manifest.job.name), QCryptographicHash::Sha256).toHex());
    result.parsed = parsed;
    result.identity.packageId = manifest.packageId;
    result.identity.signerKeyId = signer;
    result.identity.comment = manifest.comment;
    result.identity.limit = manifest.limit;
    // A window end the manifest does not set becomes an invalid QDateTime.
    result.identity.notBefore = manifest.notBefore.value_or(QDateTime());
    result.identity.notAfter = manifest.notAfter.value_or(QDateTime());
    result.ok = true;
    // The opening is noted only after every check has passed, with the comment in brackets when
    // the manifest has one.
    note(AuditKind::PackageOpened, manifest.packageId, signer,
         QStringLiteral("%1: package %2 signed by %3%4")
             .arg(path, manifest.packageId, signer,
                  manifest.comment.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(manifest.comment)));
    return result;
}

namespace {

// Writes a new file that must not exist; on POSIX a secret one is created readable by its owner
// only from the start (never widened and narrowed afterwards).
bool writeNewFile(const QString& path, const QByteArray& data, bool secret, QString& error) {
#ifndef _WIN32
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL refuses any existing path, a symlink included, and the mode is set at creation: a
    // secret file is 0600 from its first byte, less whatever the umask removes.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) {
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    qint64 done = 0;
    // write may take fewer bytes than asked, so the loop resumes at done and retries a call
    // interrupted by a signal.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // On a failed write the partly written file is closed and removed, so no partial key is
        // left behind.
        if (n <= 0) {
            error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            ::unlink(native.constData());
            return false;
        }
        done += n;
    }
    // fsync comes before close, so success is reported only once the data has been handed to the
    // disk; a failure at either step removes the file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::unlink(native.constData());
        return false;
    }
    return true;
#else
    (void)secret;
    // On Windows, NewOnly refuses an existing file in the same way. secret has no effect there, so
    // the file takes the folder's default access.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(data) != data.size() || !file.flush()) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        file.close();
        file.remove();
        return false;
    }
    file.close();
    return true;
#endif
}

}  // namespace

KeyPairResult makeKeyPair(const QString& name) {
    KeyPairResult result;
    // The code stays kExitFileProblem on every early return and becomes kExitOk only once both
    // files are written.
    result.code = kExitFileProblem;
    result.secretKeyFile = name + QStringLiteral(".key");
    result.publicKeyFile = name + QStringLiteral(".pub");
    // Both names are checked before any key is generated, so an existing .pub stops keygen even
    // when the .key name is free.
    for (const QString& file : {result.secretKeyFile, result.publicKeyFile}) {
        if (QFileInfo::exists(file)) {
            result.error = QStringLiteral("%1 exists already; keygen never replaces a key").arg(file);
            return result;
        }
    }
    jobpackage::PublicKey publicKey;
    jobpackage::SecretKey secretKey;
    if (!jobpackage::generateKeyPair(publicKey, secretKey)) {
        result.error = QStringLiteral("the signature library cannot start");
        return result;
    }
    QByteArray secretText = jobpackage::secretKeyFile(secretKey);
    const bool wrote = writeNewFile(result.secretKeyFile, secretText, true, result.error);
    // The secret text is overwritten with zeros whether or not the write succeeded.
    secretText.fill('\0');
    if (!wrote)
        return result;
    // If the public half cannot be written, the secret file is removed, so a failure leaves
    // neither file behind.
    if (!writeNewFile(result.publicKeyFile, jobpackage::publicKeyFile(publicKey), false, result.error)) {
        QFile::remove(result.secretKeyFile);
        return result;
    }
    result.keyId = publicKey.idText();
    result.ok = true;
    result.code = kExitOk;
    return result;
}

PackResult packJob(const PackRequest& request) {
    PackResult result;
    const auto fail = [&result](int code, const QString& why) {
        result.ok = false;
        result.code = code;
        result.error = why;
        return result;
    };
    // An existing output is refused before any work is done; the QSaveFile below would otherwise
    // replace it.
    if (QFileInfo::exists(request.output))
        return fail(kExitFileProblem, QStringLiteral("%1 exists already; pack never replaces a file").arg(request.output));
    // Only a window that ends before it starts is refused. Equal times are allowed, as is either
    // end given alone.
    if (request.notBefore && request.notAfter && *request.notAfter < *request.notBefore)
        return fail(kExitUsage, QStringLiteral("--not-after lies before --not-before"));

    // The key: only one without a password.
    QByteArray keyText;
    QString why;
    // The key file is bounded to 4096 bytes, and its text is zeroed on both the failure path and
    // the success path.
    const ReadOutcome keyRead = readBounded(request.keyFile, 4096, keyText, why);
    jobpackage::SecretKey key;
    if (keyRead == ReadOutcome::TooLong)
        why = QStringLiteral("too large for a secret key");
    if (keyRead != ReadOutcome::Read || !jobpackage::readSecretKey(keyText, key, why)) {
        keyText.fill('\0');
        return fail(kExitFileProblem, QStringLiteral("%1: %2").arg(request.keyFile, why));
    }
    keyText.fill('\0');

    // The job and every image, judged as a run judges them.
    const ParsedJob parsed = readJobFile(request.jobFile);
    if (!parsed.ok)
        return fail(kExitFileProblem, parsed.error);
    if (!parsed.job.flashIni.isEmpty()) {
        return fail(kExitFileProblem, QStringLiteral("%1: a packaged job takes the line's flash catalogue; remove "
                                                     "\"flash-ini\" to pack it")
                                          .arg(request.jobFile));
    }
    // The job is read a second time because the packaged job is built from these bytes. Matching
    // readJobFile's digest shows they are the bytes that were parsed and checked.
    QByteArray jobText;
    if (readBounded(request.jobFile, kLargestJobFile, jobText, why) != ReadOutcome::Read ||
        QString::fromLatin1(QCryptographicHash::hash(jobText, QCryptographicHash::Sha256).toHex()) != parsed.job.sha256)
        return fail(kExitFileProblem, QStringLiteral("%1: changed while it was read").arg(request.jobFile));

    // Each image once, as images/NAME.
    QMap<QString, QString> memberOfPath;  // absolute path -> member
    QVector<jobpackage::ZipEntry> images;
    jobpackage::Manifest manifest;
    QStringList stepMembers;
    for (const Step& step : parsed.job.steps) {
        // checkImage reads each step's file and refuses whatever a run would refuse, including a
        // digest that differs from the step's pinned one.
        const CheckedImage image = checkImage(step);
        if (!image.ok)
            return fail(kExitFileProblem, image.error);
        // A path already packed reuses its member, so two steps on one image store it only once.
        QString member = memberOfPath.value(image.path);
        if (member.isEmpty()) {
            // The member is "images/" plus the bare file name, so two different paths with one
            // name, such as a/app.bin and b/app.bin, would collide and are refused.
            member = QStringLiteral("images/") + QFileInfo(image.path).fileName();
            for (const jobpackage::ZipEntry& other : images) {
                if (other.name == member)
                    return fail(kExitFileProblem,
                                QStringLiteral("%1: two different images are named %2; rename one to pack the job")
                                    .arg(request.jobFile, QFileInfo(image.path).fileName()));
            }
            if (!jobpackage::isPlainMemberName(member))
                return fail(kExitFileProblem, QStringLiteral("%1: a name a package cannot hold").arg(image.path));
            memberOfPath.insert(image.path, member);
            // images and manifest.images grow together in first-use order, while stepMembers gets
            // one entry per step.
            images.push_back({member, image.data});
            manifest.images.push_back({member, image.sha256, image.size});
        }
        stepMembers << member;
    }

    // The packaged job: the same steps and options, each step naming its member.
    QJsonObject top = QJsonDocument::fromJson(jobText).object();
    QJsonArray steps = top.value(QStringLiteral("steps")).toArray();
    for (int i = 0; i < steps.size(); ++i) {
        QJsonObject object = steps.at(i).toObject();
        // The operation's key now names the member instead of the local file, for example
        // "program-mcu": "images/app.bin".
        object.insert(commandName(parsed.job.steps.at(i).command), stepMembers.at(i));
        steps[i] = object;
    }
    top.insert(QStringLiteral("steps"), steps);
    const QByteArray packagedJob = QJsonDocument(top).toJson(QJsonDocument::Indented);

    // The time is cut to whole seconds in UTC, and the same value goes to the manifest, the
    // signature text and writeZip.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    manifest.packageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    manifest.job = {QStringLiteral("job.json"),
                    QString::fromLatin1(QCryptographicHash::hash(packagedJob, QCryptographicHash::Sha256).toHex()),
                    packagedJob.size()};
    manifest.limit = request.limit;
    manifest.notBefore = request.notBefore;
    manifest.notAfter = request.notAfter;
    manifest.packedAt = now;
    manifest.comment = request.comment;
    // The signer id comes from the secret key's own public half, so it names the key that actually
    // signs.
    manifest.signer = key.publicKey().idText();
    const QByteArray manifestBytes = jobpackage::manifestText(manifest);
    // Only the manifest bytes are signed; the manifest lists the digest and size of the job and of
    // each image.
    const QByteArray signature = jobpackage::signDetached(
        key, manifestBytes,
        QStringLiteral("qv310 package %1 packed %2").arg(manifest.packageId, now.toString(Qt::ISODate)));

    // The manifest and signature go first, then the job, then the images in first-use order.
    QVector<jobpackage::ZipEntry> entries{{QString::fromLatin1(jobpackage::kManifestName), manifestBytes},
                                          {QString::fromLatin1(jobpackage::kSignatureName), signature},
                                          {manifest.job.name, packagedJob}};
    entries += images;
    QByteArray zip;
    if (!jobpackage::writeZip(entries, now, zip, why))
        return fail(kExitFileProblem, QStringLiteral("%1: %2").arg(request.output, why));
    // Read back as a line will read it, at a time inside its window.
    QDateTime inside = now;
    // The read-back time is clamped into the package's window: with notBefore a week ahead the
    // check runs at notBefore, and with notAfter already past it runs at notAfter. A package meant
    // for later therefore still reads back now.
    if (manifest.notBefore && inside < *manifest.notBefore)
        inside = *manifest.notBefore;
    if (manifest.notAfter && inside > *manifest.notAfter)
        inside = *manifest.notAfter;
    // Only the signing key is trusted for this check. If the bytes just made cannot be opened,
    // nothing is written.
    const jobpackage::OpenedPackage check = jobpackage::openPackage(zip, {key.publicKey()}, inside);
    if (!check.ok())
        return fail(kExitFileProblem, QStringLiteral("%1: the package made does not read back: %2").arg(request.output, check.error));

    // QSaveFile writes to a temporary file and replaces the output only on commit, so a failed
    // write leaves no partial package.
    QSaveFile out(request.output);
    if (!out.open(QIODevice::WriteOnly) || out.write(zip) != zip.size() || !out.commit())
        return fail(kExitFileProblem, QStringLiteral("%1: %2").arg(request.output, out.errorString()));
    result.ok = true;
    result.code = kExitOk;
    result.identity.packageId = manifest.packageId;
    result.identity.signerKeyId = manifest.signer;
    result.identity.comment = manifest.comment;
    result.identity.limit = manifest.limit;
    result.identity.notBefore = manifest.notBefore.value_or(QDateTime());
    result.identity.notAfter = manifest.notAfter.value_or(QDateTime());
    // Counts distinct images, not steps.
    result.images = images.size();
    return result;
}

#endif

}  // namespace qv::engine
