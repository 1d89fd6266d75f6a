// The audit trail and the package counts of the SQLite store: the hash chain finds the first row
// changed, removed or put in between; a count is reserved before anything is sent, spent once
// anything was, given back only when nothing was, never freed by a killed process, and many
// processes together never draw more than the limit.

#include "engine/Audit.h"
#include "engine/ProductionJob.h"
#include "engine/RecordStore.h"
#include "engine/Round.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace qv::engine;

PackageIdentity packageOf(const QString& id, std::optional<qint64> limit) {
    PackageIdentity p;
    p.packageId = id;
    p.signerKeyId = QStringLiteral("5a1e0ff1ce5a1e01");
    p.comment = QStringLiteral("customer lot 12");
    p.limit = limit;
    return p;
}

class StoreFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path() const { return dir_.filePath(QStringLiteral("line.db")); }
    std::unique_ptr<SqliteRecordStore> open() {
        QString error;
        auto store = SqliteRecordStore::open(path(), error);
        EXPECT_TRUE(store) << error.toStdString();
        return store;
    }
    // Runs SQL on the file behind the store's back, as someone with the file would.
    void tamper(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    int execResult(const char* sql) {
        sqlite3* db = nullptr;
        sqlite3_open(path().toUtf8().constData(), &db);
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc;
    }
    PackageCounts counts(const QString& id) {
        QVector<PackageCounts> packages;
        QString error;
        EXPECT_TRUE(readPackageCounts(path(), packages, error)) << error.toStdString();
        for (const PackageCounts& p : packages) {
            if (p.package.packageId == id)
                return p;
        }
        return PackageCounts();
    }
    QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------------------------
// The audit trail.

class AuditTrail : public StoreFile {
  protected:
    // Five rows of every kind a run writes.
    void writeFive() {
        auto store = open();
        ASSERT_TRUE(store);
        const AuditKind kinds[] = {AuditKind::TrustFileRead, AuditKind::PackageOpened, AuditKind::RunStarted,
                                   AuditKind::RunEnded, AuditKind::LimitReached};
        int n = 0;
        for (AuditKind kind : kinds) {
            QString error;
            ASSERT_TRUE(store->appendAudit({kind, QStringLiteral("pkg-1"), QStringLiteral("5a1e"),
                                            QStringLiteral("row %1, ünïcode").arg(++n), {}, {}, {}},
                                           error))
                << error.toStdString();
        }
    }
    bool verify(QString& fault) {
        QVector<AuditRow> rows;
        QString error;
        EXPECT_TRUE(readAuditRows(path(), rows, error)) << error.toStdString();
        return verifyAuditChain(rows, fault);
    }
};

TEST_F(AuditTrail, aWholeChainVerifiesAndNamesWhoAndWhere) {
    setAuditOperator(QStringLiteral("line-lead 3"));
    writeFive();
    setAuditOperator(QString());
    QVector<AuditRow> rows;
    QString error;
    ASSERT_TRUE(readAuditRows(path(), rows, error)) << error.toStdString();
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0].previousHash, QString());
    for (int i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].previousHash, rows[i - 1].hash);
    EXPECT_EQ(rows[0].event.user, QStringLiteral("line-lead 3")) << "--operator wins over the OS user";
    EXPECT_EQ(rows[4].kindName, QStringLiteral("limit-reached"));
    EXPECT_FALSE(rows[0].event.host.isEmpty());
    QString fault;
    EXPECT_TRUE(verify(fault)) << fault.toStdString();
}

TEST_F(AuditTrail, theFileRefusesToChangeOrRemoveARow) {
    writeFive();
    EXPECT_NE(execResult("UPDATE audit SET text = 'nothing happened' WHERE id = 2"), SQLITE_OK);
    EXPECT_NE(execResult("DELETE FROM audit WHERE id = 2"), SQLITE_OK);
    QString fault;
    EXPECT_TRUE(verify(fault)) << fault.toStdString();
}

// Someone with the file drops the guards and changes the trail; verify names the first row at fault.
struct Tampering {
    const char* what;
    const char* sql;
    const char* named;  // words the fault must hold
};

