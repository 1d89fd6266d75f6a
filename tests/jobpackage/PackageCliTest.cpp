// Signed packages end to end: qv310 keygen and pack, then qv310 run and station against virtual
// programmers. A package that is not exactly what its signer packed is refused before anything is
// sent; minisign reads what qv310 signs and signs what qv310 accepts; the line's policy refuses
// plain jobs and plain images.

#include "cli/CliFixture.h"

#include "jobpackage/Minisign.h"
#include "jobpackage/Package.h"

#include <QProcess>
#include <QStandardPaths>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace clitest;

namespace {

using qv::jobpackage::ZipEntry;

// EXPECT rather than ASSERT, so the helper can return a value; a file that cannot be opened gives
// an empty array together with a recorded failure.
QByteArray readBytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return file.readAll();
}

// A failed ASSERT here returns only from this helper, and the calling test goes on with the file
// unwritten.
void writeFileBytes(const std::string& path, const QByteArray& data) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path;
    file.write(data);
}

// Splits zip bytes into named members; on a parse failure it records the error and returns
// whatever entries were read.
QVector<ZipEntry> entriesOf(const QByteArray& zip) {
    QVector<ZipEntry> entries;
    QString error;
    EXPECT_TRUE(qv::jobpackage::readZipEntries(zip, entries, error)) << error.toStdString();
    return entries;
}

// Rebuilds a zip from a member list, stamped with the current UTC time; the tampered cases use it
// to repack altered members without signing anything again.
QByteArray zipOf(const QVector<ZipEntry>& entries) {
    QByteArray zip;
    QString error;
    EXPECT_TRUE(qv::jobpackage::writeZip(entries, QDateTime::currentDateTimeUtc(), zip, error)) << error.toStdString();
    return zip;
}

// Returns a reference to the data of the first member with this name, so callers edit or replace
// it in place; when no member has the name it adds a failure and returns a function-local static
// empty array.
QByteArray& member(QVector<ZipEntry>& entries, const char* name) {
    for (ZipEntry& e : entries) {
        if (e.name == QLatin1String(name))
            return e.data;
    }
    ADD_FAILURE() << "no member " << name;
    static QByteArray none;
    return none;
}

