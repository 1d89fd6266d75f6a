/*
 * Maps audit kinds to and from the names stored in rows, keeps the operator name for the process,
 * stamps events with time, host and user, and builds and checks the SHA-256 hash chain of the
 * audit trail. setAuditOperator and auditUser share one name guarded by a mutex, and auditStamped
 * takes its user from auditUser. verifyAuditChain recomputes each row's hash with auditRowHash,
 * then follows the previousHash links in row order.
 */
#include "Audit.h"

#include "Events.h"

#include <QCryptographicHash>
#include <QSysInfo>
#include <QtGlobal>

#include <mutex>

namespace qv::engine {

namespace {

struct KindName {
    AuditKind kind;
    const char* name;
};
// Both lookups walk this one table: a kind absent from it gets an empty name, and a name absent
// from it is refused.
const KindName kKindNames[] = {
    {AuditKind::PackageOpened, "package-opened"}, {AuditKind::PackageRefused, "package-refused"},
    {AuditKind::RunStarted, "run-started"},       {AuditKind::RunEnded, "run-ended"},
    {AuditKind::LimitReached, "limit-reached"},   {AuditKind::TrustFileRead, "trust-file-read"},
    {AuditKind::PolicyFileRead, "policy-file-read"},
};

std::mutex operatorMutex;
QString operatorName;

void addField(QByteArray& content, const QString& field) {
    const QByteArray bytes = field.toUtf8();
    // The byte-length prefix keeps field boundaries unambiguous: fields "a" and "bc" give
    // "1:a,2:bc," while "ab" and "c" give "2:ab,1:c,", so they hash differently. The length counts
    // UTF-8 bytes, not characters.
    content += QByteArray::number(bytes.size()) + ':' + bytes + ',';
}

}  // namespace

QString auditKindName(AuditKind kind) {
    for (const KindName& k : kKindNames) {
        if (k.kind == kind)
            return QString::fromLatin1(k.name);
    }
    return QString();
}

bool auditKindFromName(const QString& name, AuditKind& kind) {
    for (const KindName& k : kKindNames) {
        if (name == QLatin1String(k.name)) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

void setAuditOperator(const QString& name) {
    std::lock_guard<std::mutex> lock(operatorMutex);
    operatorName = name;
}

QString auditUser() {
    {
        std::lock_guard<std::mutex> lock(operatorMutex);
        // The lock covers only the operator read, so the environment lookups below run without it;
        // an empty operator falls through to the OS user.
        if (!operatorName.isEmpty())
            return operatorName;
    }
#ifdef _WIN32
    const QString user = qEnvironmentVariable("USERNAME");
#else
    const QString user = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
#endif
    return user.isEmpty() ? QStringLiteral("unknown") : user;
}

// Only empty fields are filled, so an event stamped earlier (such as one replayed from a
// QueuedAudit) keeps its own time, host and user.
AuditEvent auditStamped(AuditEvent event) {
    if (event.time.isEmpty())
        event.time = utcNow();
    if (event.host.isEmpty())
        event.host = QSysInfo::machineHostName();
    if (event.user.isEmpty())
        event.user = auditUser();
    return event;
}

QString auditRowHash(const QString& kindName, const AuditEvent& event, const QString& previousHash) {
    QByteArray content;
    for (const QString* field : {&event.time, &event.host, &event.user, &kindName, &event.packageId, &event.signer,
                                 &event.text, &previousHash})
        addField(content, *field);
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

bool verifyAuditChain(const QVector<AuditRow>& rows, QString& fault) {
    // Starting empty means the first row must carry an empty previousHash.
    QString previous;  // the hash the next row must link to
    for (int i = 0; i < rows.size(); ++i) {
        const AuditRow& row = rows.at(i);
        // The content check comes before the link check, so an edited row is reported as changed,
        // not as a broken link.
        if (row.hash != auditRowHash(row.kindName, row.event, row.previousHash)) {
            fault = QStringLiteral("audit row %1 was changed: its content does not match its hash").arg(row.id);
            return false;
        }
        if (row.previousHash == previous) {
            previous = row.hash;
            continue;
        }
        // Two rows linking to the same predecessor: the first of them was put in between.
        if (i > 0 && row.previousHash == rows.at(i - 1).previousHash) {
            fault = QStringLiteral("audit row %1 was inserted: audit row %2 does not link to it")
                        .arg(rows.at(i - 1).id)
                        .arg(row.id);
        } else if (i == 0) {
            fault = QStringLiteral("audit row %1 is not the first row: a row before it was removed").arg(row.id);
        } else {
            fault = QStringLiteral("audit row %1 does not follow audit row %2: a row between them was removed "
                                   "(or audit row %2 was rewritten)")
                        .arg(row.id)
                        .arg(rows.at(i - 1).id);
        }
        return false;
    }
    return true;
}

}  // namespace qv::engine
