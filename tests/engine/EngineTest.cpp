// What the engine judges before anything is sent: addresses written in full, files read no
// further than they may be.

#include "engine/BoundedRead.h"
#include "engine/Events.h"
#include "engine/RecordRow.h"
#include "engine/Redact.h"
#include "engine/Serials.h"
#include "engine/Steps.h"
#include "qtsupport/StrictJson.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(StrictCodeAddress, onlyAPrefixedHexNumberOnABlockInsideTheCodeFlashIsAnAddress) {
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"0xA000", true},      {"0XA000", true},        {"0xa000", true},     {"0x0", true},
        {"0x0000A000", true},  {"0x7F000", true},       {"0x80000", false},   {"0xFFFFFFFF", false},
        // Inside a 4096-byte block: the window rounds it down, the command line and jobs refuse it.
        {"0x7FFFF", false},    {"0xA001", false},       {"0xA800", false},    {"0xAFFF", false},
        {"0x1", false},        {"0x0000B100", false},
        {"A000", false},       {"a000", false},         {"40960", false},     {"0x", false},
        {"", false},           {" 0xA000", false},      {"0xA000 ", false},   {"+0xA000", false},
        {"-0xA000", false},    {"0x0000A0000", false},  {"0xA0G0", false},    {"0xA000\n", false},
        {"0x\u0661\u0662", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qv::engine::isStrictCodeAddress(QString::fromUtf8(c.text)), c.taken) << c.text;
}

// A --record target as every output shows it: no password, token or key, in any shape of URL.
TEST(ConnectionText, aConnectionStringShowsNoSecret) {
    struct Case {
        const char* given;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://station:secret@server/line", "postgresql://station:***@server/line"},
        {"postgres://station:secret@server:5432/line?sslmode=require",
         "postgres://station:***@server:5432/line?sslmode=require"},
        {"postgresql://:secret@server/line", "postgresql://:***@server/line"},
        {"postgresql://station:s%40cr%2Fet@server/line", "postgresql://station:***@server/line"},
        // What a URL should have percent-encoded, written as it is.
        {"postgresql://station:p@ss@server/line", "postgresql://station:***@server/line"},
        {"postgresql://station:pa/ss@server/line", "postgresql://station:***@server/line"},
        {"postgresql://station:pa?ss@server/line?port=5432", "postgresql://station:***@server/line?port=5432"},
        {"postgresql://station:secret@/line?host=%2Frun%2Fpg&port=5432",
         "postgresql://station:***@/line?host=%2Frun%2Fpg&port=5432"},
        {"postgresql://station:secret@[::1]:5432,server:5433/line", "postgresql://station:***@[::1]:5432,server:5433/line"},
        {"postgresql://server/line?user=station&password=secret&sslmode=require",
         "postgresql://server/line?user=station&password=***&sslmode=require"},
        {"postgresql://server/line?PASSWORD=secret", "postgresql://server/line?PASSWORD=***"},
        {"postgresql://server/line?pass%77ord=secret", "postgresql://server/line?pass%77ord=***"},
        {"postgresql://server/line?sslpassword=secret&sslkey=%2Fkeys%2Fstation.key",
         "postgresql://server/line?sslpassword=***&sslkey=***"},
        {"postgresql://server/line?token=abc123&api_key=xyz789#part", "postgresql://server/line?token=***&api_key=***#part"},
        {"postgresql://station:secret@server/line?password=other", "postgresql://station:***@server/line?password=***"},
        // Nothing secret: shown as given, an '@' in the database or the query included.
        {"postgresql://station@server/line", "postgresql://station@server/line"},
        {"postgresql://server:5432/line?application_name=qv310@pc1", "postgresql://server:5432/line?application_name=qv310@pc1"},
        {"postgresql://server/li@ne", "postgresql://server/li@ne"},
        // libpq's keyword form.
        {"host=server password=secret dbname=line", "host=server password=*** dbname=line"},
        {"host=server password = 'se cr\\'et' dbname=line", "host=server password = *** dbname=line"},
        {"dbname=line sslpassword=secret", "dbname=line sslpassword=***"},
        // A database file is no connection string.
        {"line1.db", "line1.db"},
        {"/var/lib/qv310/line@2.db", "/var/lib/qv310/line@2.db"},
        {"C:\\records\\line1.db", "C:\\records\\line1.db"},
    };
    for (const Case& c : cases) {
        const QString given = QString::fromUtf8(c.given);
        EXPECT_EQ(qv::engine::redactConnection(given).toStdString(), c.shown) << c.given;
        // A message quoting the target, or a piece of its secret, shows neither.
        const QString message = QStringLiteral("%1: could not connect (\"%2\")")
                                    .arg(given, qv::engine::connectionSecrets(given).value(0));
        const QString shown = qv::engine::redactMessage(message, given);
        for (const char* secret : {"secret", "s@cr/et", "s%40cr%2Fet", "p@ss", "pa/ss", "pa?ss", "abc123", "xyz789",
                                   "se cr'et", "station.key"})
            EXPECT_FALSE(shown.contains(QLatin1String(secret))) << c.given << " -> " << shown.toStdString();
    }
}

