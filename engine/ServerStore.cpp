#include "ServerStore.h"

#include "RecordRow.h"
#include "Redact.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>

#include <sqlite3.h>

#ifdef QV_WITH_POSTGRES
#include <libpq-fe.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace qv::engine {

// Only these two scheme prefixes select the server path; every other target, an empty one
// included, is handled by the callers below as a SQLite path.
bool isServerUrl(const QString& target) {
    return target.startsWith(QLatin1String("postgresql://")) || target.startsWith(QLatin1String("postgres://"));
}

// Fixed at build time by QV_WITH_POSTGRES.
bool serverStoresAvailable() {
#ifdef QV_WITH_POSTGRES
    return true;
#else
    return false;
#endif
}

// One spool file in the user's generic data folder holds entries for every server; its rows are
// told apart by their destination column.
QString spoolPath() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).absoluteFilePath(QStringLiteral("qv310-isp/spool.db"));
}

namespace {

// The switch names every outcome; the final return only catches a value outside the enum, which
// reads as spoiled.
const char* outcomeName(SerialOutcome outcome) {
    switch (outcome) {
        case SerialOutcome::Used:
            return "used";
        case SerialOutcome::Spoiled:
            return "spoiled";
        case SerialOutcome::Returned:
            return "returned";
    }
    return "spoiled";
}

// ---------------------------------------------------------------------------------------------
// The local spool: rows and number outcomes waiting for their server, a SQLite file of its own.

class Spool {
  public:
    // This program's spool ("QV3S").
    static constexpr int32_t kApplicationId = 0x51563353;

    // sqlite3_close on a null handle is a no-op, so a Spool whose open() was never called or
    // failed early is destroyed without harm.
    ~Spool() { sqlite3_close(db_); }

    // Makes the folder, opens or creates the file and waits up to 10 s on a locked database. It
    // then creates the three tables when absent, so a fresh spool and an existing one end up with
    // the same layout.
    bool open(QString& error) {
        const QString path = spoolPath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            error = QStringLiteral("%1: the folder cannot be made").arg(path);
            return false;
        }
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            error = QStringLiteral("%1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(db_)));
            return false;
        }
        sqlite3_busy_timeout(db_, 10000);
        // WAL journaling lets a reader in another process go on while this one writes. Spooled
        // numbers are keyed by destination, kind and value, so each number has at most one pending
        // outcome per server.
        const QByteArray schema = "PRAGMA journal_mode=WAL;"
                                  "PRAGMA application_id=" + QByteArray::number(kApplicationId) + ";"
                                  "CREATE TABLE IF NOT EXISTS spooled_rows (uuid TEXT PRIMARY KEY,"
                                  " destination TEXT NOT NULL, row TEXT NOT NULL, serials TEXT NOT NULL);"
                                  "CREATE TABLE IF NOT EXISTS spooled_serials (destination TEXT NOT NULL,"
                                  " kind TEXT NOT NULL, value INTEGER NOT NULL, outcome TEXT NOT NULL,"
                                  " PRIMARY KEY (destination, kind, value));"
                                  "CREATE TABLE IF NOT EXISTS spooled_audit (id INTEGER PRIMARY KEY,"
                                  " destination TEXT NOT NULL, event TEXT NOT NULL)";
        return exec(schema.constData(), error);
    }

    // The row's uuid column becomes the spool key, and INSERT OR IGNORE keeps the first copy when
    // the same row is spooled twice. Each value of the numbers' outcomes is stored as a decimal
    // string, which keeps 64-bit values exact where a JSON number would be a double.
    bool addRow(const QString& destination, const RecordRow& row, const QVector<RecordStore::Finish>& finishes,
                QString& error) {
        QString uuid;
        for (const RowColumn& c : row) {
            if (c.name == "uuid")
                uuid = c.value.text;
        }
        QJsonArray serials;
        for (const RecordStore::Finish& f : finishes)
            serials.append(QJsonObject{{QStringLiteral("kind"), QLatin1String(serialKindName(f.kind))},
                                       {QStringLiteral("value"), QString::number(f.value)},
                                       {QStringLiteral("outcome"), QLatin1String(outcomeName(f.outcome))}});
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO spooled_rows (uuid, destination, row, serials) VALUES (?, ?, ?, ?)",
                           -1, &s, nullptr);
        const QByteArray u = uuid.toUtf8();
        const QByteArray d = destination.toUtf8();
        const QByteArray r = QJsonDocument(rowToJson(row)).toJson(QJsonDocument::Compact);
        const QByteArray f = QJsonDocument(serials).toJson(QJsonDocument::Compact);
        sqlite3_bind_text(s, 1, u.constData(), u.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, d.constData(), d.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, r.constData(), r.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, f.constData(), f.size(), SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        if (!ok)
            error = QString::fromUtf8(sqlite3_errmsg(db_));
        sqlite3_finalize(s);
        return ok;
    }

    // INSERT OR REPLACE keeps only the latest outcome of a number for a destination. For example,
    // spoiled spooled after used leaves spoiled.
    bool addSerial(const QString& destination, const RecordStore::Finish& f, QString& error) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO spooled_serials (destination, kind, value, outcome) VALUES (?, ?, ?, ?)",
                           -1, &s, nullptr);
        const QByteArray d = destination.toUtf8();
        sqlite3_bind_text(s, 1, d.constData(), d.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, serialKindName(f.kind), -1, SQLITE_STATIC);
        // Bound as SQLite's signed 64-bit integer.
        sqlite3_bind_int64(s, 3, int64_t(f.value));
        sqlite3_bind_text(s, 4, outcomeName(f.outcome), -1, SQLITE_STATIC);
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        if (!ok)
            error = QString::fromUtf8(sqlite3_errmsg(db_));
        sqlite3_finalize(s);
        return ok;
    }

    // An audit event as it happened (its time, host and user already set), for the trail of the
    // server once it is back.
    bool addAudit(const QString& destination, const AuditEvent& e, QString& error) {
        // Each field goes into one compact JSON object, and auditFor reads the same keys back.
        const QJsonObject o{{QStringLiteral("time"), e.time},       {QStringLiteral("host"), e.host},
                            {QStringLiteral("user"), e.user},       {QStringLiteral("kind"), auditKindName(e.kind)},
                            {QStringLiteral("package_id"), e.packageId}, {QStringLiteral("signer"), e.signer},
                            {QStringLiteral("text"), e.text}};
        return run2("INSERT INTO spooled_audit (destination, event) VALUES (?1, ?2)", destination,
                    QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)), error);
    }
    // readable is false when the stored kind name is no known kind; uploadSpool stops at such an
    // event and does not send it.
    struct PendingAudit {
        qint64 id = 0;
        AuditEvent event;
        bool readable = false;
    };
    // Events come back in id order, the order they were kept, which is the order uploadSpool
    // appends them to the server's chained trail.
    QVector<PendingAudit> auditFor(const QString& destination) {
        QVector<PendingAudit> list;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT id, event FROM spooled_audit WHERE destination = ? ORDER BY id", -1, &s, nullptr);
        const QByteArray d = destination.toUtf8();
        sqlite3_bind_text(s, 1, d.constData(), d.size(), SQLITE_TRANSIENT);
        // The check on s ends the loop at once when the statement could not be prepared.
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            PendingAudit p;
            p.id = sqlite3_column_int64(s, 0);
            const QJsonObject o =
                QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)))).object();
            p.readable = auditKindFromName(o.value(QStringLiteral("kind")).toString(), p.event.kind);
            p.event.time = o.value(QStringLiteral("time")).toString();
            p.event.host = o.value(QStringLiteral("host")).toString();
            p.event.user = o.value(QStringLiteral("user")).toString();
            p.event.packageId = o.value(QStringLiteral("package_id")).toString();
            p.event.signer = o.value(QStringLiteral("signer")).toString();
            p.event.text = o.value(QStringLiteral("text")).toString();
            list.push_back(p);
        }
        sqlite3_finalize(s);
        return list;
    }
    // The id goes in as text; the id column has integer affinity, so SQLite converts the text
    // before comparing and the row still matches.
    bool removeAudit(qint64 id, QString& error) {
        return run("DELETE FROM spooled_audit WHERE id = ?", QString::number(id), error);
    }

    // One spooled row with the outcomes of its board's numbers, as addRow stored them.
    struct Pending {
        QString uuid;
        RecordRow row;
        QVector<RecordStore::Finish> finishes;
    };
    // Rows come back in rowid order, the order addRow inserted them, so the server receives them
    // in the order they were kept.
    QVector<Pending> rowsFor(const QString& destination) {
        QVector<Pending> rows;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT uuid, row, serials FROM spooled_rows WHERE destination = ? ORDER BY rowid", -1, &s,
                           nullptr);
        const QByteArray d = destination.toUtf8();
        sqlite3_bind_text(s, 1, d.constData(), d.size(), SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) {
            Pending p;
            p.uuid = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            p.row = rowFromJson(QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)))).object());
            for (const QJsonValue& v :
                 QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)))).array())
                p.finishes.push_back(finishOf(v.toObject()));
            rows.push_back(p);
        }
        sqlite3_finalize(s);
        return rows;
    }
    // Each column is repacked as the JSON object finishOf expects, so the numbers spooled alone
    // decode their outcomes exactly as the ones spooled with a row do.
    QVector<RecordStore::Finish> serialsFor(const QString& destination) {
        QVector<RecordStore::Finish> list;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT kind, value, outcome FROM spooled_serials WHERE destination = ?", -1, &s, nullptr);
        const QByteArray d = destination.toUtf8();
        sqlite3_bind_text(s, 1, d.constData(), d.size(), SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) {
            list.push_back(finishOf(QJsonObject{
                {QStringLiteral("kind"), QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)))},
                {QStringLiteral("value"), QString::number(sqlite3_column_int64(s, 1))},
                {QStringLiteral("outcome"), QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)))}}));
        }
        sqlite3_finalize(s);
        return list;
    }
    // Rows kept for servers other than this one.
    int rowsForOthers(const QString& destination) {
        // Counts rows only; numbers and audit events kept for other servers are not included.
        // syncSpool reports this figure.
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "SELECT count(*) FROM spooled_rows WHERE destination <> ?", -1, &s, nullptr);
        const QByteArray d = destination.toUtf8();
        sqlite3_bind_text(s, 1, d.constData(), d.size(), SQLITE_TRANSIENT);
        const int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
        sqlite3_finalize(s);
        return n;
    }
    // Every destination rows or numbers are kept for.
    QStringList destinations() {
        QStringList list;
        sqlite3_stmt* s = nullptr;
        // UNION drops duplicates, so a destination appears once however many tables hold entries
        // for it.
        sqlite3_prepare_v2(db_,
                           "SELECT destination FROM spooled_rows UNION SELECT destination FROM spooled_serials"
                           " UNION SELECT destination FROM spooled_audit",
                           -1, &s, nullptr);
        while (s && sqlite3_step(s) == SQLITE_ROW)
            list << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return list;
    }
    // What is kept for one destination is kept for another from now on, in one transaction.
    bool rename(const QString& from, const QString& to, QString& error) {
        if (!exec("BEGIN IMMEDIATE", error))
            return false;
        // spooled_serials uses UPDATE OR REPLACE because (destination, kind, value) must stay
        // unique: a number already pending under the new name gives way to the moved one. Rows and
        // audit events can move with a plain UPDATE, since neither key contains the destination.
        const bool ok = run2("UPDATE spooled_rows SET destination = ?2 WHERE destination = ?1", from, to, error) &&
                        run2("UPDATE OR REPLACE spooled_serials SET destination = ?2 WHERE destination = ?1", from, to,
                             error) &&
                        run2("UPDATE spooled_audit SET destination = ?2 WHERE destination = ?1", from, to, error);
        QString ignored;
        // On failure the transaction is rolled back and the error of the failed step is kept, not
        // the rollback's.
        return ok ? exec("COMMIT", error) : (exec("ROLLBACK", ignored), false);
    }
    // Called once a row has reached the server, so it is not uploaded twice.
    bool removeRow(const QString& uuid, QString& error) {
        return run("DELETE FROM spooled_rows WHERE uuid = ?", uuid, error);
    }
    // The outcome is not part of the match, so this removes whatever outcome is pending for the
    // number.
    bool removeSerial(const QString& destination, const RecordStore::Finish& f, QString& error) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "DELETE FROM spooled_serials WHERE destination = ? AND kind = ? AND value = ?", -1, &s,
                           nullptr);
        const QByteArray d = destination.toUtf8();
        sqlite3_bind_text(s, 1, d.constData(), d.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, serialKindName(f.kind), -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, int64_t(f.value));
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        if (!ok)
            error = QString::fromUtf8(sqlite3_errmsg(db_));
        sqlite3_finalize(s);
        return ok;
    }

  private:
    // Any kind but "mac" reads as Number, and any outcome but used or returned reads as spoiled. A
    // value that is not a decimal number becomes 0.
    static RecordStore::Finish finishOf(const QJsonObject& o) {
        RecordStore::Finish f;
        f.kind = o.value(QStringLiteral("kind")).toString() == QLatin1String("mac") ? SerialKind::Mac : SerialKind::Number;
        f.value = o.value(QStringLiteral("value")).toString().toULongLong();
        const QString outcome = o.value(QStringLiteral("outcome")).toString();
        f.outcome = outcome == QLatin1String("used")       ? SerialOutcome::Used
                    : outcome == QLatin1String("returned") ? SerialOutcome::Returned
                                                           : SerialOutcome::Spoiled;
        return f;
    }
    // Runs one or more statements without parameters. The error names the spool file and uses
    // SQLite's own message when sqlite3_exec gave none.
    bool exec(const char* sql, QString& error) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        error = QStringLiteral("%1: %2").arg(spoolPath(), QString::fromUtf8(message ? message : sqlite3_errmsg(db_)));
        sqlite3_free(message);
        return false;
    }
    // One text argument, bound to the first placeholder.
    bool run(const char* sql, const QString& argument, QString& error) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        const QByteArray a = argument.toUtf8();
        sqlite3_bind_text(s, 1, a.constData(), a.size(), SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        if (!ok)
            error = QString::fromUtf8(sqlite3_errmsg(db_));
        sqlite3_finalize(s);
        return ok;
    }
    // Two text arguments bound to placeholders 1 and 2. Statements that write ?1 and ?2
    // explicitly, as rename does, decide by that numbering which argument fills which place.
    bool run2(const char* sql, const QString& first, const QString& second, QString& error) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        const QByteArray a = first.toUtf8();
        const QByteArray b = second.toUtf8();
        sqlite3_bind_text(s, 1, a.constData(), a.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, b.constData(), b.size(), SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        if (!ok)
            error = QString::fromUtf8(sqlite3_errmsg(db_));
        sqlite3_finalize(s);
        return ok;
    }
    // Owned by the Spool and closed in the destructor.
    sqlite3* db_ = nullptr;
};