TEST_F(AuditTrail, verifyNamesTheFirstRowChangedRemovedOrInserted) {
    const Tampering cases[] = {
        {"a row's text edited", "UPDATE audit SET text = 'nothing happened' WHERE id = 3", "audit row 3 was changed"},
        {"a row's user edited", "UPDATE audit SET user_name = 'someone else' WHERE id = 2", "audit row 2 was changed"},
        {"a row removed", "DELETE FROM audit WHERE id = 3", "audit row 4 does not follow audit row 2"},
        {"the first row removed", "DELETE FROM audit WHERE id = 1", "audit row 2 is not the first row"},
        // Put in between 2 and 3 with a hash of its own made right: only the chain tells.
        {"a row inserted with its own hash right",
         "UPDATE audit SET id = id * 10; INSERT INTO audit (id, utc, host, user_name, kind, package_id, signer, text,"
         " previous_sha256, sha256) SELECT 25, utc, host, user_name, 'run-started', package_id, signer, 'forged',"
         " sha256, 'HASH' FROM audit WHERE id = 20",
         "audit row 25 was inserted"},
        {"a row inserted with a made-up hash",
         "UPDATE audit SET id = id * 10; INSERT INTO audit (id, utc, host, user_name, kind, package_id, signer, text,"
         " previous_sha256, sha256) SELECT 25, utc, host, user_name, 'run-started', package_id, signer, 'forged',"
         " sha256, 'beef' FROM audit WHERE id = 20",
         "audit row 25 was changed"},
    };
    for (const Tampering& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path());
        QFile::remove(path() + QStringLiteral("-wal"));
        QFile::remove(path() + QStringLiteral("-shm"));
        writeFive();
        std::string sql = std::string("DROP TRIGGER audit_append_only_update; DROP TRIGGER audit_append_only_delete;") +
                          c.sql;
        // The forged row of the first insertion case gets the hash a forger would compute.
        const std::string marker = "'HASH'";
        if (sql.find(marker) != std::string::npos) {
            QVector<AuditRow> rows;
            QString error;
            ASSERT_TRUE(readAuditRows(path(), rows, error));
            AuditEvent forged = rows[1].event;
            forged.text = QStringLiteral("forged");
            sql.replace(sql.find(marker), marker.size(),
                        "'" + auditRowHash(QStringLiteral("run-started"), forged, rows[1].hash).toStdString() + "'");
        }
        tamper(sql.c_str());
        QString fault;
        EXPECT_FALSE(verify(fault));
        EXPECT_NE(fault.indexOf(QLatin1String(c.named)), -1) << fault.toStdString();
    }
}

// ---------------------------------------------------------------------------------------------
// Package counts.

TEST_F(StoreFile, aGangGetsACountForEveryBoardOrNone) {
    auto store = open();
    ASSERT_TRUE(store);
    const PackageIdentity package = packageOf(QStringLiteral("pkg-gang"), 3);
    QVector<qint64> first, second;
    CountRefusal refusal = CountRefusal::None;
    QString error;
    ASSERT_TRUE(store->reserveCounts(package, 2, first, refusal, error)) << error.toStdString();
    EXPECT_EQ(first.size(), 2);
    EXPECT_FALSE(store->reserveCounts(package, 2, second, refusal, error));
    EXPECT_EQ(refusal, CountRefusal::LimitReached);
    EXPECT_TRUE(second.isEmpty());
    EXPECT_EQ(counts(package.packageId).reserved, 2) << "a refused gang reserves nothing";

    // One board passed, one was never sent anything: its count is free again, for one board.
    ASSERT_TRUE(store->finishCount(first[0], SerialOutcome::Used, error)) << error.toStdString();
    ASSERT_TRUE(store->finishCount(first[1], SerialOutcome::Returned, error)) << error.toStdString();
    ASSERT_TRUE(store->reserveCounts(package, 2, second, refusal, error)) << error.toStdString();
    // A spent count given back later stays spent.
    ASSERT_TRUE(store->finishCount(first[0], SerialOutcome::Returned, error)) << error.toStdString();
    ASSERT_TRUE(store->finishCount(second[0], SerialOutcome::Spoiled, error)) << error.toStdString();
    const PackageCounts now = counts(package.packageId);
    EXPECT_EQ(now.spent, 2);
    EXPECT_EQ(now.reserved, 1);
    // What the station's header reads through its own store: the same counts; none for a package
    // that has not counted a board.
    PackageCounts read;
    ASSERT_TRUE(store->packageCounts(package.packageId, read, error)) << error.toStdString();
    EXPECT_EQ(std::make_pair(read.spent, read.reserved), std::make_pair(qint64(2), qint64(1)));
    EXPECT_EQ(read.package.limit, std::optional<qint64>(3));
    ASSERT_TRUE(store->packageCounts(QStringLiteral("pkg-unused"), read, error)) << error.toStdString();
    EXPECT_EQ(std::make_pair(read.spent, read.reserved), std::make_pair(qint64(0), qint64(0)));
    EXPECT_EQ(now.package.limit, std::optional<qint64>(3));
    EXPECT_EQ(now.package.comment, QStringLiteral("customer lot 12"));
    EXPECT_FALSE(store->reserveCounts(package, 1, second, refusal, error));
    EXPECT_EQ(refusal, CountRefusal::LimitReached);
}

