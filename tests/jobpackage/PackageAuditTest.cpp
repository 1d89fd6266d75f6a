// What the job loader tells the audit trail: every trust and policy file read, the package opened
// with its id and signer, and a refusal with its reason; and the package's identity handed on
// with the job.

#include "engine/PackageJob.h"
#include "engine/ProductionJob.h"
#include "engine/RecordStore.h"

#include "uiflash/TestImages.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace qv::engine;

// Keeps every event the loader reports, in arrival order, so each section below can count and
// inspect them by kind after prepare returns.
struct Recorder : AuditSink {
    QVector<AuditEvent> events;
    void note(const AuditEvent& event) override { events.push_back(event); }
    // Selects the recorded events whose kind has the given name under auditKindName, keeping their
    // order; a name that no event carries gives an empty vector, which the isEmpty checks below
    // rely on.
    QVector<AuditEvent> of(const char* kind) const {
        QVector<AuditEvent> found;
        for (const AuditEvent& e : events) {
            if (auditKindName(e.kind) == QLatin1String(kind))
                found.push_back(e);
        }
        return found;
    }
};

void writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    // A failed ASSERT in a void helper returns only from this helper, so the test goes on with the
    // file unwritten; the path is streamed so that the failure names it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(data);
}

TEST(PackageAudit, theLoaderNotesWhatItReadOpenedAndRefused) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // Both variables point into the temporary directory, so the loader reads neither the machine's
    // trusted folder nor its policy; the Unset guard clears them when the test ends, including on
    // an early ASSERT return.
    qputenv("XDG_CONFIG_HOME", work.filePath(QStringLiteral("config")).toUtf8());
    qputenv("QV310_POLICY_FILE", work.filePath(QStringLiteral("policy.json")).toUtf8());
    struct Unset {
        ~Unset() {
            qunsetenv("XDG_CONFIG_HOME");
            qunsetenv("QV310_POLICY_FILE");
        }
    } unset;

    std::vector<uint8_t> image = uitest::pattern(9000, 5);
    uitest::putLe32(image, 4, 0x0000A101);
    const QByteArray bytes(reinterpret_cast<const char*>(image.data()), int(image.size()));
    writeFile(work.filePath(QStringLiteral("mcu.bin")), bytes);
    // The job names mcu.bin together with the SHA-256 of exactly these bytes in hex, so packJob
    // and the loader both find the image as the job describes it.
    writeFile(work.filePath(QStringLiteral("job.json")),
              R"({"steps": [{"program-mcu": "mcu.bin", "sha256": ")" +
                  QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "\"}]}");
    // The policy demands signed jobs: the opened case shows the setting in the policy-read event,
    // and the plain-job case at the end is refused by it.
    writeFile(work.filePath(QStringLiteral("policy.json")), R"({"require_signed": true})");
    const KeyPairResult owner = makeKeyPair(work.filePath(QStringLiteral("owner")));
    // The stranger's key pair is trusted only in the refused case, where it does not match the
    // owner's signature.
    const KeyPairResult stranger = makeKeyPair(work.filePath(QStringLiteral("stranger")));
    ASSERT_TRUE(owner.ok && stranger.ok) << owner.error.toStdString() << stranger.error.toStdString();
    PackRequest pack;
    pack.jobFile = work.filePath(QStringLiteral("job.json"));
    pack.keyFile = owner.secretKeyFile;
    pack.output = work.filePath(QStringLiteral("line.qvpkg"));
    pack.comment = QStringLiteral("order 4711");
    // The limit travels inside the package; the loader counts boards against it in the record
    // store given with the request.
    pack.limit = 500;
    const PackResult packed = packJob(pack);
    ASSERT_TRUE(packed.ok) << packed.error.toStdString();

    // Opened: the identity goes with the job, and the trail says who signed what.
    Recorder opened;
    JobRequest request;
    request.jobFile = pack.output;
    request.trustFiles = QStringList{owner.publicKeyFile};
    request.recordPath = work.filePath(QStringLiteral("records.db"));  // the limit is counted there
    request.audit = &opened;
    JobFailure failure;
    // On refusal prepare returns null and fills failure, whose message is streamed so that a
    // failed assertion shows the reason.
    const std::unique_ptr<ProductionJob> job = ProductionJob::prepare(request, failure);
    ASSERT_TRUE(job) << failure.message.toStdString();
    ASSERT_TRUE(job->package());
    EXPECT_EQ(job->package()->packageId, packed.identity.packageId);
    EXPECT_EQ(job->package()->signerKeyId, owner.keyId);
    EXPECT_EQ(job->package()->comment, QStringLiteral("order 4711"));
    EXPECT_EQ(job->package()->limit, std::optional<qint64>(500));
    EXPECT_EQ(job->plan().images.size(), 1);
    EXPECT_EQ(job->plan().images.at(0).data, bytes);
    // Each prepare reads the policy file exactly once, and the event text carries the setting that
    // was read.
    ASSERT_EQ(opened.of("policy-file-read").size(), 1);
    EXPECT_TRUE(opened.of("policy-file-read").at(0).text.contains(QLatin1String("require_signed true")));
    ASSERT_EQ(opened.of("trust-file-read").size(), 1);
    EXPECT_EQ(opened.of("trust-file-read").at(0).signer, owner.keyId);
    ASSERT_EQ(opened.of("package-opened").size(), 1);
    EXPECT_EQ(opened.of("package-opened").at(0).packageId, packed.identity.packageId);
    EXPECT_EQ(opened.of("package-opened").at(0).signer, owner.keyId);
    EXPECT_TRUE(opened.of("package-refused").isEmpty());

    // Refused: the reason, with the signer the signature names.
    Recorder refused;
    // The same package with only the stranger's key trusted: the signature still names the owner's
    // key, and the refused event reports that signer rather than a trusted one.
    request.trustFiles = QStringList{stranger.publicKeyFile};
    request.audit = &refused;
    EXPECT_FALSE(ProductionJob::prepare(request, failure));
    EXPECT_EQ(failure.code, kExitFileProblem);
    ASSERT_EQ(refused.of("package-refused").size(), 1);
    EXPECT_EQ(refused.of("package-refused").at(0).signer, owner.keyId);
    // The audit text and the caller's failure message are the same string.
    EXPECT_EQ(refused.of("package-refused").at(0).text, failure.message);
    EXPECT_TRUE(refused.of("package-opened").isEmpty());

    // A plain job under the policy is refused by the loader, before any package is looked at.
    Recorder plain;
    // Only the job file changes: trust, policy and record path stay as they were, so the same
    // store collects the events of all three prepares.
    request.jobFile = pack.jobFile;
    request.audit = &plain;
    EXPECT_FALSE(ProductionJob::prepare(request, failure));
    EXPECT_TRUE(failure.message.contains(QLatin1String("signed packages"))) << failure.message.toStdString();
    // The policy is still read, once, even though this job is refused before any package is looked
    // at.
    EXPECT_EQ(plain.of("policy-file-read").size(), 1);

    // The run's record store keeps the same trail, the refusals included, and its chain is whole.
    QVector<AuditRow> rows;
    QString error;
    // All three prepare calls shared request.recordPath, so the rows hold the opened run and both
    // refusals.
    ASSERT_TRUE(readAuditRows(request.recordPath, rows, error)) << error.toStdString();
    QStringList kinds;
    for (const AuditRow& row : rows)
        kinds << row.kindName;
    EXPECT_TRUE(kinds.contains(QLatin1String("package-opened"))) << kinds.join(',').toStdString();
    EXPECT_TRUE(kinds.contains(QLatin1String("package-refused"))) << kinds.join(',').toStdString();
    // The chain check runs over every row read, the refusals included, and error carries its
    // reason when it fails.
    EXPECT_TRUE(verifyAuditChain(rows, error)) << error.toStdString();
}

}  // namespace