#ifdef QV_WITH_POSTGRES

// ---------------------------------------------------------------------------------------------
// The PostgreSQL store.

constexpr int kSchemaVersion = SqliteRecordStore::kSchemaVersion;

// The schema 3 layout; prepareSchema creates it and then applies kMigrateTo4 and kMigrateTo5, so a
// new database matches a migrated one. serials holds one row per number taken and not given back,
// keyed by kind and value, so two pools of one kind can never both hold the same number.
const char kCreateTables[] =
    "CREATE TABLE records ("
    " id BIGSERIAL PRIMARY KEY, utc TEXT NOT NULL, host TEXT NOT NULL, device TEXT NOT NULL,"
    " board_id BIGINT, board_mcu BIGINT, app_version BIGINT, boot_version BIGINT, target_type BIGINT,"
    " target_flash_id BIGINT, operation TEXT NOT NULL, file TEXT NOT NULL, size BIGINT NOT NULL,"
    " crc32 BIGINT NOT NULL, sha256 TEXT NOT NULL, address BIGINT, result BIGINT, exit_code BIGINT NOT NULL,"
    " duration_ms BIGINT NOT NULL, blocks_written BIGINT, blocks_skipped BIGINT, error TEXT, log TEXT NOT NULL,"
    " tool_version TEXT, target_started BIGINT, tag TEXT, serial TEXT, source_sha256 TEXT, job_sha256 TEXT,"
    " uuid TEXT UNIQUE, run_uuid TEXT);"
    "CREATE INDEX records_job ON records (job_sha256);"
    "CREATE TABLE serial_pools (id BIGSERIAL PRIMARY KEY, kind TEXT NOT NULL, first BIGINT NOT NULL,"
    " last BIGINT NOT NULL, UNIQUE (kind, first, last));"
    "CREATE TABLE serials (kind TEXT NOT NULL, value BIGINT NOT NULL, pool BIGINT NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('taken', 'used', 'spoiled')), taken_utc TEXT NOT NULL,"
    " host TEXT NOT NULL, pid BIGINT NOT NULL, device TEXT, tag TEXT, finished_utc TEXT,"
    " PRIMARY KEY (kind, value))";

// Schema 4, as in the SQLite store: the round of boards started together; each pool's next new
// number and the numbers given back, so that a draw costs the same however many a pool has given.
const char kMigrateTo4[] =
    "ALTER TABLE records ADD COLUMN round_uuid TEXT;"
    "ALTER TABLE serial_pools ADD COLUMN next_new BIGINT;"
    "CREATE TABLE serial_returns (kind TEXT NOT NULL, value BIGINT NOT NULL, PRIMARY KEY (kind, value));"
    "UPDATE qv310_schema SET version = 4";