// Sets the uncompressed size that the zip's local header and central directory give for one
// entry, leaving its compressed bytes as they are: a directory that lies about what inflates.
void claimSize(QByteArray& zip, const QByteArray& name, uint32_t size) {
    // Writes v little-endian, the byte order of zip header fields: 9000 (0x2328) becomes 28 23 00
    // 00.
    const auto put32 = [&zip](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    // Reads a little-endian 16-bit field, such as a header's name length.
    const auto get16 = [&zip](int at) { return int(uint8_t(zip[at])) | (int(uint8_t(zip[at + 1])) << 8); };
    int patched = 0;
    // Every offset is tried for either header signature; the bound keeps the 46 fixed bytes of a
    // central directory header inside the buffer.
    for (int at = 0; at + 46 < zip.size(); ++at) {
        // In a local file header the name length sits at offset 26, the name at 30, and the
        // uncompressed size at 22.
        if (zip.mid(at, 4) == QByteArray("PK\x03\x04", 4) && get16(at + 26) == name.size() &&
            zip.mid(at + 30, name.size()) == name) {
            put32(at + 22, size);
            ++patched;
        } else if (zip.mid(at, 4) == QByteArray("PK\x01\x02", 4) && get16(at + 28) == name.size() &&
                   zip.mid(at + 46, name.size()) == name) {
            // In a central directory header the name length sits at offset 28, the name at 46, and
            // the uncompressed size at 24.
            put32(at + 24, size);
            ++patched;
        }
    }
    // One local header plus one directory entry: a name that is absent, or present twice, changes
    // the count.
    EXPECT_EQ(patched, 2) << "the local header and the directory entry of " << name.toStdString();
}

// Each test gets a 9000-byte code image and a job that programs it at 0xA000 with its own digest,
// and it reads keys and policy only from its own directory.
class Packages : public Cli {
  protected:
    void SetUp() override {
        Cli::SetUp();
        // No trusted folder or policy of the machine's: the test's own.
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(base_ + "/config"));
        // Tests that never write this file run with no policy at all; the policy test writes it at
        // this path.
        env_.insert(QStringLiteral("QV310_POLICY_FILE"), QString::fromStdString(base_ + "/policy.json"));
        mcu_ = codeImage(9000, 2);
        writeBytes(path("mcu.bin"), mcu_);
        // The job carries the image's own digest, so pack and run accept it as long as no byte of
        // mcu.bin changes.
        std::ofstream(path("job.json")) << R"({"steps": [{"program-mcu": "mcu.bin", "addr": "0xA000", "sha256": ")"
                                        << sha256Of(mcu_) << "\"}]}";
    }
    // Writes <name>.key and <name>.pub side by side in the test directory, which is where pack,
    // the --trust arguments and secretKey look for them.
    void keygen(const std::string& name) {
        const Run r = qv310({"keygen", "-o", path(name)});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // The key defaults to owner, so keygen("owner") must run first; the extra options go after the
    // fixed arguments.
    Run pack(const std::string& out, const std::vector<std::string>& extra = {}, const std::string& key = "owner") {
        std::vector<std::string> args = {"pack", path("job.json"), "--key", path(key + ".key"), "-o", path(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return qv310(args);
    }
    // The code flash of a stopped programmer holds the image at 0xA000.
    void expectProgrammed(const Programmer& p) {
        // The flash file must hold the whole 0x80000-byte code flash, and the 9000 bytes at 0xA000
        // must equal the image.
        const std::string code = readFile(path(p.name + ".code"));
        ASSERT_EQ(code.size(), 0x80000u);
        EXPECT_EQ(Bytes(code.begin() + 0xA000, code.begin() + 0xA000 + mcu_.size()), mcu_);
    }
    // Parses the key file that keygen wrote, so that a test can sign an edited manifest with the
    // owner's own secret key.
    qv::jobpackage::SecretKey secretKey(const std::string& name) {
        qv::jobpackage::SecretKey key;
        QString error;
        EXPECT_TRUE(qv::jobpackage::readSecretKey(readBytes(path(name + ".key")), key, error)) << error.toStdString();
        return key;
    }

    Bytes mcu_;
};

TEST_F(Packages, keygenWritesAPrivateKeyAndNeverReplacesOne) {
    keygen("owner");
    const QByteArray secret = readBytes(path("owner.key"));
    const QByteArray pub = readBytes(path("owner.pub"));
    qv::jobpackage::SecretKey key;
    qv::jobpackage::PublicKey publicKey;
    QString error;
    ASSERT_TRUE(qv::jobpackage::readSecretKey(secret, key, error)) << error.toStdString();
    ASSERT_TRUE(qv::jobpackage::readPublicKey(pub, publicKey, error)) << error.toStdString();
    // The public key derived from the secret one must equal the one in the .pub file, so the two
    // files form one pair.
    EXPECT_EQ(key.publicKey().key, publicKey.key);
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(path("owner.key").c_str(), &info), 0);
    // On POSIX the secret key file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    // Again over the same name: refused, and the key is as it was.
    const Run again = qv310({"keygen", "-o", path("owner")});
    // 4 is the code every refusal in these tests gets; the message says why, and the key file
    // stays byte for byte as it was.
    EXPECT_EQ(again.code, 4);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_EQ(readBytes(path("owner.key")), secret);
    // The secret never shows on the terminal.
    const QByteArray secretLine = secret.split('\n').at(1);
    EXPECT_EQ(again.err.find(secretLine.toStdString()), std::string::npos);
}

TEST_F(Packages, aPackageRunsFromItsTrustedSignerWhereverItIsTrusted) {
    keygen("owner");
    const Run packed = pack("line.qvpkg", {"--comment", "order 4711", "--limit", "500"});
    ASSERT_EQ(packed.code, 0) << packed.err;
    // The job and its images are in the package: the files beside it no longer matter.
    fs::remove(path("mcu.bin"));

    Programmer& p = startProgrammer("pkg");
    // No --trust and an empty trusted folder: the run is refused with 4 and no request reaches the
    // programmer.
    const Run untrusted = qv310({"run", path("line.qvpkg")});
    EXPECT_EQ(untrusted.code, 4);
    EXPECT_NE(untrusted.err.find("no trusted key"), std::string::npos) << untrusted.err;
    EXPECT_TRUE(requests(p).empty());

    // A package with a limit counts its boards in the record store.
    const Run run = qv310({"run", path("line.qvpkg"), "--trust", path("owner.pub"), "--record", path("records.db")});
    EXPECT_EQ(run.code, 0) << run.err;
    // The run reports the package's comment followed by its signer.
    EXPECT_NE(run.err.find("\"order 4711\", signed by"), std::string::npos) << run.err;

#ifndef _WIN32
    // The user's trusted folder serves as --trust does. (On Windows the folder is trusted\ beside
    // the program, which is not the test's to write into.)
    fs::create_directories(base_ + "/config/qv310-isp/trusted");
    // The owner's public key is copied into the folder, and the run below passes no --trust at
    // all.
    fs::copy_file(path("owner.pub"), base_ + "/config/qv310-isp/trusted/owner.pub");
    const Run fromFolder = qv310({"run", path("line.qvpkg"), "--record", path("records.db"), "--json"});
#else
    const Run fromFolder =
        qv310({"run", path("line.qvpkg"), "--trust", path("owner.pub"), "--record", path("records.db"), "--json"});
#endif
    EXPECT_EQ(fromFolder.code, 0) << fromFolder.err;
    // Its results name the package and the signer, as its record rows do.
    const std::vector<QJsonObject> results = eventsOf(checkedEvents(fromFolder.out), "result");
    ASSERT_FALSE(results.empty()) << fromFolder.out;
    // Both runs used the same package, so the last exported row serves for comparing.
    const QJsonObject rows = jsonLines(qv310({"records", "export", path("records.db"), "--jsonl"}).out).back();
    for (const QJsonObject& r : results) {
        EXPECT_EQ(r.value(QStringLiteral("package_id")), rows.value(QStringLiteral("package_id")));
        EXPECT_EQ(r.value(QStringLiteral("signer_key_id")), rows.value(QStringLiteral("signer_key_id")));
        // Without this check, two missing values would pass both equalities above.
        EXPECT_FALSE(r.value(QStringLiteral("package_id")).toString().isEmpty());
    }
#ifndef _WIN32
    // A file there that is no key is not passed over: the run is refused, naming it.
    std::ofstream(base_ + "/config/qv310-isp/trusted/junk.pub") << "not a key\n";
    const Run junk = qv310({"run", path("line.qvpkg")});
    // A file in the trusted folder that is not a key refuses the run, with the file's name in the
    // message.
    EXPECT_EQ(junk.code, 4);
    EXPECT_NE(junk.err.find("junk.pub"), std::string::npos) << junk.err;
#endif
    // The programmer is stopped first, because its code flash file is read afterwards.
    stop(p);
    expectProgrammed(p);
}

TEST_F(Packages, aPackageNotExactlyAsSignedIsRefusedByNameBeforeAnythingIsSent) {
    keygen("owner");
    keygen("stranger");
    ASSERT_EQ(pack("good.qvpkg").code, 0);
    // A bare date as the end of validity: the expected message later shows it is taken to the end
    // of that day in UTC, 2020-01-31T23:59:59Z.
    const Run expired = pack("expired.qvpkg", {"--not-after", "2020-01-31"});
    ASSERT_EQ(expired.code, 0) << expired.err;
    // Both dated packages are packed without complaint; their validity is only checked when they
    // run.
    const Run early = pack("early.qvpkg", {"--not-before", "2099-01-01T00:00:00Z"});
    ASSERT_EQ(early.code, 0) << early.err;
    const QByteArray good = readBytes(path("good.qvpkg"));
    // The members of the good package; each case works on a copy of them, never on the original.
    const QVector<ZipEntry> entries = entriesOf(good);
    const qv::jobpackage::SecretKey key = secretKey("owner");
    // The manifest changed and signed again by its owner's key: the signature holds, the members
    // must not.
    const auto resigned = [&key](QVector<ZipEntry> e, const QByteArray& from, const QByteArray& to) {
        QByteArray& manifest = member(e, "manifest.json");
        EXPECT_TRUE(manifest.contains(from)) << from.toStdString();
        manifest.replace(from, to);
        member(e, "manifest.json.minisig") = qv::jobpackage::signDetached(key, manifest, QStringLiteral("resigned"));
        return e;
    };

    // A case gives the zip bytes to write, the text the error must contain, and the key file to
    // trust, which is the owner's unless the case says otherwise.
    struct Case {
        std::string name;
        QByteArray zip;
        std::string says;
        std::string trust = "owner";
    };
    std::vector<Case> cases;
    {
        QVector<ZipEntry> e = entries;
        // The manifest is edited but not signed again, so the signature check refuses it.
        member(e, "manifest.json").replace("\"comment\": \"\"", "\"comment\": \"x\"");
        cases.push_back({"manifest edited", zipOf(e), "\"manifest.json.minisig\": the signature does not match"});
    }
    // The untouched package, with only the stranger's public key trusted.
    cases.push_back({"untrusted signer", good, "which is not trusted here", "stranger"});
    {
        QVector<ZipEntry> e = entries;
        QByteArray& image = member(e, "images/mcu.bin");
        // Flipping one bit keeps the member's size but changes its digest.
        image[100] = char(image[100] ^ 1);
        cases.push_back({"image bytes differ", zipOf(e), "\"images/mcu.bin\": its bytes differ"});
    }
    {
        QVector<ZipEntry> e = entries;
        e.push_back({QStringLiteral("notes.txt"), "hello"});
        cases.push_back({"member not in the manifest", zipOf(e), "\"notes.txt\": not named in the manifest"});
    }
    {
        QVector<ZipEntry> e = entries;
        // Absolute names and dot-dot names are refused by name, before any member is written out.
        e.push_back({QStringLiteral("/tmp/evil.bin"), "x"});
        cases.push_back({"absolute path", zipOf(e), "\"/tmp/evil.bin\": not a plain relative name"});
    }
    {
        QVector<ZipEntry> e = entries;
        e.push_back({QStringLiteral("images/../../evil.bin"), "x"});
        cases.push_back({"dot-dot path", zipOf(e), "\"images/../../evil.bin\": not a plain relative name"});
    }
    {
        // 8 MiB of zeros where the manifest says 9000 bytes.
        QVector<ZipEntry> e = entries;
        member(e, "images/mcu.bin") = QByteArray(8 * 1024 * 1024, '\0');
        // The directory honestly says 8388608 bytes (8 × 1024 × 1024), more than the 9000 the
        // manifest allows.
        cases.push_back({"zip bomb, told by the directory", zipOf(e), "\"images/mcu.bin\": 8388608 bytes in the zip"});
        // The same with the directory claiming the manifest's size: no more than that is inflated,
        // and the entry's CRC then does not match.
        QByteArray lying = zipOf(e);
        claimSize(lying, "images/mcu.bin", uint32_t(mcu_.size()));
        cases.push_back({"zip bomb, hidden from the directory", lying, "\"images/mcu.bin\": damaged in the zip"});
    }
    {
        QVector<ZipEntry> e = entries;
        // Without the signature member the package is refused, and the message names the missing
        // member.
        e.erase(std::remove_if(e.begin(), e.end(),
                               [](const ZipEntry& x) { return x.name == QLatin1String("manifest.json.minisig"); }),
                e.end());
        cases.push_back({"signature missing", zipOf(e), "\"manifest.json.minisig\" is missing"});
    }
    // The manifest claims 900000000 bytes and is signed again, so the signature passes and the
    // size bound is what refuses it.
    cases.push_back({"member larger than any image",
                     zipOf(resigned(entries, "\"size\": 9000", "\"size\": 900000000")),
                     "\"images/mcu.bin\": 900000000 bytes, more than any image can be"});
    {
        QVector<ZipEntry> e = entries;
        e.erase(std::remove_if(e.begin(), e.end(), [](const ZipEntry& x) { return x.name == QLatin1String("images/mcu.bin"); }),
                e.end());
        cases.push_back({"member missing", zipOf(e), "\"images/mcu.bin\": named in the manifest but not in the zip"});
    }
    cases.push_back({"expired", readBytes(path("expired.qvpkg")), "valid only until 2020-01-31T23:59:59Z"});
    cases.push_back({"not yet valid", readBytes(path("early.qvpkg")), "valid only from 2099-01-01T00:00:00Z"});
    // The bytes begin with a zip local header signature but have no zip behind them.
    cases.push_back({"not a zip", "PK\x03\x04 not really", "not a zip file"});

    // The programmer is started before the loop, so a request sent by any refused case is caught
    // by the check after it.
    Programmer& p = startProgrammer("tampered");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is written under its own file name, which the error message must contain.
        const std::string file = path(c.name + ".qvpkg");
        writeFileBytes(file, c.zip);
        const Run r = qv310({"run", file, "--trust", path(c.trust + ".pub")});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find(file), std::string::npos) << "the message names the package: " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_TRUE(requests(p).empty()) << "a refused package sent something";
    // The untouched package runs on the same programmer.
    const Run r = qv310({"run", path("good.qvpkg"), "--trust", path("owner.pub")});
    EXPECT_EQ(r.code, 0) << r.err;
    stop(p);
    expectProgrammed(p);
}

