/*
 * Builds the named, typed columns recorded for one operation and writes such rows out as CSV or as
 * one compact JSON object per line. recordRow maps an OperationResult to values, using null where
 * the board was not connected or a value is not known. rowToJson and rowFromJson turn rows into
 * JSON objects and back. RowExporter writes rows in the fixed column order of exportColumns, to a
 * FILE or through a line-writing callback, and keeps the first write failure so that finish
 * reports it.
 */
#include "RecordRow.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <QSysInfo>

namespace qv::engine {

namespace {

// Hexadecimal words are shown as the tool shows them; numbers stay numbers.
bool isWordColumn(const QByteArray& n) {
    // Integers in these columns are exported as hex8 words in both CSV and JSON; other integers
    // stay decimal.
    return n == "board_id" || n == "board_mcu" || n == "app_version" || n == "boot_version" ||
           n == "target_type" || n == "target_flash_id" || n == "crc32" || n == "address";
}

// A text that a spreadsheet would take for a formula (a tag "=HYPERLINK(...)", "+1", "-1", "@SUM")
// is neutralised with a leading apostrophe, which the spreadsheet shows as text; a tab or a
// carriage return at the start is treated the same. Numbers are written as they are.
QString csvText(const QString& text) {
    // An empty text stays empty, as a null field does in CSV.
    if (text.isEmpty())
        return text;
    const QChar first = text.at(0);
    // Only text values come here: the text "-5" becomes "'-5", while an integer column holding -5
    // is written unchanged.
    if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') || first == QLatin1Char('@') ||
        first == QLatin1Char('\t') || first == QLatin1Char('\r'))
        return QLatin1Char('\'') + text;
    return text;
}

QString csvField(const QString& text) {
    // Quoted only when needed: a,"b becomes "a,""b", with each quote doubled.
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

RowValue optionalInteger(const std::optional<qint64>& n) {
    return n ? RowValue::of(*n) : RowValue::null();
}

}  // namespace

RecordRow recordRow(const OperationResult& r) {
    const bool connected = r.board.connected;
    // The board's words are null unless the board connected, whatever values the fields hold.
    const auto boardValue = [connected](uint32_t value) {
        return connected ? RowValue::of(qint64(value)) : RowValue::null();
    };
    // target_flash_id follows target_type: both null when the type is unknown.
    const bool targetKnown = r.board.targetType.has_value();
    return {
        {"utc", RowValue::of(r.utc)},
        {"host", RowValue::of(QSysInfo::machineHostName())},
        {"device", RowValue::of(r.device)},
        {"board_id", boardValue(r.board.boardId)},
        {"board_mcu", boardValue(r.board.boardMcu)},
        {"app_version", boardValue(r.board.appVersion)},
        {"boot_version", boardValue(r.board.bootVersion)},
        {"target_type", targetKnown ? RowValue::of(qint64(*r.board.targetType)) : RowValue::null()},
        {"target_flash_id", targetKnown ? RowValue::of(qint64(r.board.targetFlashId)) : RowValue::null()},
        {"operation", RowValue::of(r.operation)},
        {"file", RowValue::of(r.file)},
        {"size", RowValue::of(r.size)},
        {"crc32", RowValue::of(qint64(r.crc))},
        {"sha256", RowValue::of(r.sha256)},
        {"address", r.address ? RowValue::of(qint64(*r.address)) : RowValue::null()},
        {"result", r.result ? RowValue::of(qint64(*r.result)) : RowValue::null()},
        {"exit_code", RowValue::of(qint64(r.exitCode))},
        {"duration_ms", RowValue::of(r.durationMs)},
        {"blocks_written", optionalInteger(r.blocks ? std::optional<qint64>(r.blocks->written) : std::nullopt)},
        {"blocks_skipped", optionalInteger(r.blocks ? std::optional<qint64>(r.blocks->skipped) : std::nullopt)},
        {"error", RowValue::textOrNull(r.error)},
        {"log", RowValue::of(r.log.join(QLatin1Char('\n')))},
        {"tool_version", RowValue::of(toolVersion())},
        {"target_started", r.targetStarted ? RowValue::of(qint64(*r.targetStarted ? 1 : 0)) : RowValue::null()},
        {"tag", RowValue::textOrNull(r.tag)},
        {"serial", RowValue::textOrNull(r.serial)},
        {"source_sha256", RowValue::textOrNull(r.sourceSha256)},
        {"job_sha256", RowValue::textOrNull(r.jobSha256)},
        {"uuid", RowValue::textOrNull(r.uuid)},
        {"run_uuid", RowValue::textOrNull(r.runUuid)},
        {"round_uuid", RowValue::textOrNull(r.roundUuid)},
        {"package_id", RowValue::textOrNull(r.packageId)},
        {"signer_key_id", RowValue::textOrNull(r.signerKeyId)},
    };
}

const QVector<QByteArray>& exportColumns() {
    // The export order. "id" is not among recordRow's columns, so a row without it exports null
    // there.
    static const QVector<QByteArray> columns = {
        "id",           "utc",           "host",          "device",         "board_id",       "board_mcu",
        "app_version",  "boot_version",  "tool_version",  "target_type",    "target_flash_id", "tag",
        "serial",       "operation",     "file",          "size",           "crc32",          "sha256",
        "source_sha256", "job_sha256",   "address",       "result",         "exit_code",      "duration_ms",
        "blocks_written", "blocks_skipped", "target_started", "uuid",       "run_uuid",       "round_uuid",
        "package_id",   "signer_key_id", "error",       "log"};
    return columns;
}

QJsonObject rowToJson(const RecordRow& row) {
    QJsonObject object;
    for (const RowColumn& c : row) {
        const QString name = QString::fromLatin1(c.name);
        switch (c.value.kind) {
            case RowValue::Kind::Null:
                object.insert(name, QJsonValue());
                break;
            case RowValue::Kind::Integer:
                // Exact in a double: the columns hold 32-bit words, sizes and times.
                object.insert(name, double(c.value.integer));
                break;
            case RowValue::Kind::Text:
                object.insert(name, c.value.text);
                break;
        }
    }
    return object;
}

RecordRow rowFromJson(const QJsonObject& object) {
    RecordRow row;
    for (auto it = object.begin(); it != object.end(); ++it) {
        RowValue value;
        // Numbers come back truncated to integers and strings as text; any other JSON value keeps
        // a default-constructed RowValue.
        if (it.value().isDouble())
            value = RowValue::of(qint64(it.value().toDouble()));
        else if (it.value().isString())
            value = RowValue::of(it.value().toString());
        row.push_back({it.key().toLatin1(), value});
    }
    return row;
}

RowExporter::RowExporter(std::FILE* out, bool csv) : out_(out), csv_(csv) {}

RowExporter::RowExporter(LineWriter writeLine, bool csv) : writeLine_(std::move(writeLine)), csv_(csv) {}

bool RowExporter::line(const QByteArray& bytes) {
    if (!out_) {
        // ok_ is sticky: after the first failure, later lines are not written at all.
        ok_ = ok_ && writeLine_(bytes);
        return ok_;
    }
    // The row and its newline must both be written fully for ok_ to stay true.
    ok_ = ok_ && std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out_) == size_t(bytes.size()) &&
          std::fputc('\n', out_) != EOF;
    return ok_;
}

