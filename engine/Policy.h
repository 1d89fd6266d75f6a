#pragma once

#include "Audit.h"

#include <QString>

namespace qv::engine {

// The line's policy, from a file an administrator keeps: /etc/qv310-isp/policy.json (on Windows
// policy.json beside the program), or the file QV310_POLICY_FILE names. {"require_signed": true}
// refuses every job that is not a signed package and every subcommand that writes a plain image.
struct Policy {
    bool requireSigned = false;
    QString file;  // the file read; empty when there is none
};

// The policy file's path (QV310_POLICY_FILE wins).
QString policyFilePath();

// No file: nothing required. A file that is there but cannot be read, or is not a JSON object of
// known keys, is refused: a policy read halfway is no policy. The reading is noted in audit.
bool readPolicy(Policy& policy, QString& error, AuditSink* audit = nullptr);

}  // namespace qv::engine