TEST_F(Packages, packChecksTheJobAsRunDoesAndRefusesWhatItCannotPack) {
    keygen("owner");
    // An all-zero digest: pack checks the image against the job as run does, and says what the job
    // expects.
    std::ofstream(path("wrong.json")) << R"({"steps": [{"program-mcu": "mcu.bin", "sha256": ")" << std::string(64, '0')
                                      << "\"}]}";
    // A job that names flash-ini cannot be packed, and the message names that key.
    std::ofstream(path("catalogue.json")) << R"({"flash-ini": "Flash.ini", "steps": [{"program-mcu": "mcu.bin", "sha256": ")"
                                          << sha256Of(mcu_) << "\"}]}";
    const Run wrongDigest = qv310({"pack", path("wrong.json"), "--key", path("owner.key"), "-o", path("w.qvpkg")});
    EXPECT_EQ(wrongDigest.code, 4);
    EXPECT_NE(wrongDigest.err.find("the job expects"), std::string::npos) << wrongDigest.err;
    const Run catalogue = qv310({"pack", path("catalogue.json"), "--key", path("owner.key"), "-o", path("c.qvpkg")});
    EXPECT_EQ(catalogue.code, 4);
    EXPECT_NE(catalogue.err.find("flash-ini"), std::string::npos) << catalogue.err;
    // A public key given as --key is refused, because it is not a minisign secret key.
    const Run withPublic = qv310({"pack", path("job.json"), "--key", path("owner.pub"), "-o", path("p.qvpkg")});
    EXPECT_EQ(withPublic.code, 4);
    EXPECT_NE(withPublic.err.find("not a minisign secret key"), std::string::npos) << withPublic.err;
    // These two cases end with 2, not 4: the arguments themselves are refused, before any file is
    // touched.
    const Run badDate = pack("d.qvpkg", {"--not-after", "2027-01-31T10:00:00"});
    EXPECT_EQ(badDate.code, 2) << "a time without its zone is not guessed: " << badDate.err;
    // A start of validity that falls after its end is refused in the same way.
    const Run backwards = pack("b.qvpkg", {"--not-before", "2027-02-01", "--not-after", "2027-01-31"});
    EXPECT_EQ(backwards.code, 2) << backwards.err;
    ASSERT_EQ(pack("once.qvpkg").code, 0);
    const QByteArray once = readBytes(path("once.qvpkg"));
    // Packing again onto an existing package gives 4 and leaves the first package byte for byte as
    // it was.
    EXPECT_EQ(pack("once.qvpkg").code, 4) << "an existing package is never replaced";
    EXPECT_EQ(readBytes(path("once.qvpkg")), once);
    // None of the refused packs leaves an output file behind.
    for (const char* name : {"w.qvpkg", "c.qvpkg", "p.qvpkg", "d.qvpkg", "b.qvpkg"})
        EXPECT_FALSE(fs::exists(path(name))) << name;
    // Two packages of the same job are two packages.
    ASSERT_EQ(pack("twice.qvpkg").code, 0);
    QVector<ZipEntry> firstEntries = entriesOf(once);
    const QByteArray a = member(firstEntries, "manifest.json");
    QVector<ZipEntry> second = entriesOf(readBytes(path("twice.qvpkg")));
    qv::jobpackage::Manifest first;
    qv::jobpackage::Manifest other;
    QString error;
    ASSERT_TRUE(qv::jobpackage::parseManifest(a, first, error));
    ASSERT_TRUE(qv::jobpackage::parseManifest(member(second, "manifest.json"), other, error));
    // The same job packed twice gets two package ids, so the id does not follow from the job
    // alone.
    EXPECT_NE(first.packageId, other.packageId);
}