void RowExporter::writeHeader() {
    // JSON lines have no header, and the CSV header is written once.
    if (!csv_ || headerDone_)
        return;
    QStringList header;
    for (const QByteArray& name : exportColumns())
        header << QString::fromLatin1(name);
    line(header.join(QLatin1Char(',')).toUtf8());
    headerDone_ = true;
}

bool RowExporter::write(const RecordRow& row) {
    writeHeader();
    QStringList fields;
    QJsonObject object;
    // The fixed column order drives the output; for each name the last matching column of the row
    // wins, and columns not in the list are dropped.
    for (const QByteArray& name : exportColumns()) {
        RowValue value;
        for (const RowColumn& c : row) {
            if (c.name == name)
                value = c.value;
        }
        const QString key = QString::fromLatin1(name);
        switch (value.kind) {
            case RowValue::Kind::Null:
                fields << QString();
                object.insert(key, QJsonValue());
                break;
            case RowValue::Kind::Integer:
                if (isWordColumn(name)) {
                    fields << hex8(uint32_t(value.integer));
                    object.insert(key, hex8(uint32_t(value.integer)));
                } else if (name == "target_started") {
                    fields << QString::number(value.integer);
                    object.insert(key, value.integer != 0);
                } else {
                    fields << QString::number(value.integer);
                    object.insert(key, value.integer);
                }
                break;
            case RowValue::Kind::Text:
                fields << csvField(csvText(value.text));
                object.insert(key, value.text);
                break;
        }
    }
    return line(csv_ ? fields.join(QLatin1Char(',')).toUtf8() : QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool RowExporter::finish() {
    // Called here too, so an export with no rows still gives a CSV header.
    writeHeader();
    // A full disk or a closed pipe shows at the latest when the buffered rest is flushed.
    if (out_ && (std::fflush(out_) != 0 || std::ferror(out_)))
        ok_ = false;
    return ok_;
}

}  // namespace qv::engine