// Schema 5, as in the SQLite store: the package of a row, the packages and their counts, the audit
// trail. A station's login may read them but changes them only through the functions below, which
// run with the owner's rights (SECURITY DEFINER): reserve a count, spend or give back one, append an
// audit row. The owner grants the station EXECUTE on them (README); nobody else may run them.
const char kMigrateTo5[] =
    "ALTER TABLE records ADD COLUMN package_id TEXT;"
    "ALTER TABLE records ADD COLUMN signer_key_id TEXT;"
    "CREATE TABLE packages (id BIGSERIAL PRIMARY KEY, package_id TEXT NOT NULL UNIQUE, signer TEXT NOT NULL,"
    " comment TEXT NOT NULL, count_limit BIGINT, not_before TEXT, not_after TEXT, drawn BIGINT NOT NULL);"
    "CREATE TABLE package_counts (id BIGSERIAL PRIMARY KEY, package BIGINT NOT NULL REFERENCES packages (id),"
    " state TEXT NOT NULL CHECK (state IN ('reserved', 'spent')), reserved_utc TEXT NOT NULL, host TEXT NOT NULL,"
    " pid BIGINT NOT NULL, finished_utc TEXT);"
    "CREATE INDEX package_counts_package ON package_counts (package, state);"
    "CREATE TABLE audit (id BIGSERIAL PRIMARY KEY, utc TEXT NOT NULL, host TEXT NOT NULL, user_name TEXT NOT NULL,"
    " kind TEXT NOT NULL, package_id TEXT NOT NULL, signer TEXT NOT NULL, text TEXT NOT NULL,"
    " previous_sha256 TEXT NOT NULL, sha256 TEXT NOT NULL);"
    "CREATE FUNCTION qv310_audit_refuse() RETURNS trigger LANGUAGE plpgsql AS"
    " $$ BEGIN RAISE EXCEPTION 'the audit trail is append-only'; END $$;"
    "CREATE TRIGGER audit_append_only BEFORE UPDATE OR DELETE ON audit"
    " FOR EACH ROW EXECUTE FUNCTION qv310_audit_refuse();"
    // One field of an audit row's hashed content: its UTF-8 length, ':', its bytes, ','.
    "CREATE FUNCTION qv310_audit_field(t TEXT) RETURNS BYTEA LANGUAGE sql IMMUTABLE AS"
    " $$ SELECT convert_to(octet_length(convert_to(t, 'UTF8'))::text || ':', 'UTF8') || convert_to(t, 'UTF8')"
    " || convert_to(',', 'UTF8') $$;"
    "CREATE FUNCTION qv310_audit_append(p_utc TEXT, p_host TEXT, p_user TEXT, p_kind TEXT, p_package TEXT,"
    " p_signer TEXT, p_text TEXT) RETURNS VOID LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$"
    " DECLARE previous TEXT;"
    " BEGIN"
    "  PERFORM pg_advisory_xact_lock(1364603699);"
    "  SELECT a.sha256 INTO previous FROM audit a ORDER BY a.id DESC LIMIT 1;"
    "  previous := coalesce(previous, '');"
    "  INSERT INTO audit (utc, host, user_name, kind, package_id, signer, text, previous_sha256, sha256)"
    "  VALUES (p_utc, p_host, p_user, p_kind, p_package, p_signer, p_text, previous,"
    "   encode(sha256(qv310_audit_field(p_utc) || qv310_audit_field(p_host) || qv310_audit_field(p_user)"
    "    || qv310_audit_field(p_kind) || qv310_audit_field(p_package) || qv310_audit_field(p_signer)"
    "    || qv310_audit_field(p_text) || qv310_audit_field(previous)), 'hex'));"
    " END $$;"
    // The reservations of a gang, all or none; an empty array when the limit has too few left.
    "CREATE FUNCTION qv310_reserve_counts(p_package TEXT, p_signer TEXT, p_comment TEXT, p_limit BIGINT,"
    " p_not_before TEXT, p_not_after TEXT, p_boards INTEGER, p_utc TEXT, p_host TEXT, p_pid BIGINT)"
    " RETURNS BIGINT[] LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$"
    " DECLARE pkg packages%ROWTYPE; reservations BIGINT[];"
    " BEGIN"
    "  IF p_boards < 1 OR p_boards > 1000 THEN RAISE EXCEPTION 'a gang of % boards', p_boards; END IF;"
    "  INSERT INTO packages (package_id, signer, comment, count_limit, not_before, not_after, drawn)"
    "  VALUES (p_package, p_signer, p_comment, p_limit, p_not_before, p_not_after, 0)"
    "  ON CONFLICT (package_id) DO NOTHING;"
    "  SELECT * INTO pkg FROM packages WHERE package_id = p_package FOR UPDATE;"
    "  IF pkg.signer <> p_signer OR pkg.count_limit IS DISTINCT FROM p_limit THEN"
    "   RAISE EXCEPTION 'the package % is counted in this store with another signer or limit', p_package;"
    "  END IF;"
    "  IF pkg.count_limit IS NOT NULL AND pkg.drawn + p_boards > pkg.count_limit THEN RETURN '{}'; END IF;"
    "  UPDATE packages SET drawn = drawn + p_boards WHERE id = pkg.id;"
    "  WITH made AS (INSERT INTO package_counts (package, state, reserved_utc, host, pid)"
    "   SELECT pkg.id, 'reserved', p_utc, p_host, p_pid FROM generate_series(1, p_boards) RETURNING id)"
    "  SELECT array_agg(id ORDER BY id) INTO reservations FROM made;"
    "  RETURN reservations;"
    " END $$;"
    "CREATE FUNCTION qv310_finish_count(p_reservation BIGINT, p_spent BOOLEAN, p_utc TEXT) RETURNS VOID"
    " LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$"
    " DECLARE pkg BIGINT;"
    " BEGIN"
    "  IF p_spent THEN"
    "   UPDATE package_counts SET state = 'spent', finished_utc = p_utc WHERE id = p_reservation AND state = 'reserved';"
    "  ELSE"
    "   DELETE FROM package_counts WHERE id = p_reservation AND state = 'reserved' RETURNING package INTO pkg;"
    "   IF pkg IS NOT NULL THEN UPDATE packages SET drawn = drawn - 1 WHERE id = pkg; END IF;"
    "  END IF;"
    " END $$;"
    "REVOKE ALL ON FUNCTION qv310_audit_append(TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT) FROM PUBLIC;"
    "REVOKE ALL ON FUNCTION qv310_reserve_counts(TEXT, TEXT, TEXT, BIGINT, TEXT, TEXT, INTEGER, TEXT, TEXT, BIGINT)"
    " FROM PUBLIC;"
    "REVOKE ALL ON FUNCTION qv310_finish_count(BIGINT, BOOLEAN, TEXT) FROM PUBLIC;"
    "UPDATE qv310_schema SET version = 5";

// One result of libpq, cleared when it goes.
class Result {
  public:
    // Takes ownership of the result. statement() returns null when the server is away; PQclear
    // accepts null, and PQresultStatus reports null as a fatal error, so ok() is then false.
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    // Both statuses count: COMMAND_OK for statements without rows, TUPLES_OK for queries.
    bool ok() const {
        const ExecStatusType s = PQresultStatus(r_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(r_); }
    bool isNull(int row, int column) const { return PQgetisnull(r_, row, column) == 1; }
    QString text(int row, int column) const { return QString::fromUtf8(PQgetvalue(r_, row, column)); }
    // Values arrive as text in libpq's text format and are parsed here; a NULL or non-numeric
    // value reads as 0.
    qint64 integer(int row, int column) const { return QByteArray(PQgetvalue(r_, row, column)).toLongLong(); }
    Oid type(int column) const { return PQftype(r_, column); }
    int columns() const { return PQnfields(r_); }
    QByteArray name(int column) const { return QByteArray(PQfname(r_, column)); }
    PGresult* get() const { return r_; }

  private:
    PGresult* r_;
};

// Texts of parameters kept alive for one call.
class Parameters {
  public:
    // Each text is kept as UTF-8 in storage_, so the pointers handed out by values() stay valid
    // for as long as this object lives.
    Parameters& add(const QString& text) {
        storage_.push_back(text.toUtf8());
        nulls_.push_back(false);
        return *this;
    }
    Parameters& add(qint64 n) { return add(QString::number(n)); }
    // A Null value becomes a real SQL NULL, a null pointer in values(), not an empty text.
    Parameters& add(const RowValue& v) {
        if (v.kind == RowValue::Kind::Null) {
            storage_.push_back(QByteArray());
            nulls_.push_back(true);
            return *this;
        }
        return v.kind == RowValue::Kind::Integer ? add(v.integer) : add(v.text);
    }
    std::vector<const char*> values() const {
        std::vector<const char*> v;
        for (size_t i = 0; i < storage_.size(); ++i)
            v.push_back(nulls_[i] ? nullptr : storage_[i].constData());
        return v;
    }
    int size() const { return int(storage_.size()); }

  private:
    std::vector<QByteArray> storage_;
    std::vector<bool> nulls_;
};

// How long a statement may go without an answer before the server counts as away: 10 s, or
// QV310_RECORD_SERVER_TIMEOUT_MS (at least 100 ms) for the tests.
std::chrono::milliseconds answerLimit() {
    // Read once, on first use. A missing or unparsable value, or one under 100 ms, gives 10000 ms.
    static const std::chrono::milliseconds limit = [] {
        bool ok = false;
        const int ms = qEnvironmentVariableIntValue("QV310_RECORD_SERVER_TIMEOUT_MS", &ok);
        return std::chrono::milliseconds(ok && ms >= 100 ? ms : 10000);
    }();
    return limit;
}

// The connection, with its parameters given as the URI plus limits of our own, which win over
// the URI's: connecting takes at most 5 s (less under a shorter answer limit, at least libpq's
// 2 s); over TCP an idle connection is probed every 2 s after 5 s of silence and given up after
// 3 unanswered probes, and data that the server does not acknowledge within the answer limit
// ends the connection.
struct ConnectionParameters {
    // The URI is passed as dbname and expanded by libpq because expand_dbname is set (the 1 given
    // to PQconnectdbParams); keywords after it override what the URI says. connect_timeout is the
    // answer limit rounded up to whole seconds and clamped to 2 to 5: 10000 ms gives 5, 3500 ms
    // gives 4, 100 ms gives 2.
    explicit ConnectionParameters(const QString& url) : uri(url.toUtf8()) {
        const qint64 limit = answerLimit().count();
        connectTimeout = QByteArray::number(std::clamp<qint64>((limit + 999) / 1000, 2, 5));
        userTimeout = QByteArray::number(limit);
        // Both arrays end in nullptr, as libpq requires. The values point into this object's byte
        // arrays, so it must outlive the connect or ping call that uses them.
        keywords = {"dbname", "connect_timeout", "application_name", "keepalives", "keepalives_idle",
                    "keepalives_interval", "keepalives_count", "tcp_user_timeout", nullptr};
        values = {uri.constData(), connectTimeout.constData(), "qv310", "1", "5", "2", "3", userTimeout.constData(),
                  nullptr};
    }
    QByteArray uri;
    QByteArray connectTimeout;
    QByteArray userTimeout;
    std::vector<const char*> keywords;
    std::vector<const char*> values;
};

// The four parameters that name a server's database, as libpq completes them: what the URI does
// not say comes from the environment (PGUSER, PGHOST, PGPORT, PGDATABASE) and libpq's defaults
// (this user, the default socket folder, port 5432, a database named as the user).
QString identityFrom(QString user, QString host, QString port, QString dbname) {
    // Fills each empty part from PQconndefaults, which already reflects the PG* environment
    // variables.
    PQconninfoOption* defaults = PQconndefaults();
    for (PQconninfoOption* o = defaults; o && o->keyword; ++o) {
        const QString value = o->val ? QString::fromUtf8(o->val) : QString();
        const QByteArray key(o->keyword);
        if (key == "user" && user.isEmpty())
            user = value;
        else if (key == "host" && host.isEmpty())
            host = value;
        else if (key == "port" && port.isEmpty())
            port = value;
        else if (key == "dbname" && dbname.isEmpty())
            dbname = value;
    }
    PQconninfoFree(defaults);
    if (host.isEmpty())
        host = QStringLiteral("/var/run/postgresql");  // Debian's libpq
    QStringList hosts;
    // Each comma-separated host is normalized, a socket folder to one clean path and a host name
    // to lower case, so differently spelled URLs share one spool destination. For example,
    // "/run/pg/" becomes "/run/pg", or the folder it links to when that exists.
    for (QString h : host.split(QLatin1Char(','))) {
        if (h.startsWith(QLatin1Char('/'))) {
            // A socket folder: one spelling of it, through its links when it is there.
            h = QDir::cleanPath(h);
            const QString real = QFileInfo(h).canonicalFilePath();
            if (!real.isEmpty())
                h = real;
        } else {
            h = h.toLower();
        }
        hosts << h;
    }
    if (port.isEmpty())
        port = QStringLiteral("5432");
    // As libpq does, the database defaults to the user's name.
    if (dbname.isEmpty())
        dbname = user;
    // The result carries user, hosts, port and database only, so no password reaches a spool key
    // or a message built from it.
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, hosts.join(QLatin1Char(',')), port, dbname);
}