// A cell of an export that a spreadsheet would run as a formula is text with a leading apostrophe.
TEST(CsvExport, aCellThatWouldBeAFormulaIsNeutralised) {
    struct Case {
        const char* tag;
        const char* cell;  // as the CSV line has it
    };
    const Case cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+2", "'+1+2"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"=1,2", "\"'=1,2\""},
        {"LOT-7", "LOT-7"},
        {"a=b", "a=b"},
        {"SN 88213", "SN 88213"},
    };
    for (const Case& c : cases) {
        qv::engine::RecordRow row = {{"tag", qv::engine::RowValue::of(QString::fromUtf8(c.tag))},
                                     {"result", qv::engine::RowValue::of(qint64(-7))},
                                     {"exit_code", qv::engine::RowValue::of(qint64(1))}};
        QList<QByteArray> lines;
        qv::engine::RowExporter csv(
            [&](const QByteArray& line) {
                lines << line;
                return true;
            },
            true);
        ASSERT_TRUE(csv.write(row));
        ASSERT_TRUE(csv.finish());
        ASSERT_EQ(lines.size(), 2);
        const QList<QByteArray> header = lines.at(0).split(',');
        const QByteArray line = lines.at(1);
        // The tag is the 12th column; the fields before it are empty here.
        const int before = int(header.indexOf("tag"));
        ASSERT_EQ(before, 11);
        EXPECT_TRUE(line.startsWith(QByteArray(before, ',') + c.cell + ',')) << c.tag << ": " << line.toStdString();
        // A number stays a number, its sign included.
        EXPECT_TRUE(line.contains(",-7,1,")) << line.toStdString();
        // JSON Lines keep the text as it is.
        QList<QByteArray> json;
        qv::engine::RowExporter jsonl(
            [&](const QByteArray& l) {
                json << l;
                return true;
            },
            false);
        ASSERT_TRUE(jsonl.write(row));
        EXPECT_EQ(QJsonDocument::fromJson(json.value(0)).object().value(QStringLiteral("tag")).toString(),
                  QString::fromUtf8(c.tag));
    }
}

TEST(BoundedRead, readsNoFurtherThanOneBytePastTheLimit) {
    QTemporaryDir dir;
    const QString exact = dir.filePath(QStringLiteral("exact"));
    const QString over = dir.filePath(QStringLiteral("over"));
    for (const auto& [path, size] : {std::pair<QString, int>{exact, 100}, {over, 101}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }
    QByteArray data;
    QString error;
    EXPECT_EQ(qv::engine::readBounded(exact, 100, data, error), qv::engine::ReadOutcome::Read);
    EXPECT_EQ(data.size(), 100);
    EXPECT_EQ(qv::engine::readBounded(over, 100, data, error), qv::engine::ReadOutcome::TooLong);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_EQ(qv::engine::readBounded(dir.filePath(QStringLiteral("none")), 100, data, error),
              qv::engine::ReadOutcome::Unreadable);
#ifndef _WIN32
    // A device that never ends.
    EXPECT_EQ(qv::engine::readBounded(QStringLiteral("/dev/zero"), 1 << 20, data, error),
              qv::engine::ReadOutcome::TooLong);
#endif
}

}  // namespace

namespace {

TEST(SerialObject, aSerialIsTakenOnlyWhenItsRangeFitsItsFormat) {
    struct Case {
        const char* json;
        const char* says;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"offset": "0x100", "format": "u32le", "first": 1000, "last": 1999})", nullptr},
        {R"({"offset": 256, "format": "u32be", "first": 0, "last": 4294967295})", nullptr},
        {R"({"offset": "0x0", "format": "u64le", "first": "4294967296", "last": "9223372036854775807"})", nullptr},
        {R"({"offset": "0x10", "format": "ascii:4", "first": 1, "last": 9999})", nullptr},
        {R"({"offset": "0x10", "format": "mac", "first": "02:00:00:00:00:10", "last": "02:00:00:00:FF:FF"})", nullptr},
        {R"({"offset": "0x100", "format": "u32le", "first": 2000, "last": 1999})", "above"},
        {R"({"offset": "0x100", "format": "u32le", "first": 0, "last": 4294967296})", "does not fit"},
        {R"({"offset": "0x10", "format": "ascii:4", "first": 1, "last": 10000})", "does not fit"},
        {R"({"offset": "0x10", "format": "ascii:0", "first": 1, "last": 9})", "ascii"},
        {R"({"offset": "0x10", "format": "ascii:20", "first": 1, "last": 9})", "ascii"},
        {R"({"offset": "0x10", "format": "u16le", "first": 1, "last": 9})", "format"},
        {R"({"offset": "256", "format": "u32le", "first": 1, "last": 9})", "offset"},
        {R"({"offset": -1, "format": "u32le", "first": 1, "last": 9})", "offset"},
        {R"({"offset": "0x10", "format": "u32le", "first": 1.5, "last": 9})", "first"},
        {R"({"offset": "0x10", "format": "u32le", "first": -1, "last": 9})", "first"},
        {R"({"offset": "0x10", "format": "mac", "first": 16, "last": "02:00:00:00:FF:FF"})", "MAC"},
        {R"({"offset": "0x10", "format": "mac", "first": "02:00:00:00:00", "last": "02:00:00:00:FF:FF"})", "MAC"},
        {R"({"offset": "0x10", "format": "u32le", "first": 1, "last": 9, "step": 2})", "unknown key"},
        {R"([1, 2])", "object"},
    };
    for (const Case& c : cases) {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray(c.json));
        const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        const qv::engine::ParsedSerial parsed = qv::engine::parseSerial(value);
        EXPECT_EQ(parsed.ok, c.says == nullptr) << c.json << ": " << parsed.error.toStdString();
        if (c.says) {
            EXPECT_TRUE(parsed.error.contains(QLatin1String(c.says))) << c.json << ": " << parsed.error.toStdString();
        }
    }
}

