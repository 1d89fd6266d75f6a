/*
 * Turns each engine event into one compact JSON object and hands it, as a single line, to a writer
 * the caller supplies. Every event method starts from base, which sets the event name, time,
 * device and operation, then adds its own fields and passes the object to write. write serialises
 * the object and calls the writer under a mutex, so lines from several threads never interleave.
 * Values an event lacks are written as JSON null rather than left out; the exceptions are
 * operation, the package fields and error, which are omitted when empty. boardSummaryJson gives
 * the shape of each board in the end event.
 */
#include "JsonEvents.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <mutex>
#include <utility>

namespace qv::engine {

namespace {

// These four helpers map an absent value to JSON null. optionalText treats an empty string as
// absent, so "" and no text both print as null.
QJsonValue optionalInt(const std::optional<int>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalText(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QJsonValue blocksWritten(const std::optional<BlockCounts>& blocks) {
    return blocks ? QJsonValue(qint64(blocks->written)) : QJsonValue(QJsonValue::Null);
}

QJsonValue blocksSkipped(const std::optional<BlockCounts>& blocks) {
    return blocks ? QJsonValue(qint64(blocks->skipped)) : QJsonValue(QJsonValue::Null);
}

class JsonSink : public EventSink {
  public:
    // The writer is moved in and owned by the sink for the sink's whole life.
    explicit JsonSink(JsonLineWriter writeLine) : writeLine_(std::move(writeLine)) {}

    void hello() override {
        QJsonObject o = base(QStringLiteral("hello"), QString(), QString());
        // The hello event carries kEventSchemaVersion and toolVersion(), with a null device and no
        // operation.
        o.insert(QStringLiteral("schema"), kEventSchemaVersion);
        o.insert(QStringLiteral("version"), toolVersion());
        write(o);
    }
    void start(const OperationStart& s) override {
        QJsonObject o = base(QStringLiteral("start"), s.device, s.operation);
        o.insert(QStringLiteral("file"), s.file);
        o.insert(QStringLiteral("size"), s.size);
        // The CRC is written as hex8 text, not as a JSON number, here and in the result event.
        o.insert(QStringLiteral("crc32"), hex8(s.crc));
        o.insert(QStringLiteral("sha256"), s.sha256);
        // The flash catalogue is null when the start names none.
        o.insert(QStringLiteral("flash_ini"), optionalText(s.flashCatalogue));
        write(o);
    }
    void log(const QString& device, const QString& operation, const QString& line) override {
        QJsonObject o = base(QStringLiteral("log"), device, operation);
        o.insert(QStringLiteral("line"), line);
        write(o);
    }
    void progress(const QString& device, const QString& operation, int percent, qint64 bytes,
                  qint64 total) override {
        QJsonObject o = base(QStringLiteral("progress"), device, operation);
        o.insert(QStringLiteral("percent"), percent);
        o.insert(QStringLiteral("bytes"), bytes);
        o.insert(QStringLiteral("total"), total);
        write(o);
    }
    void error(const QString& device, const QString& operation, const QString& message,
               int exitCode) override {
        QJsonObject o = base(QStringLiteral("error"), device, operation);
        o.insert(QStringLiteral("message"), message);
        o.insert(QStringLiteral("exit_code"), exitCode);
        write(o);
    }
    void result(const OperationResult& r) override {
        QJsonObject o = base(QStringLiteral("result"), r.device, r.operation);
        // ok is derived from exitCode alone: 0 gives true and any other code gives false, whatever
        // r.error holds.
        o.insert(QStringLiteral("ok"), r.exitCode == 0);
        o.insert(QStringLiteral("exit_code"), r.exitCode);
        o.insert(QStringLiteral("result"), optionalInt(r.result));
        o.insert(QStringLiteral("duration_ms"), r.durationMs);
        o.insert(QStringLiteral("file"), r.file);
        o.insert(QStringLiteral("size"), r.size);
        o.insert(QStringLiteral("crc32"), hex8(r.crc));
        // board_id is null whenever the board is not connected, whatever r.board.boardId holds.
        o.insert(QStringLiteral("board_id"),
                 r.board.connected ? QJsonValue(hex8(r.board.boardId)) : QJsonValue());
        // Both block counts are null, not zero, when r.blocks is empty.
        o.insert(QStringLiteral("blocks_written"), blocksWritten(r.blocks));
        o.insert(QStringLiteral("blocks_skipped"), blocksSkipped(r.blocks));
        // target_started is true or false when the optional holds a value, and null when it is
        // empty.
        o.insert(QStringLiteral("target_started"),
                 r.targetStarted ? QJsonValue(*r.targetStarted) : QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("tag"), optionalText(r.tag));
        o.insert(QStringLiteral("serial"), optionalText(r.serial));
        // A job from a signed package: which package, and who signed it (as its record row says).
        if (!r.packageId.isEmpty()) {
            o.insert(QStringLiteral("package_id"), r.packageId);
            o.insert(QStringLiteral("signer_key_id"), r.signerKeyId);
        }
        // error appears only when it is non-empty, unlike tag and serial, which print as null when
        // empty.
        if (!r.error.isEmpty())
            o.insert(QStringLiteral("error"), r.error);
        write(o);
    }
    void info(const BoardInfo& b) override {
        // The operation is always "info" here, so base never drops the key for this event.
        QJsonObject o = base(QStringLiteral("info"), b.device, QStringLiteral("info"));
        o.insert(QStringLiteral("mode"), b.mode);
        o.insert(QStringLiteral("app_version"), hex8(b.appVersion));
        o.insert(QStringLiteral("boot_version"), hex8(b.bootVersion));
        o.insert(QStringLiteral("board_mcu"), hex8(b.boardMcu));
        o.insert(QStringLiteral("board_id"), hex8(b.boardId));
        o.insert(QStringLiteral("board_flash"), QJsonObject{{QStringLiteral("id"), hex8(b.boardFlashId)},
                                                            {QStringLiteral("size"), b.boardFlashSize},
                                                            {QStringLiteral("name"), b.boardFlashName}});
        o.insert(QStringLiteral("target_type"),
                 b.targetType ? QJsonValue(hex8(*b.targetType)) : QJsonValue());
        o.insert(QStringLiteral("target_flash"),
                 QJsonObject{{QStringLiteral("id"), hex8(b.targetFlashId)},
                             {QStringLiteral("known"), b.targetFlashKnown},
                             {QStringLiteral("ui_room"), b.targetUiRoom},
                             {QStringLiteral("name"), b.targetFlashName}});
        o.insert(QStringLiteral("flash_ini"), optionalText(b.flashCatalogue));
        write(o);
    }
    void pool(const SerialPoolState& p) override {
        QJsonObject o = base(QStringLiteral("pool"), QString(), QString());
        // Any kind other than Mac is written as "number". first, last and next all go through
        // serialText with the pool's own kind.
        o.insert(QStringLiteral("kind"), p.kind == SerialKind::Mac ? QStringLiteral("mac") : QStringLiteral("number"));
        o.insert(QStringLiteral("first"), serialText(p.kind, p.first));
        o.insert(QStringLiteral("last"), serialText(p.kind, p.last));
        // next is null when p.next is empty.
        o.insert(QStringLiteral("next"), p.next ? QJsonValue(serialText(p.kind, *p.next)) : QJsonValue());
        o.insert(QStringLiteral("used"), p.used);
        o.insert(QStringLiteral("spoiled"), p.spoiled);
        o.insert(QStringLiteral("taken"), p.taken);
        write(o);
    }
    void packageCounts(const PackageCounts& p) override {
        QJsonObject o = base(QStringLiteral("package"), QString(), QString());
        o.insert(QStringLiteral("package_id"), p.package.packageId);
        o.insert(QStringLiteral("signer"), p.package.signerKeyId);
        o.insert(QStringLiteral("comment"), p.package.comment);
        // The counts are converted to double, the number type QJsonValue stores. limit is null
        // when the package sets none.
        o.insert(QStringLiteral("limit"), p.package.limit ? QJsonValue(double(*p.package.limit)) : QJsonValue());
        o.insert(QStringLiteral("spent"), double(p.spent));
        o.insert(QStringLiteral("reserved"), double(p.reserved));
        write(o);
    }
    void yield(const JobYield& y) override {
        QJsonObject o = base(QStringLiteral("yield"), QString(), QString());
        o.insert(QStringLiteral("job"), y.job);
        o.insert(QStringLiteral("boards"), y.boards);
        o.insert(QStringLiteral("first_pass"), y.passedFirstTime);
        // yield_percent comes from y.percent(). reasons becomes an array of {reason, boards}
        // objects in the order y holds them.
        o.insert(QStringLiteral("yield_percent"), y.percent());
        QJsonArray reasons;
        for (const JobYield::Reason& r : y.reasons)
            reasons.append(QJsonObject{{QStringLiteral("reason"), r.reason}, {QStringLiteral("boards"), r.boards}});
        o.insert(QStringLiteral("reasons"), reasons);
        write(o);
    }
    void keptLocally(int rows, const QString& spool) override {
        // On the wire this event is named "spooled", not after the method.
        QJsonObject o = base(QStringLiteral("spooled"), QString(), QString());
        o.insert(QStringLiteral("rows"), rows);
        o.insert(QStringLiteral("spool"), spool);
        write(o);
    }
    void synced(int rows, int otherServersRows, const QString& spool) override {
        QJsonObject o = base(QStringLiteral("synced"), QString(), QString());
        o.insert(QStringLiteral("rows"), rows);
        o.insert(QStringLiteral("other_servers_rows"), otherServersRows);
        o.insert(QStringLiteral("spool"), spool);
        write(o);
    }
    void listed(const ListedProgrammer& p) override {
        QJsonObject o = base(QStringLiteral("device"), p.device, QString());
        o.insert(QStringLiteral("board_id"), p.boardId ? QJsonValue(hex8(*p.boardId)) : QJsonValue());
        write(o);
    }
    void finish(const QVector<BoardSummary>& boards, int exitCode) override {
        // The end event lists every board through boardSummaryJson, so its entries have the same
        // shape as that function's output.
        QJsonObject o = base(QStringLiteral("end"), QString(), QString());
        QJsonArray list;
        for (const BoardSummary& b : boards) {
            list.append(boardSummaryJson(b));
        }
        o.insert(QStringLiteral("boards"), list);
        o.insert(QStringLiteral("exit_code"), exitCode);
        write(o);
    }

  private:
    // device is always present, as null when it is empty; operation is left out entirely when
    // empty, so a reader cannot count on that key.
    static QJsonObject base(const QString& event, const QString& device, const QString& operation) {
        QJsonObject o;
        o.insert(QStringLiteral("event"), event);
        o.insert(QStringLiteral("time"), utcNow());
        o.insert(QStringLiteral("device"), device.isEmpty() ? QJsonValue() : QJsonValue(device));
        if (!operation.isEmpty())
            o.insert(QStringLiteral("operation"), operation);
        return o;
    }
    // Serialising happens before the lock, so only the writer call is serialised and each call of
    // the writer receives one whole line.
    void write(const QJsonObject& o) {
        const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
        std::lock_guard<std::mutex> lock(mutex_);
        writeLine_(line);
    }
    JsonLineWriter writeLine_;
    // Guards writeLine_ only; building an object needs no lock, because each call builds its own.
    std::mutex mutex_;
};

}  // namespace

// board_id is null when the summary has no id, and the block counts follow the same null rule as
// in the result event.
QJsonObject boardSummaryJson(const BoardSummary& b) {
    return QJsonObject{{QStringLiteral("device"), b.device},
                       {QStringLiteral("board_id"), b.boardId ? QJsonValue(hex8(*b.boardId)) : QJsonValue()},
                       {QStringLiteral("exit_code"), b.exitCode},
                       {QStringLiteral("duration_ms"), b.durationMs},
                       {QStringLiteral("blocks_written"), blocksWritten(b.blocks)},
                       {QStringLiteral("blocks_skipped"), blocksSkipped(b.blocks)}};
}

// The caller becomes the sink's only owner. The sink can be shared across threads because write
// takes the lock.
std::unique_ptr<EventSink> makeJsonEventSink(JsonLineWriter writeLine) {
    return std::make_unique<JsonSink>(std::move(writeLine));
}

}  // namespace qv::engine