// The server as a destination of spooled rows: its identity, without a password, the same for
// every spelling of the same server ("?host=/run/pg" and "?host=/run/pg/&port=5432").
QString destinationOf(const QString& url) {
    // PQconninfoParse reads both URIs and key=value strings. When it fails, the error text it
    // allocated is freed unread.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.toUtf8().constData(), &error);
    if (!options) {
        PQfreemem(error);
        // Unreadable: shown without what could be a password.
        QString shown = url;
        shown.replace(QRegularExpression(QStringLiteral("://([^:/@]*):[^@]*@")), QStringLiteral("://\\1:***@"));
        shown.replace(QRegularExpression(QStringLiteral("password=[^&]*")), QStringLiteral("password=***"));
        return shown;
    }
    QString user, host, hostaddr, port, dbname;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        const QString value = o->val ? QString::fromUtf8(o->val) : QString();
        const QByteArray key(o->keyword);
        if (key == "user")
            user = value;
        else if (key == "host")
            host = value;
        else if (key == "hostaddr")
            hostaddr = value;
        else if (key == "port")
            port = value;
        else if (key == "dbname")
            dbname = value;
    }
    PQconninfoFree(options);
    // hostaddr is used only when no host was given.
    return identityFrom(user, host.isEmpty() ? hostaddr : host, port, dbname);
}

// A destination as earlier versions wrote it into the spool: the URI's user, host, port and
// database as given ("postgresql://station@/run/pg:/line"), completed as destinationOf does.
// Empty when it cannot be read (it is then kept as it is).
QString destinationOfStoredKey(const QString& key) {
    static const QRegularExpression form(QStringLiteral("^postgresql://([^@/]*)@(.*):([0-9]*)/([^/]*)$"));
    const QRegularExpressionMatch m = form.match(key);
    if (!m.hasMatch() || key.contains(QLatin1String("***")))
        return QString();
    return identityFrom(m.captured(1), m.captured(2), m.captured(3), m.captured(4));
}

// Rows and numbers kept under an older spelling of their server are kept under its identity.
void migrateSpoolKeys(Spool& spool) {
    // Renames are best effort: a key that fails to rename stays under its old spelling, where this
    // destination's uploads will not find its entries.
    for (const QString& key : spool.destinations()) {
        const QString identity = destinationOfStoredKey(key);
        QString ignored;
        if (!identity.isEmpty() && identity != key)
            spool.rename(key, identity, ignored);
    }
}

class PostgresRecordStore : public RecordStore {
  public:
    // Unreachable lets the caller spool and try again later; Refused means the server answered but
    // cannot be used as configured, and is reported as an error.
    enum class Reach { Connected, Unreachable, Refused };

    // The store object is made before the status check, so on every failed path PQfinish runs
    // through its destructor when the null is returned.
    static std::unique_ptr<PostgresRecordStore> connect(const QString& url, Reach& reach, QString& error) {
        const ConnectionParameters p(url);
        PGconn* conn = PQconnectdbParams(p.keywords.data(), p.values.data(), 1);
        std::unique_ptr<PostgresRecordStore> store(new PostgresRecordStore(conn, url));
        if (PQstatus(conn) != CONNECTION_OK) {
            error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
            // A server that answers but does not let us in is a setting to mend, not an outage. A
            // server that took the connection and then said nothing (a frozen process) is away,
            // and asking it again would only wait as long once more.
            const bool silent = error.contains(QLatin1String("timeout expired"));
            // For example, a wrong password fails against a server that answers the ping, so
            // Refused; a host that does not answer the ping gives PQPING_NO_RESPONSE, so
            // Unreachable.
            reach = silent || PQpingParams(p.keywords.data(), p.values.data(), 1) == PQPING_NO_RESPONSE
                        ? Reach::Unreachable
                        : Reach::Refused;
            return nullptr;
        }
        // Statements are sent and their answers awaited with a deadline of our own.
        PQsetnonblocking(conn, 1);
        reach = Reach::Connected;
        // A schema step that failed because the connection was lost counts as Unreachable; a
        // foreign or newer database counts as Refused.
        if (!store->prepareSchema(error)) {
            reach = store->lost() ? Reach::Unreachable : Reach::Refused;
            return nullptr;
        }
        return store;
    }

    ~PostgresRecordStore() override { PQfinish(conn_); }

    // True once the connection failed: the server went away, or closed it (shut down).
    bool lost() const { return lost_ || PQstatus(conn_) != CONNECTION_OK; }

