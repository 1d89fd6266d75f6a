/*
 * Turns engine events into console text: a JSON sink that writes each event as one line on
 * standard output, and a human sink that prints messages and progress bars on standard error and
 * tables (board info, programmer listings, package counts, yields, serial pools) on standard
 * output. Every human-sink event takes one mutex, so events from several threads interleave as
 * whole lines. Each message line first erases the drawn bars, is written, and then the bars are
 * redrawn, so the bars always sit below the text. begin should come before start, since it decides
 * whether lines name their device, and finish clears the bars and writes the closing summary.
 */
#include "ConsoleOutput.h"

#include "Console.h"

#include "engine/JsonEvents.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <map>
#include <mutex>

namespace qv::cli {

using namespace engine;

namespace {

// The sink used without --json. Quiet drops the start, log, progress and result lines, but errors,
// the tables and the closing summary still print.
class HumanSink : public EventSink {
  public:
    // quiet_, console_ and style_ are built in their declaration order, so console_ is set up
    // before style_ reads its progress style.
    explicit HumanSink(bool quiet) : quiet_(quiet), style_(console_.progressStyle()) {}

    // several_ decides whether message lines carry a "[device] " prefix and whether bar lines name
    // their device; with a single device neither does.
    void begin(const QStringList& devices) override {
        std::lock_guard<std::mutex> lock(mutex_);
        several_ = devices.size() > 1;
    }