TEST_F(Packages, minisignChecksTheManifestAndItsKeysSignPackagesTheToolRuns) {
    const QString minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    // The test is skipped, not failed, when no minisign is found on PATH.
    if (minisign.isEmpty())
        GTEST_SKIP() << "minisign is not installed";
    // Runs minisign in the test directory, so relative names resolve there; it returns the exit
    // code, or -1 when the process did not exit normally.
    const auto runMinisign = [&](const QStringList& args) {
        QProcess process;
        process.setWorkingDirectory(QString::fromStdString(base_));
        process.start(minisign, args);
        EXPECT_TRUE(process.waitForFinished(20000));
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };

    // What qv310 signs, minisign checks with qv310's public key; and a changed manifest it refuses.
    keygen("owner");
    ASSERT_EQ(pack("line.qvpkg").code, 0);
    QVector<ZipEntry> entries = entriesOf(readBytes(path("line.qvpkg")));
    writeFileBytes(path("manifest.json"), member(entries, "manifest.json"));
    writeFileBytes(path("manifest.json.minisig"), member(entries, "manifest.json.minisig"));
    // -V verifies the file given with -m against the key given with -p; -q keeps minisign quiet.
    EXPECT_EQ(runMinisign({"-V", "-q", "-m", "manifest.json", "-p", "owner.pub"}), 0);
    // One trailing space is appended, and minisign must refuse the manifest.
    writeFileBytes(path("manifest.json"), member(entries, "manifest.json") + " ");
    EXPECT_NE(runMinisign({"-V", "-q", "-m", "manifest.json", "-p", "owner.pub"}), 0);

    // A key pair made by minisign without a password packs a package that qv310 runs.
    ASSERT_EQ(runMinisign({"-G", "-W", "-p", "mk.pub", "-s", "mk.key"}), 0);
    // The key name "mk" makes pack use mk.key.
    const Run packed = pack("mk.qvpkg", {}, "mk");
    ASSERT_EQ(packed.code, 0) << packed.err;
    Programmer& p = startProgrammer("mk");
    const Run run = qv310({"run", path("mk.qvpkg"), "--trust", path("mk.pub")});
    EXPECT_EQ(run.code, 0) << run.err;
    stop(p);
    expectProgrammed(p);

    // minisign's own signature with that key is one qv310 accepts.
    ASSERT_EQ(runMinisign({"-S", "-s", "mk.key", "-m", "manifest.json", "-x", "by-minisign.minisig"}), 0);
    qv::jobpackage::PublicKey mk;
    QString error;
    ASSERT_TRUE(qv::jobpackage::readPublicKey(readBytes(path("mk.pub")), mk, error)) << error.toStdString();
    // The signature is checked against the list of trusted keys, here mk alone.
    const qv::jobpackage::SignatureCheck check =
        qv::jobpackage::verifyDetached(readBytes(path("by-minisign.minisig")), readBytes(path("manifest.json")), {mk});
    EXPECT_EQ(check.verdict, qv::jobpackage::SignatureVerdict::Good) << check.error.toStdString();

    // A password-protected key is refused with its reason (minisign reads the password twice).
    QProcess encrypted;
    encrypted.setWorkingDirectory(QString::fromStdString(base_));
    encrypted.start(minisign, {"-G", "-p", "enc.pub", "-s", "enc.key"});
    encrypted.write("secret-password\nsecret-password\n");
    encrypted.closeWriteChannel();
    // The time limit is generous because making a password-protected key can take a while.
    ASSERT_TRUE(encrypted.waitForFinished(120000));
    ASSERT_EQ(encrypted.exitCode(), 0) << encrypted.readAllStandardError().toStdString();
    const Run refused = pack("enc.qvpkg", {}, "enc");
    EXPECT_EQ(refused.code, 4);
    EXPECT_NE(refused.err.find("encrypted with a password"), std::string::npos) << refused.err;
    // A refused pack writes no package.
    EXPECT_FALSE(fs::exists(path("enc.qvpkg")));
}