    // A new row must not exist yet (mayExist false), so a duplicate uuid fails the insert and is
    // not skipped.
    bool append(const OperationResult& r, const QVector<Finish>& serials, QString& error) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return insertRow(recordRow(r), serials, false, error);
    }

    // A row from this store or the spool, and the outcome of its board's numbers, in one
    // transaction. A row already there (the same uuid) is left as it is.
    bool insertRow(const RecordRow& row, const QVector<Finish>& serials, bool mayExist, QString& error) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Column names come from the row and the values go as numbered parameters. A row with
        // columns a, b and c gives "INSERT INTO records (a, b, c) VALUES ($1, $2, $3)".
        QByteArray names;
        QByteArray marks;
        Parameters parameters;
        for (const RowColumn& c : row) {
            names += (names.isEmpty() ? "" : ", ") + c.name;
            parameters.add(c.value);
            marks += (marks.isEmpty() ? "$" : ", $") + QByteArray::number(parameters.size());
        }
        const QByteArray sql = "INSERT INTO records (" + names + ") VALUES (" + marks + ")" +
                               (mayExist ? " ON CONFLICT (uuid) DO NOTHING" : "");
        if (!exec("BEGIN", error))
            return false;
        bool ok = run(sql, parameters, error);
        // Each number's outcome is applied in the same transaction, so a row and its numbers are
        // stored together or not at all.
        for (int i = 0; ok && i < serials.size(); ++i)
            ok = finishInTransaction(serials.at(i), error);
        if (ok)
            return exec("COMMIT", error);
        QString ignored;
        exec("ROLLBACK", ignored);
        return false;
    }

    // All or none: each request gets its number in order, or the transaction is rolled back and
    // values is emptied.
    bool takeSerials(const QVector<SerialRequest>& requests, QVector<uint64_t>& values, QString& error) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        values.clear();
        if (!exec("BEGIN", error))
            return false;
        // One allocation at a time across every station: the lock ends with the transaction.
        bool ok = exec("SELECT pg_advisory_xact_lock(1364603697)", error);
        // One timestamp serves the whole draw.
        const QString now = utcNow();
        // The pools of this draw, each read once (a gang draws from one pool board after board).
        struct Pool {
            qint64 id = 0;
            std::optional<qint64> counter;
        };
        // Keyed by kind, first and last, as the UNIQUE constraint of serial_pools is. The counter
        // cached here moves forward as the draw gives numbers.
        std::map<std::tuple<QString, qint64, qint64>, Pool> pools;
        for (const SerialRequest& request : requests) {
            if (!ok)
                break;
            const SerialField& field = request.field;
            const QString kind = QLatin1String(serialKindName(field.kind()));
            const auto key = std::make_tuple(kind, qint64(field.first), qint64(field.last));
            if (pools.find(key) == pools.end()) {
                // A new pool starts its counter at its first number.
                ok = run("INSERT INTO serial_pools (kind, first, last, next_new) VALUES ($1, $2, $3, $2)"
                         " ON CONFLICT DO NOTHING",
                         Parameters().add(kind).add(qint64(field.first)).add(qint64(field.last)), error);
                if (!ok)
                    break;
                // ON CONFLICT DO NOTHING left an existing pool untouched, so its id and counter
                // are read back in both cases; next_new is null for a pool made before schema 4.
                Result row(query("SELECT id, next_new FROM serial_pools WHERE kind = $1 AND first = $2 AND last = $3",
                                 Parameters().add(kind).add(qint64(field.first)).add(qint64(field.last))));
                if (!row.ok() || row.rows() != 1) {
                    error = serverError();
                    ok = false;
                    break;
                }
                pools[key] = {row.integer(0, 0),
                              row.isNull(0, 1) ? std::nullopt : std::optional<qint64>(row.integer(0, 1))};
            }
            Pool& pool = pools[key];
            NextNumber next;
            if (!nextNumber(kind, qint64(field.first), qint64(field.last), pool.counter, next, error)) {
                ok = false;
                break;
            }
            // The count covers every request of this draw on the same pool, not only those still
            // waiting. For a pool with two numbers left and three boards, the message says 3
            // board(s).
            if (!next.value) {
                int wanted = 0;
                for (const SerialRequest& r : requests)
                    wanted += r.field.kind() == field.kind() && r.field.first == field.first && r.field.last == field.last;
                error = QStringLiteral("the serial range %1-%2 has too few numbers left: %3 board(s) need one")
                            .arg(serialText(field.kind(), field.first), serialText(field.kind(), field.last))
                            .arg(wanted);
                ok = false;
                break;
            }
            const qint64 value = *next.value;
            // The counter moves on past the number it gave (or is started, for a pool without
            // one); it stays on the last number once that is given.
            const qint64 counterNow = !next.fresh            ? qint64(field.last)
                                      : value == *next.fresh ? std::min(value + 1, qint64(field.last))
                                                             : *next.fresh;
            // Taken, off the list of numbers given back, and the counter moved: one round trip.
            ok = run("WITH unlisted AS (DELETE FROM serial_returns WHERE kind = $1 AND value = $2),"
                     " counted AS (UPDATE serial_pools SET next_new = $9 WHERE id = $3)"
                     " INSERT INTO serials (kind, value, pool, state, taken_utc, host, pid, device, tag)"
                     " VALUES ($1, $2, $3, 'taken', $4, $5, $6, $7, $8)",
                     Parameters()
                         .add(kind)
                         .add(value)
                         .add(pool.id)
                         .add(now)
                         .add(QSysInfo::machineHostName())
                         .add(qint64(QCoreApplication::applicationPid()))
                         .add(RowValue::textOrNull(request.device))
                         .add(RowValue::textOrNull(request.tag))
                         .add(counterNow),
                     error);
            if (ok) {
                // The cached counter follows what was written, so the next request on this pool
                // starts past this number.
                pool.counter = counterNow;
                values.push_back(uint64_t(value));
            }
        }
        if (ok)
            ok = exec("COMMIT", error);
        if (!ok) {
            QString ignored;
            exec("ROLLBACK", ignored);
            values.clear();
        }
        return ok;
    }

    // No BEGIN of its own: alone it commits as one statement, and inside insertRow it joins that
    // transaction.
    bool finishSerial(SerialKind kind, uint64_t value, SerialOutcome outcome, QString& error) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return finishInTransaction({kind, value, outcome}, error);
    }

    // The time window is checked against this station's clock before the server is asked.
    bool reserveCounts(const PackageIdentity& package, int boards, QVector<qint64>& reservations,
                       CountRefusal& refusal, QString& error) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        reservations.clear();
        refusal = CountRefusal::None;
        if (!insideWindow(package, QDateTime::currentDateTimeUtc())) {
            refusal = CountRefusal::OutsideWindow;
            error = QStringLiteral("the package %1 may not be used at this time").arg(package.packageId);
            return false;
        }
        const auto date = [](const QDateTime& t) {
            return t.isValid() ? RowValue::of(t.toUTC().toString(Qt::ISODateWithMs)) : RowValue::null();
        };
        // qv310_reserve_counts refuses gangs under 1 or over 1000 boards and adds the package on
        // first use. It then locks the package's row and raises an error for a different signer or
        // limit. When drawn plus boards would pass the limit it returns an empty array; otherwise
        // it adds boards to drawn and returns the new reservation ids in order.
        Result r(query("SELECT qv310_reserve_counts($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                       Parameters()
                           .add(package.packageId)
                           .add(package.signerKeyId)
                           .add(package.comment)
                           .add(package.limit ? RowValue::of(*package.limit) : RowValue::null())
                           .add(date(package.notBefore))
                           .add(date(package.notAfter))
                           .add(qint64(boards))
                           .add(utcNow())
                           .add(QSysInfo::machineHostName())
                           .add(qint64(QCoreApplication::applicationPid()))));
        if (!r.ok() || r.rows() != 1) {
            error = serverError();
            return false;
        }
        // "{1,2,3}"
        QString list = r.text(0, 0);
        list.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
        for (const QString& id : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
            reservations.push_back(id.toLongLong());
        // An empty array ("{}") leaves reservations empty, so any list shorter than boards is
        // taken as the limit being reached.
        if (reservations.size() == boards)
            return true;
        reservations.clear();
        refusal = CountRefusal::LimitReached;
        Result left(query("SELECT count_limit, drawn FROM packages WHERE package_id = $1",
                          Parameters().add(package.packageId)));
        // If this read fails, the limit falls back to the package's own (0 when it has none) and
        // drawn to the limit, so the message says 0 left.
        const qint64 limit = left.ok() && left.rows() == 1 ? left.integer(0, 0) : package.limit.value_or(0);
        const qint64 drawn = left.ok() && left.rows() == 1 ? left.integer(0, 1) : limit;
        error = QStringLiteral("the package %1 allows %2 board(s): %3 left, %4 board(s) need one")
                    .arg(package.packageId)
                    .arg(limit)
                    .arg(std::max<qint64>(limit - drawn, 0))
                    .arg(boards);
        return false;
    }

    // The reservation id travels in Finish.value with count set, which sends it to
    // qv310_finish_count.
    bool finishCount(qint64 reservation, SerialOutcome outcome, QString& error) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Finish f;
        f.value = uint64_t(reservation);
        f.outcome = outcome;
        f.count = true;
        return finishInTransaction(f, error);
    }

    // qv310_audit_append takes an advisory lock for its transaction, reads the newest row's hash
    // and stores the new row with a SHA-256 over its fields and that hash, so rows are appended
    // one at a time and each chains to the one before. Each field is hashed as its UTF-8 byte
    // length, ":", its bytes and ","; for example, "ab" becomes "2:ab,".
    bool appendAudit(const AuditEvent& given, QString& error) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const AuditEvent e = auditStamped(given);
        return run("SELECT qv310_audit_append($1, $2, $3, $4, $5, $6, $7)",
                   Parameters()
                       .add(e.time)
                       .add(e.host)
                       .add(e.user)
                       .add(auditKindName(e.kind))
                       .add(e.packageId)
                       .add(e.signer)
                       .add(e.text),
                   error);
    }

    // Counts spent and reserved reservations per package, with packages in creation order. A null
    // limit or window bound leaves that field unset.
    bool readPackages(QVector<PackageCounts>& packages, QString& error) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Result list(statement("SELECT p.package_id, p.signer, p.comment, p.count_limit, p.not_before, p.not_after,"
                              " (SELECT count(*) FROM package_counts c WHERE c.package = p.id AND c.state = 'spent'),"
                              " (SELECT count(*) FROM package_counts c WHERE c.package = p.id AND c.state = 'reserved')"
                              " FROM packages p ORDER BY p.id",
                              nullptr));
        if (!list.ok()) {
            error = serverError();
            return false;
        }
        for (int i = 0; i < list.rows(); ++i) {
            PackageCounts p;
            p.package.packageId = list.text(i, 0);
            p.package.signerKeyId = list.text(i, 1);
            p.package.comment = list.text(i, 2);
            if (!list.isNull(i, 3))
                p.package.limit = list.integer(i, 3);
            if (!list.isNull(i, 4))
                p.package.notBefore = QDateTime::fromString(list.text(i, 4), Qt::ISODateWithMs).toUTC();
            if (!list.isNull(i, 5))
                p.package.notAfter = QDateTime::fromString(list.text(i, 5), Qt::ISODateWithMs).toUTC();
            p.spent = list.integer(i, 6);
            p.reserved = list.integer(i, 7);
            packages.push_back(p);
        }
        return true;
    }

    // Rows come in id order with their stored previous and own hashes. An unknown kind name is
    // kept in kindName, and the event's kind then stays as auditKindFromName left it.
    bool readAudit(QVector<AuditRow>& rows, QString& error) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Result list(statement("SELECT id, utc, host, user_name, kind, package_id, signer, text, previous_sha256, sha256"
                              " FROM audit ORDER BY id",
                              nullptr));
        if (!list.ok()) {
            error = serverError();
            return false;
        }
        for (int i = 0; i < list.rows(); ++i) {
            AuditRow row;
            row.id = list.integer(i, 0);
            row.event.time = list.text(i, 1);
            row.event.host = list.text(i, 2);
            row.event.user = list.text(i, 3);
            row.kindName = list.text(i, 4);
            auditKindFromName(row.kindName, row.event.kind);
            row.event.packageId = list.text(i, 5);
            row.event.signer = list.text(i, 6);
            row.event.text = list.text(i, 7);
            row.previousHash = list.text(i, 8);
            row.hash = list.text(i, 9);
            rows.push_back(row);
        }
        return true;
    }

    // A package the server has never seen still succeeds, with zero counts and only its id set.
    bool packageCounts(const QString& packageId, PackageCounts& counts, QString& error) override {
        QVector<PackageCounts> packages;
        if (!readPackages(packages, error))
            return false;
        counts = PackageCounts();
        for (const PackageCounts& p : packages) {
            if (p.package.packageId == packageId)
                counts = p;
        }
        counts.package.packageId = packageId;
        return true;
    }

    // A job without rows gives an empty JobYield carrying the hash that was asked for.
    bool jobYield(const QString& jobSha256, JobYield& yield, QString& error) override {
        QVector<JobYield> yields;
        if (!readYields(jobSha256, yields, error))
            return false;
        yield = yields.isEmpty() ? JobYield() : yields.first();
        yield.job = jobSha256;
        return true;
    }

    // Every job's yield (jobSha256 empty) or one job's, by the same query as the SQLite store's.
    bool readYields(const QString& jobSha256, QVector<JobYield>& yields, QString& error) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        yields.clear();
        const bool oneJob = !jobSha256.isEmpty();
        // The hash is bound as $1 only when one job is asked; for every job the queries take no
        // parameter.
        const Parameters parameters = oneJob ? Parameters().add(jobSha256) : Parameters();
        Result figures(query(yieldQuery(true, oneJob, true, "$1").constData(), parameters));
        Result reasons(query(yieldQuery(false, oneJob, true, "$1").constData(), parameters));
        if (!figures.ok() || !reasons.ok()) {
            error = serverError();
            noteFailure(figures.ok() ? reasons.get() : figures.get());
            return false;
        }
        for (int i = 0; i < figures.rows(); ++i) {
            JobYield y;
            y.job = figures.text(i, 0);
            y.boards = figures.integer(i, 1);
            y.passedFirstTime = figures.integer(i, 2);
            // Reasons are matched to a job by its hash, and each job keeps at most 10, in the
            // order the reasons query returns them.
            for (int k = 0; k < reasons.rows() && y.reasons.size() < 10; ++k) {
                if (reasons.text(k, 0) == y.job)
                    y.reasons.push_back({reasons.text(k, 1), reasons.integer(k, 2)});
            }
            yields.push_back(y);
        }
        return true;
    }

    // For example, after 100 and most 50 export the first 50 rows with an id above 100, while a
    // negative most gives LIMIT ALL.
    bool exportRows(RowExporter& exporter, const RowRange& range, QString& error) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A cursor keeps a large table from being read into memory at once. The range's bounds
        // are numbers, written into the statement as such.
        const QByteArray declare = "DECLARE rows NO SCROLL CURSOR FOR SELECT * FROM records WHERE id > " +
                                   QByteArray::number(range.after) + " ORDER BY id LIMIT " +
                                   (range.most < 0 ? QByteArray("ALL") : QByteArray::number(range.most));
        if (!exec("BEGIN", error) || !exec(declare.constData(), error))
            return false;
        for (;;) {
            // 500 rows per round trip, until a fetch returns none.
            Result batch(statement("FETCH 500 FROM rows", nullptr));
            if (!batch.ok()) {
                error = serverError();
                return false;
            }
            if (batch.rows() == 0)
                break;
            for (int i = 0; i < batch.rows(); ++i) {
                RecordRow row;
                for (int c = 0; c < batch.columns(); ++c) {
                    RowValue v;
                    if (!batch.isNull(i, c))
                        v = batch.type(c) == 20 || batch.type(c) == 23 ? RowValue::of(batch.integer(i, c))
                                                                       : RowValue::of(batch.text(i, c));
                    row.push_back({batch.name(c), v});
                }
                // Rolling back ends the cursor along with the transaction.
                if (!exporter.write(row)) {
                    QString ignored;
                    exec("ROLLBACK", ignored);
                    return true;  // the writer reports the failed write
                }
            }
        }
        return exec("COMMIT", error);
    }

    // Each pool gets its next number by the same rule as a draw, and its taken, used and spoiled
    // counts. Those counts cover every number of the kind within its range, including numbers an
    // overlapping pool took.
    bool readPools(QVector<SerialPoolState>& pools, QString& error) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Result list(statement("SELECT kind, first, last, next_new FROM serial_pools ORDER BY id", nullptr));
        if (!list.ok()) {
            error = serverError();
            return false;
        }
        for (int i = 0; i < list.rows(); ++i) {
            SerialPoolState pool;
            pool.kind = list.text(i, 0) == QLatin1String("mac") ? SerialKind::Mac : SerialKind::Number;
            pool.first = uint64_t(list.integer(i, 1));
            pool.last = uint64_t(list.integer(i, 2));
            const Parameters range = Parameters().add(list.text(i, 0)).add(list.integer(i, 1)).add(list.integer(i, 2));
            NextNumber next;
            if (!nextNumber(list.text(i, 0), list.integer(i, 1), list.integer(i, 2),
                            list.isNull(i, 3) ? std::nullopt : std::optional<qint64>(list.integer(i, 3)), next, error))
                return false;
            Result counts(query("SELECT state, count(*) FROM serials WHERE kind = $1 AND value BETWEEN $2 AND $3"
                                " GROUP BY state",
                                range));
            if (!counts.ok()) {
                error = serverError();
                return false;
            }
            if (next.value)
                pool.next = uint64_t(*next.value);
            for (int k = 0; k < counts.rows(); ++k) {
                const QString state = counts.text(k, 0);
                (state == QLatin1String("used") ? pool.used
                 : state == QLatin1String("spoiled") ? pool.spoiled
                                                     : pool.taken) = counts.integer(k, 1);
            }
            pools.push_back(pool);
        }
        return true;
    }

    // Once the server counts as away, that reason is reported instead of libpq's last message.
    QString serverError() const {
        return away_.isEmpty() ? QString::fromUtf8(PQerrorMessage(conn_)).trimmed() : away_;
    }

  private:
    PostgresRecordStore(PGconn* conn, const QString& url) : conn_(conn), url_(url) {
        // The server's notices (a shutdown announced) are not the console's business.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    }

    // A failed statement whose cause is the connection, not the statement: no SQLSTATE (the
    // client lost the server), a connection exception (class 08), or the server shutting down or
    // starting (57P01, 57P02, 57P03).
    void noteFailure(const PGresult* result) {
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const QByteArray code(state ? state : "");
        // For example, a unique violation (23505) leaves the connection in use, while 08006 or no
        // code at all marks it lost.
        if (code.isEmpty() || code.startsWith("08") || code == "57P01" || code == "57P02" || code == "57P03")
            lost_ = true;
    }

    // The number a pool gives next, as in the SQLite store: the lowest of the numbers given back in
    // its range and its next new number (the counter, moved past numbers a pool overlapping it
    // took); none when every number is taken. Index look-ups only, but for a pool made before
    // schema 4 (no counter yet), whose first draw reads its used numbers once.
    struct NextNumber {
        // The number to give: the lower of fresh and the lowest number given back, or none when
        // both are absent.
        std::optional<qint64> value;
        std::optional<qint64> fresh;  // the counter's candidate
    };
    // For range 100-199 with counter 150: if 150 is free and 120 was given back, fresh is 150 and
    // value 120. If 150 is taken and 151 is free, fresh becomes 151.
    bool nextNumber(const QString& kind, qint64 first, qint64 last, std::optional<qint64> counter, NextNumber& next,
                    QString& error) {
        next = NextNumber();
        // Reads one nullable integer from a one-row answer; no row or a NULL gives none.
        const auto single = [&](const char* sql, const Parameters& parameters, std::optional<qint64>& into) {
            Result r(query(sql, parameters));
            if (!r.ok()) {
                error = serverError();
                noteFailure(r.get());
                return false;
            }
            into = r.rows() == 1 && !r.isNull(0, 0) ? std::optional<qint64>(r.integer(0, 0)) : std::nullopt;
            return true;
        };
        // The lowest number given back in the range (one given back and taken again by a qv310 of
        // schema 3 still running is passed over), and whether the counter's number is taken: one
        // round trip.
        const qint64 candidate = counter ? std::max(*counter, first) : first;
        Result r(query("SELECT (SELECT min(r.value) FROM serial_returns r WHERE r.kind = $1 AND r.value BETWEEN $2"
                       " AND $3 AND NOT EXISTS (SELECT 1 FROM serials s WHERE s.kind = r.kind AND s.value = r.value)),"
                       " EXISTS (SELECT 1 FROM serials WHERE kind = $1 AND value = $4)",
                       Parameters().add(kind).add(first).add(last).add(candidate)));
        if (!r.ok() || r.rows() != 1) {
            error = serverError();
            noteFailure(r.get());
            return false;
        }
        const std::optional<qint64> returned = r.isNull(0, 0) ? std::nullopt : std::optional<qint64>(r.integer(0, 0));
        // libpq's text format gives a boolean as "t" or "f".
        const bool taken = r.text(0, 1) == QLatin1String("t");
        // A pool made before schema 4 has no counter, so its range is searched for the lowest free
        // number.
        if (!counter) {
            if (!single(lowestFreeSql(), Parameters().add(kind).add(first).add(last), next.fresh))
                return false;
        } else if (*counter <= last) {
            next.fresh = candidate;
            // Taken by a pool overlapping this one: the first gap above it, walking the index.
            if (taken &&
                !single("SELECT s.value + 1 FROM serials s WHERE s.kind = $1 AND s.value >= $2 AND s.value < $3"
                        " AND NOT EXISTS (SELECT 1 FROM serials t WHERE t.kind = $1 AND t.value = s.value + 1)"
                        " ORDER BY s.value LIMIT 1",
                        Parameters().add(kind).add(candidate).add(last), next.fresh))
                return false;
        }
        next.value = next.fresh;
        if (returned && (!next.value || *returned < *next.value))
            next.value = returned;
        return true;
    }

    // The lowest free number from first to last: first itself if it is untaken, otherwise one
    // above the lowest taken value below last whose successor is free. With 100, 101 and 103 taken
    // in 100-199, first is taken, the gaps after 101 and 103 give 102 and 104, and min picks 102.
    // With no candidate, min gives NULL.
    static const char* lowestFreeSql() {
        return "SELECT min(v) FROM ("
               " SELECT $2::bigint AS v WHERE NOT EXISTS (SELECT 1 FROM serials WHERE kind = $1 AND value = $2)"
               " UNION ALL"
               " SELECT s.value + 1 FROM serials s WHERE s.kind = $1 AND s.value >= $2 AND s.value < $3"
               "  AND NOT EXISTS (SELECT 1 FROM serials t WHERE t.kind = $1 AND t.value = s.value + 1)) x";
    }

    // Makes the tables on first use, under a lock every station takes, and refuses a database whose
    // tables are another program's or of a newer schema.
    bool prepareSchema(QString& error) {
        if (!exec("BEGIN", error))
            return false;
        const auto fail = [&](const QString& why) {
            QString ignored;
            exec("ROLLBACK", ignored);
            error = why;
            return false;
        };
        // The lock lasts until the transaction ends, so a second station starting at the same
        // moment waits and then finds the finished tables.
        if (!exec("SELECT pg_advisory_xact_lock(1364603698)", error))
            return fail(error);
        // to_regclass gives null for a missing table, so both checks run without raising an error.
        Result marked(statement("SELECT to_regclass('qv310_schema') IS NOT NULL, to_regclass('records') IS NOT NULL", nullptr));
        if (!marked.ok())
            return fail(serverError());
        const bool hasMark = marked.text(0, 0) == QLatin1String("t");
        const bool hasRecords = marked.text(0, 1) == QLatin1String("t");
        if (!hasMark) {
            if (hasRecords)
                return fail(QStringLiteral("the database has a records table of another program"));
            // Made as schema 3 and brought up to date, so that a new database has exactly the
            // layout of a migrated one.
            if (!exec("CREATE TABLE qv310_schema (application_id BIGINT NOT NULL, version INTEGER NOT NULL)", error) ||
                !exec(kCreateTables, error) ||
                !run("INSERT INTO qv310_schema VALUES ($1, 3)",
                     Parameters().add(qint64(SqliteRecordStore::kApplicationId)), error) ||
                !exec(kMigrateTo4, error) || !exec(kMigrateTo5, error))
                return fail(error);
        } else {
            Result version(statement("SELECT application_id, version FROM qv310_schema", nullptr));
            if (!version.ok() || version.rows() != 1)
                return fail(QStringLiteral("its qv310_schema table is not this program's"));
            if (version.integer(0, 0) != SqliteRecordStore::kApplicationId)
                return fail(QStringLiteral("it belongs to another program"));
            // A newer schema is refused and not written to. The older ones are migrated inside
            // this transaction, since PostgreSQL's DDL is transactional, so a failed migration
            // rolls back whole.
            if (version.integer(0, 1) > kSchemaVersion)
                return fail(QStringLiteral("its records have schema %1, newer than this qv310 knows (%2); use a newer qv310")
                                .arg(version.integer(0, 1))
                                .arg(kSchemaVersion));
            // Older schemas of this program are brought up to date here, as in the SQLite store;
            // the server store begins at schema 3.
            if (version.integer(0, 1) < 4 && !exec(kMigrateTo4, error))
                return fail(error);
            if (version.integer(0, 1) < 5 && !exec(kMigrateTo5, error))
                return fail(error);
        }
        return exec("COMMIT", error);
    }

    // A package count goes to qv310_finish_count, a returned number is deleted and listed in
    // serial_returns, and any other outcome marks the taken row used or spoiled. Every case acts
    // only on a row still reserved or taken, so a second finish of the same number changes
    // nothing.
    bool finishInTransaction(const Finish& f, QString& error) {
        // Returned gives the reservation back, deleting it and lowering the package's drawn count;
        // used or spoiled marks it spent.
        if (f.count)
            return run("SELECT qv310_finish_count($1, $2, $3)",
                       Parameters()
                           .add(qint64(f.value))
                           .add(f.outcome == SerialOutcome::Returned ? QStringLiteral("false") : QStringLiteral("true"))
                           .add(utcNow()),
                       error);
        const QString kind = QLatin1String(serialKindName(f.kind));
        // A number given back is listed for the next draw of any pool whose range holds it.
        if (f.outcome == SerialOutcome::Returned)
            return run("WITH given AS (DELETE FROM serials WHERE kind = $1 AND value = $2 AND state = 'taken'"
                       " RETURNING kind, value)"
                       " INSERT INTO serial_returns SELECT kind, value FROM given ON CONFLICT DO NOTHING",
                       Parameters().add(kind).add(qint64(f.value)), error);
        return run("UPDATE serials SET state = $3, finished_utc = $4 WHERE kind = $1 AND value = $2 AND state = 'taken'",
                   Parameters()
                       .add(kind)
                       .add(qint64(f.value))
                       .add(QLatin1String(outcomeName(f.outcome)))
                       .add(utcNow()),
                   error);
    }

    // One statement with parameters, or (without) one or more statements; the last answer, or
    // null when the server is away. No statement waits longer than the answer limit: a server
    // that does not answer in time counts as away, as one that closed the connection does, and the
    // connection is not used again (a cancel request would wait on the same silent server).
    PGresult* statement(const char* sql, const Parameters* parameters) {
        PGresult* r = nullptr;
        // Once the connection is lost nothing more is sent: r stays null, its status reads as
        // fatal and the failure is noted as a lost connection again.
        if (!lost_) {
            int sent = 0;
            if (parameters) {
                const std::vector<const char*> values = parameters->values();
                sent = PQsendQueryParams(conn_, sql, parameters->size(), nullptr, values.data(), nullptr, nullptr, 0);
            } else {
                sent = PQsendQuery(conn_, sql);
            }
            r = sent ? awaitAnswer() : nullptr;
        }
        const ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            noteFailure(r);
        return r;
    }
    // Two phases under one deadline. First the query is flushed out, with the socket polled for
    // reading and writing and input consumed between tries. Then results are read until
    // PQgetResult returns null, keeping only the last, so "BEGIN; SELECT 1" yields the SELECT's
    // answer.
    PGresult* awaitAnswer() {
        const auto deadline = std::chrono::steady_clock::now() + answerLimit();
        for (;;) {
            const int flushed = PQflush(conn_);
            if (flushed == 0)
                break;
            if (flushed < 0 || !waitForSocket(POLLIN | POLLOUT, deadline) || !PQconsumeInput(conn_))
                return giveUp();
        }
        PGresult* last = nullptr;
        for (;;) {
            while (PQisBusy(conn_)) {
                if (!waitForSocket(POLLIN, deadline) || !PQconsumeInput(conn_)) {
                    PQclear(last);
                    return giveUp();
                }
            }
            PGresult* r = PQgetResult(conn_);
            if (!r)
                return last;
            PQclear(last);
            last = r;
        }
    }
    // False when the deadline passed first (timedOut_) or the socket is gone.
    bool waitForSocket(short events, std::chrono::steady_clock::time_point deadline) {
        const int socket = PQsocket(conn_);
        if (socket < 0)
            return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                return false;
            }
            // Each poll waits at most one second, so the deadline is checked again at least once a
            // second; on POSIX a poll interrupted by a signal (EINTR) just loops.
            const int wait = int(std::min<qint64>(left.count(), 1000));
#ifdef _WIN32
            WSAPOLLFD fd{SOCKET(socket), events, 0};
            const int n = ::WSAPoll(&fd, 1, wait);
            if (n > 0)
                return true;
            if (n < 0)
                return false;
#else
            pollfd fd{socket, events, 0};
            const int n = ::poll(&fd, 1, wait);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
#endif
        }
    }
    // Only the first reason is kept, so a later failure on the dead connection does not replace
    // it. With the default limit the message reads "the record server did not answer within 10 s".
    PGresult* giveUp() {
        lost_ = true;
        if (away_.isEmpty()) {
            away_ = timedOut_ ? QStringLiteral("the record server did not answer within %1 s")
                                    .arg(double(answerLimit().count()) / 1000.0)
                              : QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
            if (away_.isEmpty())
                away_ = QStringLiteral("the connection to the record server was lost");
        }
        return nullptr;
    }
    PGresult* query(const char* sql, const Parameters& parameters) { return statement(sql, &parameters); }
    // run and exec reduce a statement to success or failure and put the server's message, or the
    // reason it is away, in error.
    bool run(const char* sql, const Parameters& parameters, QString& error) {
        Result r(query(sql, parameters));
        if (!r.ok())
            error = serverError();
        return r.ok();
    }
    bool run(const QByteArray& sql, const Parameters& parameters, QString& error) {
        return run(sql.constData(), parameters, error);
    }
    bool exec(const char* sql, QString& error) {
        Result r(statement(sql, nullptr));
        if (!r.ok())
            error = serverError();
        return r.ok();
    }

    PGconn* conn_;
    // Only ever set to true: a lost store is replaced by a new connection and never reused.
    bool lost_ = false;
    // Tells giveUp whether the deadline or the socket ended the wait.
    bool timedOut_ = false;
    QString away_;  // why the server counts as away
    QString url_;
    // Recursive because append locks it and then calls insertRow, which locks it again.
    std::recursive_mutex mutex_;
};

