#pragma once

#include "Audit.h"
#include "JobFile.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

namespace qv::engine {

// True for a signed job package's file name (*.qvpkg).
bool isPackagePath(const QString& path);

// The trusted keys' files: those given (--trust), then *.pub in $XDG_CONFIG_HOME/qv310-isp/trusted/
// and /etc/qv310-isp/trusted/ (on Windows, trusted\ beside the program).
QStringList trustedKeyFiles(const QStringList& given);

// A job taken from a signed package: the job parsed (its steps name "PACKAGE/member"), each step's
// image bytes as the package holds them (pinned by the manifest), and what the package is.
struct PackagedJob {
    bool ok = false;
    int code = 0;   // the exit code of a refusal
    QString error;  // names the package and the member at fault
    ParsedJob parsed;
    QVector<QByteArray> images;  // one per step
    PackageIdentity identity;
};

// Opens the package at path and checks it against the trusted keys: the signature, every member
// against the manifest, nothing else in the zip used, the date window; every opening and refusal
// is noted in audit. Nothing is sent to a programmer here, and nothing is written to disk.
PackagedJob openJobPackage(const QString& path, const QStringList& trustFiles, AuditSink* audit = nullptr);

// A new signing key pair: NAME.key (the secret key, created readable by its owner only, never
// printed) and NAME.pub, in minisign's formats. Neither file may exist already. On success the
// key's id and the public key's path.
struct KeyPairResult {
    bool ok = false;
    int code = 0;
    QString error;
    QString keyId;
    QString publicKeyFile;
    QString secretKeyFile;
};
KeyPairResult makeKeyPair(const QString& name);

// What `qv310 pack` asks for.
struct PackRequest {
    QString jobFile;
    QString keyFile;
    QString output;  // must not exist
    std::optional<qint64> limit;
    std::optional<QDateTime> notBefore;
    std::optional<QDateTime> notAfter;
    QString comment;
};
struct PackResult {
    bool ok = false;
    int code = 0;
    QString error;
    PackageIdentity identity;
    int images = 0;
};
// Packs a job file and every image it names, each checked as a run checks it, with a signed
// manifest. The package is checked by reading it back before it is written.
PackResult packJob(const PackRequest& request);

}  // namespace qv::engine