TEST_F(StoreFile, aPackageOutsideItsDatesOrWithOtherTermsGetsNoCount) {
    auto store = open();
    ASSERT_TRUE(store);
    QVector<qint64> reservations;
    CountRefusal refusal = CountRefusal::None;
    QString error;
    PackageIdentity late = packageOf(QStringLiteral("pkg-late"), 10);
    late.notAfter = QDateTime::currentDateTimeUtc().addSecs(-60);
    EXPECT_FALSE(store->reserveCounts(late, 1, reservations, refusal, error));
    EXPECT_EQ(refusal, CountRefusal::OutsideWindow);
    PackageIdentity early = packageOf(QStringLiteral("pkg-early"), 10);
    early.notBefore = QDateTime::currentDateTimeUtc().addDays(1);
    EXPECT_FALSE(store->reserveCounts(early, 1, reservations, refusal, error));
    EXPECT_EQ(refusal, CountRefusal::OutsideWindow);

    const PackageIdentity package = packageOf(QStringLiteral("pkg-terms"), 10);
    ASSERT_TRUE(store->reserveCounts(package, 1, reservations, refusal, error)) << error.toStdString();
    PackageIdentity larger = package;
    larger.limit = 1000;
    EXPECT_FALSE(store->reserveCounts(larger, 1, reservations, refusal, error));
    EXPECT_EQ(refusal, CountRefusal::None) << "a store failure, not a limit";
    EXPECT_EQ(counts(package.packageId).package.limit, std::optional<qint64>(10));
}

// A job from a package: no store for a limit is a usage error; a round the limit cannot serve is
// refused with exit 6 before anything is sent, with an audit row; a round never started gives its
// counts back.
TEST_F(StoreFile, aRoundOfAPackageReservesBeforeItsFirstFrame) {
    JobRequest request;
    request.package = packageOf(QStringLiteral("pkg-round"), 3);
    request.searchCurrentFolder = false;
    JobFailure failure;
    EXPECT_FALSE(ProductionJob::prepare(request, failure));
    EXPECT_EQ(failure.code, int(kExitUsage)) << failure.message.toStdString();

    request.recordPath = path();
    std::unique_ptr<ProductionJob> job = ProductionJob::prepare(request, failure);
    ASSERT_TRUE(job) << failure.message.toStdString();
    const QStringList gang = {QStringLiteral("virtual:/nowhere/a"), QStringLiteral("virtual:/nowhere/b")};
    QVector<BoardPlan> plans;
    ASSERT_TRUE(job->planRound(gang, QString(), plans, failure)) << failure.message.toStdString();
    ASSERT_EQ(plans.size(), 2);
    EXPECT_GT(plans[0].countReservation, 0);
    EXPECT_NE(plans[0].countReservation, plans[1].countReservation);
    EXPECT_EQ(counts(QStringLiteral("pkg-round")).reserved, 2);

    QVector<BoardPlan> refused;
    EXPECT_FALSE(job->planRound(gang, QString(), refused, failure));
    EXPECT_EQ(failure.code, int(kExitLimitReached));
    EXPECT_NE(failure.message.indexOf(QLatin1String("allows no more boards")), -1) << failure.message.toStdString();
    QVector<AuditRow> rows;
    QString error;
    ASSERT_TRUE(readAuditRows(path(), rows, error));
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.last().kindName, QStringLiteral("limit-reached"));
    EXPECT_EQ(rows.last().event.packageId, QStringLiteral("pkg-round"));

    class Quiet : public EventSink {
        void start(const OperationStart&) override {}
        void log(const QString&, const QString&, const QString&) override {}
        void progress(const QString&, const QString&, int, qint64, qint64) override {}
        void error(const QString&, const QString&, const QString&, int) override {}
        void result(const OperationResult&) override {}
        void info(const BoardInfo&) override {}
        void listed(const ListedProgrammer&) override {}
        void finish(const QVector<BoardSummary>&, int) override {}
    } sink;
    // Planned, then interrupted before it started: nothing sent, both counts back.
    for (const BoardPlan& p : plans)
        ASSERT_TRUE(job->records()->finishCount(p.countReservation, SerialOutcome::Returned, error));
    {
        Round round(*job, {gang[0]}, QString(), sink);
        ASSERT_TRUE(round.plan(failure)) << failure.message.toStdString();
        EXPECT_EQ(counts(QStringLiteral("pkg-round")).reserved, 1);
        round.interrupt();
        EXPECT_FALSE(round.start());
        round.giveBack();
    }
    EXPECT_EQ(counts(QStringLiteral("pkg-round")).reserved, 0);
    EXPECT_EQ(counts(QStringLiteral("pkg-round")).spent, 0);
}

