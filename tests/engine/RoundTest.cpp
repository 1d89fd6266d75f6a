// A round of boards stopped from another thread: before it starts nothing is sent and every
// number goes back; while it runs every board stops, ends in its row and keeps no number taken.
// A round writes the bytes checked when its job was prepared, each board's copy with its number.

#include "engine/ProductionJob.h"
#include "engine/RecordStore.h"
#include "engine/Round.h"

#include "uiflash/TestImages.h"
#include "vprog/VirtualProgrammer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace qv::engine;

// Takes every event and keeps none: the round's outcome is read from its summaries and records.
class QuietSink : public EventSink {
  public:
    // Every override does nothing, so no event a round reports can change what the tests check.
    void start(const OperationStart&) override {}
    void log(const QString&, const QString&, const QString&) override {}
    void progress(const QString&, const QString&, int, qint64, qint64) override {}
    void error(const QString&, const QString&, const QString&, int) override {}
    void result(const OperationResult&) override {}
    void info(const BoardInfo&) override {}
    void listed(const ListedProgrammer&) override {}
    void finish(const QVector<BoardSummary>&, int) override {}
};

// Two programmers and a job that writes MCU code with a number of its own into every board.
class RoundOfBoards : public ::testing::Test {
  protected:
    // Builds a 12288-byte image (3 × 4096) and writes it as mcu.bin. Writes line.json with one
    // program-mcu step that pins the file's SHA-256 and stamps serials 1000 to 1999 as a
    // little-endian u32 at offset 0x100. Then it starts two virtual programmers and prepares the
    // job, so every test begins with a prepared job whose pool hands out 1000 first.
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        image = uitest::pattern(3 * 4096, 31);
        uitest::putLe32(image, 4, 0x0000A101);  // a harmless running address
        // The file and the digest in line.json both come from this one buffer, so prepare() finds
        // them matching.
        const QByteArray bytes(reinterpret_cast<const char*>(image.data()), int(image.size()));
        QFile mcu(work.filePath(QStringLiteral("mcu.bin")));
        ASSERT_TRUE(mcu.open(QIODevice::WriteOnly));
        mcu.write(bytes);
        mcu.close();
        QFile job(work.filePath(QStringLiteral("line.json")));
        ASSERT_TRUE(job.open(QIODevice::WriteOnly));
        // The digest is worked out here from the bytes just written. The serial range 1000..1999
        // is where pool().next and the stamped numbers come from.
        job.write(R"({"steps": [{"program-mcu": "mcu.bin", "sha256": ")" +
                  QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() +
                  R"(", "serial": {"offset": "0x100", "format": "u32le", "first": 1000, "last": 1999}}]})");
        job.close();

        // Board ids 0x21 and 0x22 give two programmers. devices keeps their paths in the same
        // order, and the summaries are later checked against that order.
        for (uint32_t id : {0x21u, 0x22u}) {
            vprog::Options o;
            o.name = "round" + std::to_string(id);
            o.boardId = id;
            // The fixture owns each programmer, so it outlives every Round a test builds on its
            // device path.
            programmers.push_back(std::make_unique<vprog::VirtualProgrammer>(o));
            devices << QString::fromStdString(programmers.back()->devicePath());
        }
        JobRequest request;
        request.jobFile = work.filePath(QStringLiteral("line.json"));
        request.recordPath = work.filePath(QStringLiteral("records.db"));
        request.searchCurrentFolder = false;
        JobFailure failure;
        // prepare() reads and checks mcu.bin here; the third test shows that a round writes these
        // prepared bytes even after the file on disk changes.
        prepared = ProductionJob::prepare(request, failure);
        ASSERT_TRUE(prepared) << failure.message.toStdString();
    }

    // The job has a single serial range, so exactly one pool is expected. Any other count returns
    // a default-constructed SerialPoolState.
    SerialPoolState pool() {
        QVector<SerialPoolState> pools;
        QString error;
        EXPECT_TRUE(readSerialPools(work.filePath(QStringLiteral("records.db")), pools, error))
            << error.toStdString();
        return pools.size() == 1 ? pools.first() : SerialPoolState();
    }
    // The number of requests the programmer's model has received, read through withModel; zero
    // means a round sent that board nothing.
    uint32_t requests(vprog::VirtualProgrammer& p) {
        uint32_t n = 0;
        p.withModel([&](vprog::DeviceModel& m) { n = m.requestCount(); });
        return n;
    }
    // The exit codes of the record rows, oldest first.
    std::vector<int> recordedExitCodes() {
        std::vector<int> codes;
        sqlite3* db = nullptr;
        // Opened read-only; if the open fails the result stays empty, and sqlite3_close on a null
        // handle does nothing.
        if (sqlite3_open_v2(qPrintable(work.filePath(QStringLiteral("records.db"))), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            // ORDER BY id returns the rows in the order they were inserted. If prepare fails, st
            // stays null, the loop is skipped and finalize on null does nothing.
            sqlite3_prepare_v2(db, "SELECT exit_code FROM records ORDER BY id", -1, &st, nullptr);
            while (st && sqlite3_step(st) == SQLITE_ROW)
                codes.push_back(sqlite3_column_int(st, 0));
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return codes;
    }
    // The interrupt is issued from a separate thread and joined before returning, so it has been
    // delivered before the test goes on.
    static void interruptFromAnotherThread(Round& round) {
        std::thread([&round] { round.interrupt(); }).join();
    }

    QTemporaryDir work;
    std::vector<uint8_t> image;  // mcu.bin as the job was prepared
    std::vector<std::unique_ptr<vprog::VirtualProgrammer>> programmers;
    QStringList devices;
    std::unique_ptr<ProductionJob> prepared;
    QuietSink sink;
};

TEST_F(RoundOfBoards, stoppedBeforeItStartsItSendsNothingAndGivesEveryNumberBack) {
    Round round(*prepared, devices, QStringLiteral("lot-7"), sink);
    JobFailure failure;
    ASSERT_TRUE(round.plan(failure)) << failure.message.toStdString();
    EXPECT_EQ(pool().taken, 2) << "each board's number is taken as the round is planned";

    // Interrupted after plan() but before start(): start() returns false, and giveBack() releases
    // the two numbers that plan() reserved.
    interruptFromAnotherThread(round);
    EXPECT_FALSE(round.start());
    round.giveBack();

    // Nothing is taken, used or spoiled, so both numbers went back whole. With next at 1000 again,
    // the pool hands them out from the first of its range.
    const SerialPoolState after = pool();
    EXPECT_EQ(after.taken, 0);
    EXPECT_EQ(after.used + after.spoiled, 0);
    EXPECT_EQ(after.next, std::optional<uint64_t>(1000)) << "the numbers are given again";
    // No request reached either programmer, and no record row was written.
    for (auto& p : programmers)
        EXPECT_EQ(requests(*p), 0u) << p->devicePath();
    EXPECT_TRUE(recordedExitCodes().empty());
}

TEST_F(RoundOfBoards, stoppedWhileItsBoardsRunEveryBoardEndsInARowAndKeepsNoNumberTaken) {
    // Both programmers stop answering in the middle of the write, as a hung box would: only the
    // interrupt ends their boards before the operation's own time limit.
    constexpr uint32_t kStallAt = 6;
    // Each stall is set kStallAt requests past the model's current count, so it falls the same
    // distance into the round whatever the model served before.
    for (auto& p : programmers) {
        p->withModel([](vprog::DeviceModel& m) {
            m.mutableOptions().fault = vprog::Fault::Stall;
            m.mutableOptions().faultAtRequest = m.requestCount() + kStallAt;
        });
    }
    Round round(*prepared, devices, QStringLiteral("lot-8"), sink);
    JobFailure failure;
    ASSERT_TRUE(round.plan(failure)) << failure.message.toStdString();
    ASSERT_TRUE(round.start());
    // Waits, up to 10 s per programmer, until each has served kStallAt requests, so the interrupt
    // lands while both boards are mid-write rather than before they start.
    for (auto& p : programmers) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (requests(*p) < kStallAt && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(requests(*p), kStallAt) << p->devicePath();
    }

    interruptFromAnotherThread(round);
    // wait() returns the summaries only after every board's run has ended.
    const QVector<BoardSummary> boards = round.wait();

    ASSERT_EQ(boards.size(), 2);
    for (int b = 0; b < boards.size(); ++b) {
        EXPECT_EQ(boards[b].device, devices[b]) << "summaries come in the order of the devices";
        EXPECT_EQ(boards[b].exitCode, int(kExitInterrupted)) << boards[b].what.toStdString();
    }
    // With every board interrupted, the round as a whole reports the interrupted code.
    EXPECT_EQ(Round::exitCode(boards), int(kExitInterrupted));
    // One record row per board, each holding the interrupted code.
    EXPECT_EQ(recordedExitCodes(), std::vector<int>({kExitInterrupted, kExitInterrupted}));
    const SerialPoolState after = pool();
    // Neither number stays taken; each is counted as spoiled instead of going back to the pool.
    EXPECT_EQ(after.taken, 0);
    EXPECT_EQ(after.spoiled, 2) << "part of each board's image may be on it";
}

TEST_F(RoundOfBoards, writesTheBytesCheckedWhateverTheFileBecomesEachBoardWithItsNumber) {
    // The file is replaced after the job was checked: a round never reads it again.
    QFile mcu(work.filePath(QStringLiteral("mcu.bin")));
    // The replacement has the same length with every byte 0x5A, so only the contents differ from
    // what the job checked.
    ASSERT_TRUE(mcu.open(QIODevice::WriteOnly | QIODevice::Truncate));
    mcu.write(QByteArray(int(image.size()), '\x5A'));
    mcu.close();

    Round round(*prepared, devices, QStringLiteral("lot-9"), sink);
    JobFailure failure;
    ASSERT_TRUE(round.plan(failure)) << failure.message.toStdString();
    ASSERT_TRUE(round.start());
    const QVector<BoardSummary> boards = round.wait();
    ASSERT_EQ(boards.size(), 2);
    for (int b = 0; b < boards.size(); ++b) {
        EXPECT_EQ(boards[b].exitCode, int(kExitOk)) << boards[b].what.toStdString();
        // Board b expects the checked image with 1000 + b stamped little-endian at 0x100: the
        // first device gets 1000, the second 1001.
        std::vector<uint8_t> expected = image;
        uitest::putLe32(expected, 0x100, uint32_t(1000 + b));
        std::vector<uint8_t> written;
        // Reads image.size() bytes of the model's code flash starting at 0xA000 and compares them
        // with the expected copy.
        programmers[size_t(b)]->withModel([&](vprog::DeviceModel& m) {
            const std::vector<uint8_t>& flash = m.codeFlash();
            written.assign(flash.begin() + 0xA000, flash.begin() + 0xA000 + std::ptrdiff_t(expected.size()));
        });
        EXPECT_EQ(written, expected) << "board " << b;
    }
    // Both boards passed, so both numbers count as used.
    EXPECT_EQ(pool().used, 2);
}

TEST_F(RoundOfBoards, aPackagesCountIsSpentOnceAnythingReachedTheBoardAndGivenBackOtherwise) {
    JobRequest request;
    request.jobFile = work.filePath(QStringLiteral("line.json"));
    request.recordPath = work.filePath(QStringLiteral("records.db"));
    request.searchCurrentFolder = false;
    // A package allowing 4 boards in all; each board's count is reserved when planned and then
    // spent or given back.
    PackageIdentity package;
    package.packageId = QStringLiteral("pkg-boards");
    package.signerKeyId = QStringLiteral("5a1e0ff1ce5a1e01");
    package.limit = 4;
    request.package = package;
    JobFailure failure;
    std::unique_ptr<ProductionJob> job = ProductionJob::prepare(request, failure);
    ASSERT_TRUE(job) << failure.message.toStdString();
    // The record store is expected to hold exactly this one package; any other count yields a
    // default PackageCounts.
    const auto counts = [this] {
        QVector<PackageCounts> packages;
        QString error;
        EXPECT_TRUE(readPackageCounts(work.filePath(QStringLiteral("records.db")), packages, error));
        return packages.size() == 1 ? packages.first() : PackageCounts();
    };

    {  // A gang that passes: both spent.
        Round round(*job, devices, QStringLiteral("lot-10"), sink);
        ASSERT_TRUE(round.plan(failure)) << failure.message.toStdString();
        ASSERT_TRUE(round.start());
        // Both boards pass, so both counts are spent and nothing stays reserved.
        EXPECT_EQ(Round::exitCode(round.wait()), int(kExitOk));
    }
    EXPECT_EQ(counts().spent, 2);
    EXPECT_EQ(counts().reserved, 0);

    {  // A programmer that is not there: nothing of the image was sent, the count goes back.
        // A device path no programmer serves, planned with an empty lot name.
        Round round(*job, {QStringLiteral("virtual:/nonexistent/qv310-none.sock")}, QString(), sink);
        ASSERT_TRUE(round.plan(failure)) << failure.message.toStdString();
        ASSERT_TRUE(round.start());
        EXPECT_NE(Round::exitCode(round.wait()), int(kExitOk));
    }
    // The failed connection sent nothing, so spent stays 2 and its reservation is released.
    EXPECT_EQ(counts().spent, 2);
    EXPECT_EQ(counts().reserved, 0);

    {  // Stopped in the middle of its write: part of the image may be on the board, so spent.
        constexpr uint32_t kStallAt = 6;
        programmers[0]->withModel([](vprog::DeviceModel& m) {
            m.mutableOptions().fault = vprog::Fault::Stall;
            m.mutableOptions().faultAtRequest = m.requestCount() + kStallAt;
        });
        // The request count carries over from the first gang, so the stall point is measured from
        // here.
        const uint32_t before = requests(*programmers[0]);
        Round round(*job, {devices[0]}, QString(), sink);
        ASSERT_TRUE(round.plan(failure)) << failure.message.toStdString();
        ASSERT_TRUE(round.start());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (requests(*programmers[0]) < before + kStallAt && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        interruptFromAnotherThread(round);
        EXPECT_EQ(Round::exitCode(round.wait()), int(kExitInterrupted));
    }
    // The stopped board spends its count: 2 + 1 = 3.
    EXPECT_EQ(counts().spent, 3);
    EXPECT_EQ(counts().reserved, 0);

    // One count left: a gang of two is refused before anything is sent.
    const uint32_t sentBefore = requests(*programmers[1]);
    Round refused(*job, devices, QString(), sink);
    EXPECT_FALSE(refused.plan(failure));
    EXPECT_EQ(failure.code, int(kExitLimitReached)) << failure.message.toStdString();
    EXPECT_EQ(requests(*programmers[1]), sentBefore);
    // Still 3, so the refused plan reserved nothing.
    EXPECT_EQ(counts().spent + counts().reserved, 3);

    // Every row of the package's boards names it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(qPrintable(work.filePath(QStringLiteral("records.db"))), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // count(*) counts every row, and the sum counts the rows naming both the package id and the
    // signer key id; equal values mean every row names them. The lower bound of 3 leaves open
    // whether the failed connection wrote a row.
    sqlite3_prepare_v2(db,
                       "SELECT count(*), sum(package_id = 'pkg-boards' AND signer_key_id = '5a1e0ff1ce5a1e01')"
                       " FROM records",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_GE(sqlite3_column_int(st, 0), 3);  // the gang and the stopped board
    EXPECT_EQ(sqlite3_column_int(st, 0), sqlite3_column_int(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