// The server's rows that the spool kept for it, each once; then they leave the spool.
bool uploadSpool(PostgresRecordStore& server, const QString& destination, Spool& spool, int& uploaded,
                 QString& error) {
    // Rows with their numbers go first, then numbers spooled alone, then audit events. The first
    // failure stops the upload; entries already sent have left the spool, so the next try resumes
    // where it stopped. A row sent whose removal from the spool failed is skipped on the next try
    // by its uuid (mayExist).
    uploaded = 0;
    for (const Spool::Pending& pending : spool.rowsFor(destination)) {
        if (!server.insertRow(pending.row, pending.finishes, true, error) || !spool.removeRow(pending.uuid, error))
            return false;
        ++uploaded;
    }
    // On the server an outcome only changes a number still taken, so a number whose outcome was
    // already sent and not removed from the spool changes nothing when sent again.
    for (const RecordStore::Finish& f : spool.serialsFor(destination)) {
        if (!server.finishSerial(f.kind, f.value, f.outcome, error) || !spool.removeSerial(destination, f, error))
            return false;
    }
    // The audit events kept while the server was away join its trail now, in the order they
    // happened here, each with the time it happened.
    for (const Spool::PendingAudit& pending : spool.auditFor(destination)) {
        if (!pending.readable) {
            error = QStringLiteral("%1: an audit event kept there cannot be read").arg(spoolPath());
            return false;
        }
        if (!server.appendAudit(pending.event, error) || !spool.removeAudit(pending.id, error))
            return false;
    }
    return true;
}

