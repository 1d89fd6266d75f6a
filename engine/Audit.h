#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace qv::engine {

// What a run knows of the signed package its job came from: handed to the record store with the
// job, so that the rows of a packaged run and its counts name the package.
struct PackageIdentity {
    QString packageId;    // the package's UUID
    QString signerKeyId;  // the signing key's id, 16 hex digits
    QString comment;
    std::optional<qint64> limit;  // boards at most; none: no limit
    std::optional<QDateTime> notBefore;
    std::optional<QDateTime> notAfter;
};

// One line of the audit trail: a package opened or refused, a trust or policy file read.
struct AuditEvent {
    QString kind;       // "package-opened", "package-refused", "trust-read", "policy-read"
    QString packageId;  // empty when none is known (a package refused before its manifest was read)
    QString signer;     // the signing key's id, when known
    QString text;       // what happened, in one line: the file, the reason of a refusal
};

// Where the audit lines go. The default keeps nothing; the record stores keep them.
class AuditSink {
  public:
    virtual ~AuditSink() = default;
    virtual void note(const AuditEvent& event) { (void)event; }
};

}  // namespace qv::engine