    // Resets the device's bar, creating it if the map has none. percent -1 keeps it hidden until
    // the first progress event, printedStep -1 lets the first tenth print in Lines style, and the
    // clock restarts so that the rate and the time left count from this operation only.
    void start(const OperationStart& s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Bar& bar = bars_[s.device];
        bar.operation = s.operation;
        bar.total = s.size;
        bar.bytes = 0;
        bar.percent = -1;
        bar.printedStep = -1;
        bar.clock.start();
        if (!quiet_) {
            print(prefix(s.device) + QStringLiteral("%1 %2 (%3 bytes), flash catalogue %4")
                                         .arg(s.operation, s.file)
                                         .arg(s.size)
                                         .arg(s.flashCatalogue.isEmpty() ? QStringLiteral("none found")
                                                                         : s.flashCatalogue));
        }
    }
    // The operation argument is not used here; the device only chooses the prefix.
    void log(const QString& device, const QString&, const QString& line) override {
        if (quiet_)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        print(prefix(device) + line);
    }
    // Stores the numbers, then in Lines style prints only when the tenth changes: 3% and 7% are
    // both step 0, so only the first of them prints, and 12% prints again as step 1. In Redrawn
    // style every event erases and redraws all bars.
    void progress(const QString& device, const QString&, int percent, qint64 bytes, qint64 total) override {
        if (quiet_ || style_ == ProgressStyle::None)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        Bar& bar = bars_[device];
        bar.percent = percent;
        bar.bytes = bytes;
        bar.total = total;
        if (style_ == ProgressStyle::Lines) {
            // A console that cannot redraw: one plain line at each tenth.
            const int step = percent / 10;
            if (step != bar.printedStep) {
                bar.printedStep = step;
                writeText(Stream::Err, barLine(device, bar).toUtf8() + '\n');
            }
            return;
        }
        clearBars();
        drawBars();
    }
    // Printed even when quiet. With no device and no operation, "no programmer attached" with code
    // 2 reads "qv310: error: no programmer attached [exit 2]".
    void error(const QString& device, const QString& operation, const QString& message,
               int exitCode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // An error of no programmer is the program's own, as for a bad command line.
        QString text =
            device.isEmpty() ? QStringLiteral("qv310: error") : prefix(device) + QStringLiteral("error");
        if (!operation.isEmpty())
            text += QStringLiteral(" (") + operation + QLatin1Char(')');
        print(text + QStringLiteral(": ") + message + QStringLiteral(" [exit %1]").arg(exitCode));
    }
    // Setting percent to -1 drops this device's bar from the next redraw, so a finished operation
    // leaves only its result line, for example "...: OK in 850 ms, tag A7".
    void result(const OperationResult& r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = bars_.find(r.device);
        if (it != bars_.end())
            it->second.percent = -1;
        if (!quiet_) {
            QString extra;
            if (!r.serial.isEmpty())
                extra += QStringLiteral(", serial ") + r.serial;
            if (!r.tag.isEmpty())
                extra += QStringLiteral(", tag ") + r.tag;
            print(prefix(r.device) +
                  QStringLiteral("%1: %2 in %3 ms%4")
                      .arg(r.operation, r.exitCode == 0 ? QStringLiteral("OK")
                                                        : QStringLiteral("FAILED (exit %1)").arg(r.exitCode))
                      .arg(r.durationMs)
                      .arg(extra));
        }
    }
    // The table goes to standard output with labels padded to 22 columns; the negative field width
    // left-justifies. A mode outside 0..2 prints "?" instead of indexing kModes.
    void info(const BoardInfo& b) override {
        static const char* const kModes[] = {"update mcu code (boot loader running)", "normal work",
                                             "update boot"};
        std::lock_guard<std::mutex> lock(mutex_);
        const auto line = [&](const char* label, const QString& value) {
            printOut(QStringLiteral("%1%2").arg(QString::fromLatin1(label), -22).arg(value));
        };
        line("Programmer:", b.device);
        line("Mode:", b.mode >= 0 && b.mode <= 2 ? QString::fromLatin1(kModes[b.mode]) : QStringLiteral("?"));
        line("Application version:", hex8(b.appVersion));
        line("Boot loader version:", hex8(b.bootVersion));
        line("Board MCU:", hex8(b.boardMcu));
        line("Board id:", hex8(b.boardId));
        line("Board flash:",
             QStringLiteral("id %1, %2 bytes, %3")
                 .arg(hex8(b.boardFlashId))
                 .arg(b.boardFlashSize)
                 .arg(b.boardFlashName.isEmpty() ? QStringLiteral("not in Flash.ini") : b.boardFlashName));
        line("Target type:", b.targetType ? hex8(*b.targetType) : QStringLiteral("unknown"));
        line("Target flash:", b.targetFlashKnown
                                  ? QStringLiteral("id %1, %2, UI room %3 bytes (the chip less 0x80000)")
                                        .arg(hex8(b.targetFlashId), b.targetFlashName)
                                        .arg(b.targetUiRoom)
                                  : QStringLiteral("id %1, not in the flash catalogue").arg(hex8(b.targetFlashId)));
        line("Flash catalogue:", b.flashCatalogue.isEmpty() ? QStringLiteral("none found") : b.flashCatalogue);
    }
    // Only stored here; finish reports the kept rows on standard error before the board summary.
    void keptLocally(int rows, const QString& spool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        keptRows_ = rows;
        spool_ = spool;
    }
    void synced(int rows, int otherServersRows, const QString& spool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        printOut(QStringLiteral("%1 row(s) uploaded from %2").arg(rows).arg(spool));
        if (otherServersRows > 0)
            printOut(QStringLiteral("%1 row(s) stay there for other servers").arg(otherServersRows));
    }
    // The header is printed once, before the first row. Negative widths left-justify and positive
    // ones right-justify, and a package without a limit shows "none".
    void packageCounts(const PackageCounts& p) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!packageHeader_) {
            printOut(QStringLiteral("%1 %2 %3 %4 %5  %6")
                         .arg(QStringLiteral("package"), -36)
                         .arg(QStringLiteral("signer"), -16)
                         .arg(QStringLiteral("limit"), 8)
                         .arg(QStringLiteral("spent"), 8)
                         .arg(QStringLiteral("reserved"), 8)
                         .arg(QStringLiteral("comment")));
            packageHeader_ = true;
        }
        printOut(QStringLiteral("%1 %2 %3 %4 %5  %6")
                     .arg(p.package.packageId, -36)
                     .arg(p.package.signerKeyId, -16)
                     .arg(p.package.limit ? QString::number(*p.package.limit) : QStringLiteral("none"), 8)
                     .arg(p.spent, 8)
                     .arg(p.reserved, 8)
                     .arg(p.package.comment));
    }
    // The yield is right-justified in 7 columns with one decimal, followed by "%", and each
    // failure reason is indented under its job's row.
    void yield(const JobYield& y) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!yieldHeader_) {
            printOut(QStringLiteral("%1 %2 %3 %4")
                         .arg(QStringLiteral("job (SHA-256 of the job file)"), -64)
                         .arg(QStringLiteral("boards"), 8)
                         .arg(QStringLiteral("first pass"), 11)
                         .arg(QStringLiteral("yield"), 8));
            yieldHeader_ = true;
        }
        printOut(QStringLiteral("%1 %2 %3 %4%")
                     .arg(y.job, -64)
                     .arg(y.boards, 8)
                     .arg(y.passedFirstTime, 11)
                     .arg(y.percent(), 7, 'f', 1));
        for (const JobYield::Reason& r : y.reasons)
            printOut(QStringLiteral("    %1 failed first: %2").arg(r.boards, 6).arg(r.reason));
    }
    // The header carries an empty sixth field, while the rows have five. A pool with no next
    // serial shows "(exhausted)".
    void pool(const SerialPoolState& p) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!poolHeader_) {
            printOut(QStringLiteral("%1 %2 %3 %4 %5 %6")
                         .arg(QStringLiteral("range"), -39)
                         .arg(QStringLiteral("next"), -18)
                         .arg(QStringLiteral("used"), 8)
                         .arg(QStringLiteral("spoiled"), 8)
                         .arg(QStringLiteral("taken"), 8)
                         .arg(QString()));
            poolHeader_ = true;
        }
        printOut(QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(serialText(p.kind, p.first) + QStringLiteral(" - ") + serialText(p.kind, p.last), -39)
                     .arg(p.next ? serialText(p.kind, *p.next) : QStringLiteral("(exhausted)"), -18)
                     .arg(p.used, 8)
                     .arg(p.spoiled, 8)
                     .arg(p.taken, 8));
    }
    // One line per probed programmer, with "?" when it reported no board id.
    void listed(const ListedProgrammer& p) override {
        std::lock_guard<std::mutex> lock(mutex_);
        printOut(QStringLiteral("%1  board %2").arg(p.device, p.boardId ? hex8(*p.boardId) : QStringLiteral("?")));
    }
    // Clears and forgets every bar, reports any kept rows, then writes the summary. There is none
    // for zero boards, a single line for one board, and a table for several. The exit-code
    // argument is not used.
    void finish(const QVector<BoardSummary>& boards, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        clearBars();
        bars_.clear();
        // "-" when the summary has no block counts, otherwise written/skipped, for example "12/4".
        const auto blocks = [](const BoardSummary& b) {
            if (!b.blocks)
                return QStringLiteral("-");
            return QStringLiteral("%1/%2").arg(b.blocks->written).arg(b.blocks->skipped);
        };
        const auto resultText = [](const BoardSummary& b) {
            return b.exitCode == 0 ? QStringLiteral("OK")
                                   : QStringLiteral("FAILED (exit %1)").arg(b.exitCode);
        };
        if (keptRows_ > 0) {
            writeText(Stream::Err, QStringLiteral("The record server could not be reached: %1 row(s) were kept "
                                                  "locally in %2; the next run with this server uploads them "
                                                  "(or: qv310 records sync URL).\n")
                                       .arg(keptRows_)
                                       .arg(spool_)
                                       .toUtf8());
        }
        if (boards.isEmpty())
            return;
        if (boards.size() == 1) {
            const BoardSummary& b = boards.first();
            writeText(Stream::Err, QStringLiteral("%1: board %2: %3, %4 (%5 ms)\n")
                                       .arg(b.device, b.boardId ? hex8(*b.boardId) : QStringLiteral("?"),
                                            resultText(b), b.what)
                                       .arg(b.durationMs)
                                       .toUtf8());
            return;
        }
        // Columns as printf's "%-40s %-12s %-16s %9s  %s" would make them.
        const auto row = [](const QString& device, const QString& id, const QString& result, const QString& ms,
                            const QString& blocks) {
            const QChar space = QLatin1Char(' ');
            return (device.leftJustified(40) + space + id.leftJustified(12) + space + result.leftJustified(16) +
                    space + ms.rightJustified(9) + space + space + blocks + QLatin1Char('\n'))
                .toUtf8();
        };
        QByteArray table = row(QStringLiteral("device"), QStringLiteral("board id"), QStringLiteral("result"),
                               QStringLiteral("time (ms)"), QStringLiteral("written/skipped"));
        for (const BoardSummary& b : boards) {
            table += row(b.device, b.boardId ? hex8(*b.boardId) : QStringLiteral("?"), resultText(b),
                         QString::number(b.durationMs), blocks(b));
            // Under a failing board's row, its reason goes on an indented line of its own.
            if (b.exitCode != 0 && !b.what.isEmpty())
                table += "    " + b.what.toUtf8() + '\n';
        }
        writeText(Stream::Err, table);
    }

  private:
    // The progress state of one device, kept between its start and its result or the finish.
    struct Bar {
        QString operation;
        int percent = -1;  // -1: no bar shown
        qint64 bytes = 0;
        qint64 total = 0;
        QElapsedTimer clock;
        int printedStep = -1;  // the last tenth printed as a plain line
    };

    // An empty device, as for the program's own errors, never gets a prefix.
    QString prefix(const QString& device) const {
        // With one board the device is in the closing line; with several each line says whose it is.
        return several_ && !device.isEmpty() ? QStringLiteral("[%1] ").arg(device) : QString();
    }
    // Erasing the bars first keeps the line from being written into the middle of a bar; redrawing
    // afterwards puts the bars back below it.
    void print(const QString& line) {
        clearBars();
        writeText(Stream::Err, line.toUtf8() + '\n');
        drawBars();
    }
    // Tables go to standard output, where no bars are drawn, so nothing needs erasing.
    void printOut(const QString& line) { writeText(Stream::Out, line.toUtf8() + '\n'); }
    // With 40%, 12 of the 30 cells are '#' and 18 are '-'. If 200000 of 500000 bytes took 2 s, the
    // rate is 100000 B/s, shown as 97.7 KiB/s, and the remaining 300000 bytes give "3 s left".
    // With no elapsed time the rate is 0 and "-- s left" shows.
    QString barLine(const QString& device, const Bar& bar) const {
        constexpr int kWidth = 30;
        const int filled = bar.percent * kWidth / 100;
        const double seconds = bar.clock.isValid() ? bar.clock.elapsed() / 1000.0 : 0;
        const double rate = seconds > 0 ? bar.bytes / seconds : 0;
        const QString left = rate > 0
                                 ? QStringLiteral("%1 s left").arg(qRound((bar.total - bar.bytes) / rate))
                                 : QStringLiteral("-- s left");
        return QStringLiteral("%1%2 [%3%4] %5% %6/%7 B %8 KiB/s %9")
            .arg(several_ ? device + QLatin1Char(' ') : QString(), bar.operation)
            .arg(QString(filled, QLatin1Char('#')), QString(kWidth - filled, QLatin1Char('-')))
            .arg(bar.percent, 3)
            .arg(bar.bytes)
            .arg(bar.total)
            .arg(rate / 1024, 0, 'f', 1)
            .arg(left);
    }
    // The cursor rests at the end of the last bar line, since drawBars writes no final newline.
    // That line is erased first, then each earlier one after moving up: with three bars, one erase
    // and two up-and-erase steps leave the cursor at the start of the first bar's line.
    void clearBars() {
        if (drawn_ == 0)
            return;
        QByteArray erase = "\r\033[K";
        for (int i = 1; i < drawn_; ++i)
            erase += "\033[1A\r\033[K";
        writeText(Stream::Err, erase);
        drawn_ = 0;
    }
    // Bars are drawn only in Redrawn style and when not quiet, in the map's device order, and only
    // for bars with percent >= 0. No trailing newline is written, so clearBars can erase from the
    // cursor's line.
    void drawBars() {
        if (style_ != ProgressStyle::Redrawn || quiet_)
            return;
        QStringList lines;
        for (const auto& [device, bar] : bars_) {
            if (bar.percent >= 0)
                lines << barLine(device, bar);
        }
        if (lines.isEmpty())
            return;
        writeText(Stream::Err, lines.join(QLatin1Char('\n')).toUtf8());
        drawn_ = int(lines.size());
    }

    const bool quiet_;
    // Declared before the style it gives, and restored when the sink goes, after its last line.
    ConsoleSetup console_;
    const ProgressStyle style_;
    std::mutex mutex_;
    // std::map keeps the devices sorted, so each bar keeps its place from one redraw to the next.
    std::map<QString, Bar> bars_;
    // The number of bar lines on the screen now; clearBars erases exactly these.
    int drawn_ = 0;
    bool several_ = false;
    bool poolHeader_ = false;
    bool packageHeader_ = false;
    bool yieldHeader_ = false;
    int keptRows_ = 0;
    QString spool_;
};

}  // namespace

// Every JSON event is written as one line on standard output.
std::unique_ptr<EventSink> makeJsonSink() {
    return makeJsonEventSink([](const QByteArray& line) { writeText(Stream::Out, line + '\n'); });
}

std::unique_ptr<EventSink> makeHumanSink(bool quiet) {
    return std::make_unique<HumanSink>(quiet);
}

}  // namespace qv::cli
