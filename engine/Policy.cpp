/*
 * Finds the line's policy file and reads it whole or refuses it. policyFilePath takes the path
 * from QV310_POLICY_FILE, or else from a fixed place for the platform. readPolicy resets the
 * Policy and treats a missing file as nothing required. Otherwise it reads at most 64 KiB, refuses
 * repeated keys, anything but a JSON object, unknown keys and values that are not booleans, and
 * notes the outcome in the audit sink, whether refused or accepted.
 */
#include "Policy.h"

#include "BoundedRead.h"
#include "qtsupport/StrictJson.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace qv::engine {

QString policyFilePath() {
    const QString given = qEnvironmentVariable("QV310_POLICY_FILE");
    if (!given.isEmpty())
        return given;
#ifdef _WIN32
    const QString folder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return QDir(folder).filePath(QStringLiteral("policy.json"));
#else
    return QStringLiteral("/etc/qv310-isp/policy.json");
#endif
}

bool readPolicy(Policy& policy, QString& error, AuditSink* audit) {
    // Reset first, so a missing file or any refusal leaves requireSigned false and file empty
    // rather than values from an earlier call.
    policy = Policy();
    const QString path = policyFilePath();
    if (!QFileInfo::exists(path))
        return true;
    const auto refuse = [&](const QString& why) {
        error = QStringLiteral("%1: %2; the line's policy cannot be known, so nothing runs").arg(path, why);
        if (audit)
            audit->note({AuditKind::PolicyFileRead, QString(), QString(), error, {}, {}, {}});
        return false;
    };
    QByteArray text;
    QString why;
    const ReadOutcome read = readBounded(path, 64 * 1024, text, why);
    if (read == ReadOutcome::TooLong)
        return refuse(QStringLiteral("too large for a policy file"));
    if (read != ReadOutcome::Read)
        return refuse(why);
    // Checked on the raw text because a parsed QJsonObject holds each key once, so a repetition
    // could no longer be seen after parsing; the key is cut to 64 characters in the message.
    if (const QString repeated = repeatedJsonKey(text); !repeated.isEmpty())
        return refuse(QStringLiteral("\"%1\" is given twice").arg(repeated.left(64)));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(QStringLiteral("not a JSON object"));
    const QJsonObject top = document.object();
    // An empty object {} passes this loop and leaves requireSigned false, just as a missing file
    // does.
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (it.key() != QLatin1String("require_signed"))
            return refuse(QStringLiteral("unknown key \"%1\"").arg(it.key()));
        if (!it.value().isBool())
            return refuse(QStringLiteral("\"require_signed\" must be true or false"));
    }
    policy.requireSigned = top.value(QStringLiteral("require_signed")).toBool(false);
    policy.file = path;
    if (audit) {
        audit->note({AuditKind::PolicyFileRead, QString(), QString(),
                     QStringLiteral("%1: require_signed %2").arg(path, policy.requireSigned ? "true" : "false"), {}, {}, {}});
    }
    return true;
}

}  // namespace qv::engine