// ---------------------------------------------------------------------------------------------
// Many processes (on Linux, as the other kill loops: the Windows build's tests under Wine leave
// them out).

#ifndef _WIN32

QString child() {
    return QStringLiteral(QV_LIMIT_DRAW_CHILD);
}

// Eight processes draw from a limit of 50 until refused: together exactly 50.
void eightProcessesDrawExactlyTheLimit(const QString& target, const QString& package) {
    std::vector<std::unique_ptr<QProcess>> drawers;
    for (int i = 0; i < 8; ++i) {
        drawers.push_back(std::make_unique<QProcess>());
        drawers.back()->start(child(), {target, package, QStringLiteral("50"), QStringLiteral("until-refused")});
    }
    qint64 total = 0;
    for (auto& p : drawers) {
        ASSERT_TRUE(p->waitForFinished(120000));
        ASSERT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        const QByteArray out = p->readAllStandardOutput().trimmed();
        ASSERT_TRUE(out.startsWith("spent ")) << out.toStdString();
        total += out.mid(6).toLongLong();
    }
    EXPECT_EQ(total, 50);
}

TEST_F(StoreFile, eightProcessesTogetherNeverExceedTheLimit) {
    open();  // made at the current schema before the processes race for it
    eightProcessesDrawExactlyTheLimit(path(), QStringLiteral("pkg-eight"));
    const PackageCounts c = counts(QStringLiteral("pkg-eight"));
    EXPECT_EQ(c.spent, 50);
    EXPECT_EQ(c.reserved, 0);
}

// Boards drawn by processes killed (SIGKILL) at random points: every count a process was told it
// reserved stays counted (reserved or spent) unless that process had sent nothing for it.
void killedProcessesNeverFreeASpentCount(const QString& target, const QString& package, int boards,
                                         const std::function<PackageCounts()>& countsNow,
                                         const std::function<std::set<qint64>()>& heldIds) {
    std::mt19937 random(12345);
    std::set<qint64> reserved, unsent;
    int seen = 0;
    int kills = 0;
    // Enough boards, and enough kills that they land at many points of a board's draw.
    while (seen < boards || kills < 25) {
        QProcess p;
        p.start(child(), {target, package, QStringLiteral("100000"), QStringLiteral("boards")});
        ASSERT_TRUE(p.waitForStarted());
        // The kill lands anywhere in the first 150 ms of boards, however long the process took
        // to start and open the store (seconds under a sanitizer on a busy machine).
        while (!p.canReadLine()) {
            ASSERT_TRUE(p.waitForReadyRead(30000)) << "the drawing process never said it was ready: "
                                                   << p.readAllStandardError().toStdString();
        }
        ASSERT_EQ(p.readLine().trimmed(), QByteArray("ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        p.kill();
        ++kills;
        ASSERT_TRUE(p.waitForFinished(10000));
        for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
            if (line.size() < 3)
                continue;
            const qint64 id = line.mid(2).toLongLong();
            if (line.at(0) == 'R') {
                reserved.insert(id);
                ++seen;
            } else if (line.at(0) == 'N') {
                unsent.insert(id);
            }
        }
    }
    const std::set<qint64> held = heldIds();
    for (qint64 id : reserved) {
        if (!unsent.count(id)) {
            EXPECT_TRUE(held.count(id)) << "count " << id << " was freed";
        }
    }
    const PackageCounts c = countsNow();
    EXPECT_EQ(c.spent + c.reserved, qint64(held.size()));
    std::cout << "[          ] " << seen << " boards, " << kills << " processes killed, " << c.spent << " spent, " << c.reserved
              << " reserved by killed processes" << std::endl;
}

TEST_F(StoreFile, aKilledProcessNeverFreesACount) {
    open();
    killedProcessesNeverFreeASpentCount(
        path(), QStringLiteral("pkg-kill"), 200, [this] { return counts(QStringLiteral("pkg-kill")); },
        [this] {
            std::set<qint64> ids;
            sqlite3* db = nullptr;
            sqlite3_open(path().toUtf8().constData(), &db);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, "SELECT id FROM package_counts", -1, &s, nullptr);
            while (s && sqlite3_step(s) == SQLITE_ROW)
                ids.insert(sqlite3_column_int64(s, 0));
            sqlite3_finalize(s);
            sqlite3_close(db);
            return ids;
        });
    // The counter the limit is judged by agrees with the counts kept.
    sqlite3* db = nullptr;
    sqlite3_open(path().toUtf8().constData(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT drawn, (SELECT count(*) FROM package_counts) FROM packages", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
    sqlite3_finalize(s);
    sqlite3_close(db);
}
#endif  // _WIN32

}  // namespace
