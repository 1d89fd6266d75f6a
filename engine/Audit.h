#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

#include <optional>

namespace qv::engine {

// What the record store needs to know of a signed package: whose it is and how many boards it
// allows, when. A plain job has none.
struct PackageIdentity {
    QString packageId;    // a UUID, new for every package packed
    QString signerKeyId;  // the key id of the key that signed it (hex)
    QString comment;
    std::optional<qint64> limit;  // at most this many boards; none: no limit
    QDateTime notBefore;          // UTC; invalid: open
    QDateTime notAfter;           // UTC; invalid: open
};

// A package's counts as "qv310 limits" shows them.
struct PackageCounts {
    PackageIdentity package;
    qint64 spent = 0;     // boards that passed, or were sent anything of their image
    qint64 reserved = 0;  // taken by a board whose run has not finished (or was killed): never free again
};

// What an audit row says happened.
enum class AuditKind {
    PackageOpened,
    PackageRefused,  // text: the reason
    RunStarted,
    RunEnded,
    LimitReached,
    TrustFileRead,   // text: the file
    PolicyFileRead,  // text: the file
};

// The name an audit row keeps for its kind ("package-opened", "limit-reached", ...), and back
// (false for a name this program does not write).
QString auditKindName(AuditKind kind);
bool auditKindFromName(const QString& name, AuditKind& kind);

// One row of the audit trail. time, host and user are filled when empty (auditStamped): the UTC
// time now, this machine's name, and the operator (--operator NAME) or the OS user.
struct AuditEvent {
    AuditKind kind = AuditKind::RunStarted;
    QString packageId;
    QString signer;
    QString text;
    QString time;  // ISO 8601 UTC with milliseconds
    QString host;
    QString user;
};

// The operator named on the command line (--operator NAME) for every later audit row of this
// process; empty: the OS user.
void setAuditOperator(const QString& name);
// The operator, or the OS user this process runs as.
QString auditUser();
// The event with its empty time, host and user filled.
AuditEvent auditStamped(AuditEvent event);

// Where audit events go. The record stores keep them as rows of their audit trail; the default
// keeps nothing (no --record).
class AuditSink {
  public:
    virtual ~AuditSink() = default;
    virtual void note(const AuditEvent& event) { (void)event; }
};

// Keeps the events noted before a store is open (a trust or policy file read first) and hands
// them to the store once there is one.
class QueuedAudit : public AuditSink {
  public:
    void note(const AuditEvent& event) override { events_.push_back(auditStamped(event)); }
    void replayInto(AuditSink& sink) {
        for (const AuditEvent& e : events_)
            sink.note(e);
        events_.clear();
    }
    const QVector<AuditEvent>& events() const { return events_; }

  private:
    QVector<AuditEvent> events_;
};

// The hash chain of the audit trail. Each row holds the SHA-256 (hex) of the row before it
// ("" for the first) and of its own content with that link, so a row changed, removed or put in
// between breaks the chain where it happened. The content is every field as UTF-8, each as its
// length in bytes (decimal), ':', the bytes and ',', in this order: time, host, user, kind,
// package id, signer, text, the previous row's hash. (The PostgreSQL store computes the same in
// SQL.)
QString auditRowHash(const QString& kindName, const AuditEvent& event, const QString& previousHash);

// One stored row as read back for checking and export.
struct AuditRow {
    qint64 id = 0;
    AuditEvent event;
    QString kindName;  // as stored (a changed kind may be no kind this program writes)
    QString previousHash;
    QString hash;
};

// Walks the rows in their order and finds the first one at fault: false with the reason naming
// that row (changed, removed before it, or inserted), true when the chain is whole.
bool verifyAuditChain(const QVector<AuditRow>& rows, QString& fault);

}  // namespace qv::engine