// Rows go to the server. Once it cannot be reached (no answer in time, a lost connection) they go
// to the local spool until the next round of boards finds it back; a row or a number's outcome
// the server refuses (a read-only standby, a full disk) goes to the spool too, so that no
// programmed board is left without its row. Numbers can only be drawn from the server.
class SpoolingStore : public RecordStore {
  public:
    SpoolingStore(std::unique_ptr<PostgresRecordStore> server, const QString& url, const QString& destination,
                  std::unique_ptr<Spool> spool, const QStringList& notes)
        : server_(std::move(server)), url_(url), destination_(destination), spool_(std::move(spool)), notes_(notes) {}

    // The server is tried first while it is not lost; whatever makes it fail, the row goes to the
    // spool.
    bool append(const OperationResult& r, const QVector<Finish>& serials, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_ && !server_->lost() && server_->append(r, serials, error))
            return true;
        // A package's count is the server's alone: kept reserved there (spent), never spooled.
        QVector<Finish> numbers;
        for (const Finish& f : serials) {
            if (!f.count)
                numbers.push_back(f);
        }
        if (!spool_->addRow(destination_, recordRow(r), numbers, error))
            return false;
        // Counts rows spooled since the last full upload; rowsKeptLocally reports it.
        ++kept_;
        return true;
    }
    // Drawing needs the server's tables and its allocation lock, so there is no spool fallback
    // here.
    bool takeSerials(const QVector<SerialRequest>& requests, QVector<uint64_t>& values, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_ || server_->lost()) {
            error = QStringLiteral("the record server cannot be reached: no number can be drawn");
            return false;
        }
        return server_->takeSerials(requests, values, error);
    }
    // The outcome is spooled under this destination and replaces any earlier outcome of the same
    // number there.
    bool finishSerial(SerialKind kind, uint64_t value, SerialOutcome outcome, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_ && !server_->lost() && server_->finishSerial(kind, value, outcome, error))
            return true;
        return spool_->addSerial(destination_, {kind, value, outcome}, error);
    }
    bool reserveCounts(const PackageIdentity& package, int boards, QVector<qint64>& reservations,
                       CountRefusal& refusal, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        refusal = CountRefusal::None;
        if (!server_ || server_->lost()) {
            error = QStringLiteral("the record server cannot be reached: the package's boards can only be counted there");
            return false;
        }
        return server_->reserveCounts(package, boards, reservations, refusal, error);
    }
    // A count not finished on the server stays reserved there, which counts as spent.
    bool finishCount(qint64 reservation, SerialOutcome outcome, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_ || server_->lost()) {
            error = QStringLiteral("the record server cannot be reached: the count stays spent");
            return false;
        }
        return server_->finishCount(reservation, outcome, error);
    }
    // An event the server cannot take now waits in the spool, stamped with the time it happened,
    // and joins the server's trail with the spool's rows.
    bool appendAudit(const AuditEvent& event, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stamped once before either path, so the server and the spool receive the same time, host
        // and user.
        const AuditEvent stamped = auditStamped(event);
        if (server_ && !server_->lost() && server_->appendAudit(stamped, error))
            return true;
        return spool_->addAudit(destination_, stamped, error);
    }
    bool jobYield(const QString& jobSha256, JobYield& yield, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_ || server_->lost()) {
            error = QStringLiteral("the record server cannot be reached");
            return false;
        }
        return server_->jobYield(jobSha256, yield, error);
    }
    bool packageCounts(const QString& packageId, PackageCounts& counts, QString& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_ || server_->lost()) {
            error = QStringLiteral("the record server cannot be reached");
            return false;
        }
        return server_->packageCounts(packageId, counts, error);
    }
    int rowsKeptLocally() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }
    // A server that went away is asked again; once it answers, what the spool kept for it goes
    // first.
    QStringList beginRound() override {
        std::lock_guard<std::mutex> lock(mutex_);
        QStringList notes;
        notes.swap(notes_);
        if (server_ && !server_->lost())
            return notes;
        PostgresRecordStore::Reach reach = PostgresRecordStore::Reach::Refused;
        QString why;
        std::unique_ptr<PostgresRecordStore> server = PostgresRecordStore::connect(url_, reach, why);
        // A failed reconnect adds no note: the round goes on with the spool, and the next round
        // tries again.
        if (!server)
            return notes;
        server_ = std::move(server);
        int uploaded = 0;
        QString line = QStringLiteral("reconnected to the record server %1").arg(destination_);
        if (uploadSpool(*server_, destination_, *spool_, uploaded, why)) {
            // kept_ is reset only after a full upload; a partial one leaves it counting.
            kept_ = 0;
            if (uploaded > 0)
                line += QStringLiteral("; %1 row(s) kept locally were uploaded").arg(uploaded);
        } else {
            line += QStringLiteral("; the rows kept locally stay in %1 (%2)").arg(spoolPath(), why);
        }
        return notes << line;
    }

  private:
    // Null when the server could not be reached at open; beginRound replaces it once the server
    // answers.
    std::unique_ptr<PostgresRecordStore> server_;
    const QString url_;
    // The spool key: the server's identity from destinationOf.
    const QString destination_;
    const std::unique_ptr<Spool> spool_;
    QStringList notes_;
    int kept_ = 0;
    mutable std::mutex mutex_;
};