TEST_F(Packages, theLinesPolicyRunsOnlySignedPackagesAndWritesNoPlainImage) {
    keygen("owner");
    ASSERT_EQ(pack("line.qvpkg").code, 0);
    // The package is packed before the policy exists; from here on every command reads the policy.
    std::ofstream(path("policy.json")) << R"({"require_signed": true})";
    // Real firmware and UI images, so that the single-image commands below have valid inputs.
    writeBytes(path("fw.app"), firmwareImage(0x2000));
    writeBytes(path("ui.bin"), uitest::pattern(8192, 3));

    Programmer& p = startProgrammer("policy");
    // Each command writes a plain job or a plain image; every one must be refused with 4 and a
    // message naming the policy file.
    const std::vector<std::vector<std::string>> refused = {
        {"run", path("job.json")},
        {"program-mcu", path("mcu.bin")},
        {"program-boot", path("mcu.bin")},
        {"write-ui", path("ui.bin")},
        {"update-firmware", path("fw.app")},
        {"update-boot", path("fw.app"), "--allow-boot-update"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.front());
        const Run r = qv310(args);
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find(path("policy.json")), std::string::npos) << "names the policy: " << r.err;
    }
    // The bench station, its input at its end at once.
    const Run station = qv310({"station", path("job.json")});
    // The station is refused in the same way for a plain job.
    EXPECT_EQ(station.code, 4) << station.err;
    // No command refused above reached the programmer.
    EXPECT_TRUE(requests(p).empty()) << "the policy let something through";

    // A policy that cannot be read is no policy: nothing runs, not even a package.
    std::ofstream(path("policy.json")) << R"({"require_signed": "yes"})";
    const Run unreadable = qv310({"run", path("line.qvpkg"), "--trust", path("owner.pub")});
    EXPECT_EQ(unreadable.code, 4);
    // A string where the policy expects a boolean leaves it unreadable, and even a signed, trusted
    // package is refused.
    EXPECT_NE(unreadable.err.find("policy"), std::string::npos) << unreadable.err;
    EXPECT_TRUE(requests(p).empty());

    // With a valid policy back in place, the signed package runs with the owner's key trusted.
    std::ofstream(path("policy.json")) << R"({"require_signed": true})";
    const Run signedRun = qv310({"run", path("line.qvpkg"), "--trust", path("owner.pub")});
    EXPECT_EQ(signedRun.code, 0) << signedRun.err;
    stop(p);
    expectProgrammed(p);
}

}  // namespace