TEST(SerialObject, theNumberBecomesExactlyItsBytesAtItsOffset) {
    qv::engine::SerialField field;
    field.offset = 2;
    field.format = qv::engine::SerialFormat::Mac;
    const QByteArray image(10, '\x55');
    const QByteArray patched = qv::engine::patchedImage(image, field, 0x0200000000A1ull);
    EXPECT_EQ(patched, QByteArray::fromHex("55550200000000a15555"));
    EXPECT_EQ(qv::engine::serialText(qv::engine::SerialKind::Mac, 0x0200000000A1ull), QStringLiteral("02:00:00:00:00:A1"));
    // A serial that does not fit leaves the image as it is.
    field.offset = 5;
    EXPECT_EQ(qv::engine::patchedImage(image, field, 1), image);
    EXPECT_FALSE(qv::engine::fitsImage(field, 10));
    EXPECT_TRUE(qv::engine::fitsImage(field, 11));
}

}  // namespace

// Event times: the text of a time is exact (days, leap years, milliseconds), and a fresh process
// whose threads all take the time at once never gets an empty one (QDateTime's first use from
// several threads at once can).
TEST(EventTime, isTheIsoTextOfTheTimeInUtc) {
    const std::vector<std::pair<int64_t, const char*>> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {4107542399999, "2100-02-28T23:59:59.999Z"},
        {1796941532426, "2026-12-10T22:25:32.426Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(qv::engine::utcText(ms).toStdString(), text) << ms;
    // Every day of four centuries, at a moment of its own, as QDateTime (on one thread) has it.
    for (int64_t day = -3653; day < 146097; day += 7) {
        const int64_t ms = day * 86400000 + (day * 7919 % 86400000 + 86400000) % 86400000;
        ASSERT_EQ(qv::engine::utcText(ms), QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs))
            << ms;
    }
}

TEST(EventTime, manyThreadsOfAFreshProcessAllGetTheTime) {
    // 200 fresh processes, forked by the child program before it ever took the time (under
    // ThreadSanitizer started anew, about a second each on a busy machine: hence the long wait,
    // still inside the case's own time limit).
    QProcess child;
    child.start(QStringLiteral(QV_TIME_RACE_CHILD), QStringList{QStringLiteral("200")});
    ASSERT_TRUE(child.waitForFinished(540000));
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
}

// A key named twice in one object is found wherever it is; the same key in different objects, a
// key's text as a value, and quotes inside strings are not mistaken for one.
TEST(StrictJson, findsAKeyNamedTwiceInOneObjectAndNothingElse) {
    const struct {
        const char* json;
        const char* repeated;
    } cases[] = {
        {R"({"a": 1, "b": 2})", ""},
        {R"({"a": 1, "a": 2})", "a"},
        {R"({"steps": [{"addr": "1"}, {"addr": "2"}]})", ""},
        {R"({"steps": [{"addr": "1", "sha256": "x", "addr": "2"}]})", "addr"},
        {R"({"a": {"a": {"a": 1}}})", ""},
        {R"({"a": {"b": 1}, "c": {"b": 2}, "a": 3})", "a"},
        {R"({"a": "a", "b": ["a", "a"], "c": "\"a\": 1"})", ""},
        {R"({"q\"k": 1, "q\"k": 2})", "q\"k"},
        {R"({"A": 1, "\u0041": 2})", "A"},
        {R"({"a\nb": 1, "a\u000ab": 2})", "a\nb"},
        {R"({"x/y": 1, "x\/y": 2})", "x/y"},
        {R"({"\u00e9": 1, "é": 2})", "é"},
        {R"([{"x": 1}, {"x": 2}, {"y": [], "y": {}}])", "y"},
        {R"({"a\\": 1, "b": 2})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        const QByteArray json(c.json);
        // Qt's parser leaks the value a repeated key replaces: only the others are read by it.
        if (!*c.repeated) {
            ASSERT_FALSE(QJsonDocument::fromJson(json).isNull()) << "not JSON: " << c.json;
        }
        EXPECT_EQ(qv::repeatedJsonKey(json).toStdString(), c.repeated) << c.json;
    }
}