#endif  // QV_WITH_POSTGRES

#ifndef QV_WITH_POSTGRES
// The target is redacted before it goes into the message.
QString unsupported(const QString& target) {
    return QStringLiteral("%1: this build of qv310 cannot use a PostgreSQL server (built without libpq)")
        .arg(redactConnection(target));
}
#endif

// Connects to the server that target names and asks it one thing: ask(server, why) answers
// whether it could. A server that cannot be reached, or cannot answer, is told in error as
// "destination: why".
template <typename Ask>
bool askServer(const QString& target, QString& error, Ask ask) {
#ifdef QV_WITH_POSTGRES
    // A fresh connection for each call, closed when server goes out of scope. The error names the
    // normalized destination, not the URL as given, so no password appears in it.
    PostgresRecordStore::Reach reach = PostgresRecordStore::Reach::Refused;
    QString why;
    std::unique_ptr<PostgresRecordStore> server = PostgresRecordStore::connect(target, reach, why);
    if (!server || !ask(*server, why)) {
        error = QStringLiteral("%1: %2").arg(destinationOf(target), why);
        return false;
    }
    return true;
#else
    (void)ask;
    error = unsupported(target);
    return false;
#endif
}

}  // namespace

// needServer means the job draws serial numbers, so an unreachable server is an error here and not
// a reason to spool.
std::unique_ptr<RecordStore> openRecordStore(const QString& target, bool needServer, QString& error) {
    if (!isServerUrl(target))
        return SqliteRecordStore::open(target, error);
#ifdef QV_WITH_POSTGRES
    PostgresRecordStore::Reach reach = PostgresRecordStore::Reach::Refused;
    QString why;
    std::unique_ptr<PostgresRecordStore> server = PostgresRecordStore::connect(target, reach, why);
    const QString destination = destinationOf(target);
    if (!server) {
        // Refused always fails, while Unreachable fails only when needServer is set, with the note
        // about serial numbers added. Otherwise the store starts without a server, and each row
        // goes to the spool until a round reconnects.
        if (reach == PostgresRecordStore::Reach::Refused || needServer) {
            error = QStringLiteral("%1: %2%3")
                        .arg(destination, why,
                             needServer && reach == PostgresRecordStore::Reach::Unreachable
                                 ? QStringLiteral("; the job's serial numbers can only be drawn from the server")
                                 : QString());
            return nullptr;
        }
    }
    // Every row must have a place before anything is sent: the spool is where they go when the
    // server is away now or goes away during the run.
    auto spool = std::make_unique<Spool>();
    if (!spool->open(why)) {
        error = QStringLiteral("%1: the local spool cannot be opened (%2): no row would have a place if the server "
                               "is away; nothing was sent")
                    .arg(destination, why);
        return nullptr;
    }
    // Older spool keys are renamed first, so the upload below finds them under this destination.
    migrateSpoolKeys(*spool);
    // Rows kept while the server was away go first. A server that takes no rows now (read-only, a
    // full disk) leaves them there, and this run's rows join them; the log says so with the first
    // round.
    QStringList notes;
    int uploaded = 0;
    if (server && !uploadSpool(*server, destination, *spool, uploaded, why)) {
        notes << QStringLiteral("the rows kept in %1 for %2 stay there: %3").arg(spoolPath(), destination, why);
        // A server lost during the upload is dropped, so the first beginRound reconnects; one that
        // refused rows while still connected is kept.
        if (server->lost())
            server.reset();
    }
    return std::make_unique<SpoolingStore>(std::move(server), target, destination, std::move(spool), notes);
#else
    (void)needServer;
    error = unsupported(target);
    return nullptr;
#endif
}

// Uploads the spool for one server on its own: a server that cannot be reached is an error, and no
// spool file means nothing to do. keptForOthers counts rows left for other destinations, whether
// or not this upload succeeded.
bool syncSpool(const QString& url, int& uploaded, int& keptForOthers, QString& error) {
    uploaded = 0;
    keptForOthers = 0;
#ifdef QV_WITH_POSTGRES
    PostgresRecordStore::Reach reach = PostgresRecordStore::Reach::Refused;
    QString why;
    std::unique_ptr<PostgresRecordStore> server = PostgresRecordStore::connect(url, reach, why);
    const QString destination = destinationOf(url);
    if (!server) {
        error = QStringLiteral("%1: %2").arg(destination, why);
        return false;
    }
    // Checked before opening, since open() would create the file.
    if (!QFileInfo::exists(spoolPath()))
        return true;
    Spool spool;
    if (!spool.open(why)) {
        error = QStringLiteral("%1: %2").arg(destination, why);
        return false;
    }
    migrateSpoolKeys(spool);
    const bool ok = uploadSpool(*server, destination, spool, uploaded, why);
    keptForOthers = spool.rowsForOthers(destination);
    if (!ok)
        error = QStringLiteral("%1: %2").arg(destination, why);
    return ok;
#else
    error = unsupported(url);
    return false;
#endif
}

// Empty when built without libpq.
QString spoolDestination(const QString& url) {
#ifdef QV_WITH_POSTGRES
    return destinationOf(url);
#else
    (void)url;
    return QString();
#endif
}

// exporter.finish() runs once exportRows succeeds, and that includes an export the exporter
// stopped itself, since exportRows then returns true.
bool exportRecordsFrom(const QString& target, RowExporter& exporter, QString& error, const RowRange& range) {
    if (!isServerUrl(target))
        return exportRecords(target, exporter, error, range);
    return askServer(target, error, [&](auto& server, QString& why) {
        if (!server.exportRows(exporter, range, why))
            return false;
        if (!exporter.finish()) {
            why = QStringLiteral("the export could not be written");
            return false;
        }
        return true;
    });
}

bool readYieldsFrom(const QString& target, QVector<JobYield>& yields, QString& error) {
    if (!isServerUrl(target))
        return readYields(target, yields, error);
    return askServer(target, error,
                     [&](auto& server, QString& why) { return server.readYields(QString(), yields, why); });
}

// Cleared here because the server's readPackages appends to the list.
bool readPackageCountsFrom(const QString& target, QVector<PackageCounts>& packages, QString& error) {
    packages.clear();
    if (!isServerUrl(target))
        return readPackageCounts(target, packages, error);
    return askServer(target, error,
                     [&](auto& server, QString& why) { return server.readPackages(packages, why); });
}

// Cleared here because the server's readAudit appends to the list.
bool readAuditRowsFrom(const QString& target, QVector<AuditRow>& rows, QString& error) {
    rows.clear();
    if (!isServerUrl(target))
        return readAuditRows(target, rows, error);
    return askServer(target, error, [&](auto& server, QString& why) { return server.readAudit(rows, why); });
}

// No spool: the returned store's writes fail while the server is away, and an unreachable server
// is an error at once.
std::unique_ptr<RecordStore> openRecordStoreDirect(const QString& target, QString& error) {
    if (!isServerUrl(target))
        return SqliteRecordStore::open(target, error);
#ifdef QV_WITH_POSTGRES
    PostgresRecordStore::Reach reach = PostgresRecordStore::Reach::Refused;
    QString why;
    std::unique_ptr<PostgresRecordStore> server = PostgresRecordStore::connect(target, reach, why);
    if (!server)
        error = QStringLiteral("%1: %2").arg(destinationOf(target), why);
    return server;
#else
    error = unsupported(target);
    return nullptr;
#endif
}

// The server's readPools appends to pools without clearing it.
bool readSerialPoolsFrom(const QString& target, QVector<SerialPoolState>& pools, QString& error) {
    if (!isServerUrl(target))
        return readSerialPools(target, pools, error);
    return askServer(target, error, [&](auto& server, QString& why) { return server.readPools(pools, why); });
}

}  // namespace qv::engine
