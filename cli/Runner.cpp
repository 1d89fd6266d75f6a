/*
 * Runs a parsed qv310 command line. It chooses the JSON or human sink, answers help and version
 * itself, gives serve to runServe, and hands every other command to CommandRun. CommandRun first
 * tries the commands that need no job (record store, audit, keys, packing, listing programmers).
 * For the rest it prepares a ProductionJob, chooses programmers, and runs rounds: one round for an
 * ordinary command, one per scanned label at a station. Every CommandRun path ends through end(),
 * which sorts the board summaries and sends finish. Ctrl-C reaches the round registered under
 * roundMutex_ through the InterruptWatch callback.
 */
#include "Runner.h"

#include "CommandLine.h"
#include "Console.h"
#include "ConsoleOutput.h"
#include "Interrupt.h"

#include "engine/Round.h"
#include "engine/Events.h"
#include "engine/PackageJob.h"
#include "engine/ProductionJob.h"
#include "engine/ServerStore.h"
#include "engine/Probe.h"
#include "engine/RecordStore.h"
#include "engine/Redact.h"
#include "engine/Serials.h"

#include "usb/UsbDevice.h"

#ifdef QV_WITH_SERVE
#include "serve/ServeMain.h"
#endif

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <memory>
#include <mutex>

namespace qv::cli {

namespace {

// The default, kExitOk with no message, means success.
struct Failure {
    int code = kExitOk;
    QString message;
};

// The programmers the command line asks for, among those attached: paths as given, "all", or
// "board:0x..." matched against the board ids the programmers report.
Failure chooseDevices(const QStringList& wanted, const QStringList& attached, const std::atomic<bool>& stop,
                      QStringList& chosen) {
    // Fails before looking at any choice when nothing is attached. Without -d, a single attached
    // programmer is taken, and several are refused with their paths listed.
    if (attached.isEmpty())
        return {kExitNoProgrammer, QStringLiteral("no programmer attached")};
    if (wanted.isEmpty()) {
        if (attached.size() > 1) {
            return {kExitUsage,
                    QStringLiteral("several programmers attached; choose with -d PATH, -d board:0xID (or -d all): ") +
                        attached.join(QStringLiteral(", "))};
        }
        chosen = attached;
        return {};
    }
    // Probing talks to every attached programmer, so it happens at most once and only when a
    // board: choice appears; stop lets Ctrl-C cut it short.
    QVector<ListedProgrammer> probed;
    bool haveProbed = false;
    for (const QString& choice : wanted) {
        QStringList add;
        if (choice == QLatin1String("all")) {
            add = attached;
        } else if (const std::optional<uint32_t> id = boardIdChoice(choice)) {
            if (!haveProbed) {
                probed = probeProgrammers(attached, &stop);
                haveProbed = true;
            }
            for (const ListedProgrammer& p : probed) {
                if (p.boardId == id)
                    add << p.device;
            }
            // A board id must match exactly one programmer: none is a missing programmer, and two
            // or more are a usage error.
            if (add.isEmpty())
                return {kExitNoProgrammer, QStringLiteral("no attached programmer reports board id %1").arg(hex8(*id))};
            if (add.size() > 1) {
                return {kExitUsage, QStringLiteral("several programmers report board id %1 (%2); choose them by path")
                                        .arg(hex8(*id), add.join(QStringLiteral(", ")))};
            }
        } else {
            // Anything that is neither "all" nor a board id is taken as a path.
            add << choice;
        }
        // Every chosen path must be attached. Repeats are kept once, in first-seen order, so "-d
        // all -d PATH" lists each programmer once.
        for (const QString& p : add) {
            if (!attached.contains(p))
                return {kExitNoProgrammer, QStringLiteral("programmer %1 is not attached").arg(p)};
            if (!chosen.contains(p))
                chosen << p;
        }
    }
    return {};
}

// Reads the lines of standard input on a thread of its own, so that the station can wait for a
// label and for Ctrl-C at once.
class LineReader {
  public:
    // fgets hands over at most 4095 characters per call, so a longer line arrives in pieces that
    // pending_ joins until its newline. End of input sets ended_, and each step wakes any waiting
    // next().
    LineReader() {
        std::thread([this] {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, stdin)) {
                std::lock_guard<std::mutex> lock(mutex_);
                pending_ += QString::fromLocal8Bit(buffer);
                wake_.notify_all();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            wake_.notify_all();
        }).detach();
    }
    // The next line without its end; none at the end of input or when stop rises.
    std::optional<QString> next(const std::atomic<bool>& stop) {
        // The 100 ms wait_for lets a rising stop be seen even though nothing notifies on it. A
        // line already complete is returned before stop is checked.
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const int end = pending_.indexOf(QLatin1Char('\n'));
            if (end >= 0) {
                QString line = pending_.left(end);
                pending_.remove(0, end + 1);
                // Drops the carriage return so that CRLF input gives the same label.
                if (line.endsWith(QLatin1Char('\r')))
                    line.chop(1);
                return line;
            }
            // At end of input, a last line with no newline is still returned before none is.
            if (ended_) {
                if (pending_.isEmpty())
                    return std::nullopt;
                QString line = pending_;
                pending_.clear();
                return line;
            }
            if (stop.load())
                return std::nullopt;
            wake_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    QString pending_;
    bool ended_ = false;
};

// The large line of one board at a station.
void printVerdict(const BoardSummary& board, const QString& tag, const QStringList& serials) {
    // Colour is added only when standard output takes it: bold bright white on green for a pass
    // and on red for a fail. The reset code ends the colour before the board details.
    const bool pass = board.exitCode == kExitOk;
    const bool terminal = takesColour(Stream::Out);
    QString line = pass ? QStringLiteral("  PASS  ") : QStringLiteral("  FAIL  ");
    if (terminal)
        line = (pass ? QStringLiteral("\033[1;97;42m") : QStringLiteral("\033[1;97;41m")) + line + QStringLiteral("\033[0m");
    line += QStringLiteral("  board %1").arg(board.boardId ? hex8(*board.boardId) : QStringLiteral("?"));
    if (!serials.isEmpty())
        line += QStringLiteral("  serial %1").arg(serials.join(QLatin1Char('/')));
    if (!tag.isEmpty())
        line += QStringLiteral("  tag %1").arg(tag);
    line += QStringLiteral("  %1").arg(board.device);
    if (!pass)
        line += QStringLiteral("  exit %1: %2").arg(board.exitCode).arg(board.what);
    writeText(Stream::Out, line.toUtf8() + '\n');
}

// One qv310 command after its command line parsed: every run ends with the end event, whatever
// happens. Ctrl-C stops the boards being programmed; before they start it only ends the run.
class CommandRun {
  public:
    // interrupts_ is declared last, so roundMutex_ and round_ already exist when the watch can
    // first call interruptRound.
    CommandRun(const Options& options, bool json, EventSink& sink)
        : o_(options), json_(json), sink_(sink), interrupts_([this] { interruptRound(); }) {}

    int run() {
        // Set before any command, so the audit rows of every path name the --operator given.
        setAuditOperator(o_.operatorName);
        if (const std::optional<int> code = runWithoutJob())
            return *code;
        return runJob();
    }

  private:
    // stable_sort keeps boards with equal ids in their arrival order. Ids 0x0B, none and 0x0A sort
    // to 0x0A, 0x0B, none.
    int end(int code) {
        // Boards in the order of their ids (a gang's channel is a box, not a USB port), those
        // without one last.
        std::stable_sort(summaries_.begin(), summaries_.end(), [](const BoardSummary& a, const BoardSummary& b) {
            if (a.boardId.has_value() != b.boardId.has_value())
                return a.boardId.has_value();
            return a.boardId && *a.boardId < *b.boardId;
        });
        sink_.finish(summaries_, code);
        return code;
    }
    int fail(const Failure& f) {
        // With no device, the human sink prints this as the program's own error.
        sink_.error(QString(), QString(), f.message, f.code);
        return end(f.code);
    }
    int interrupted() { return fail({kExitInterrupted, QStringLiteral("interrupted")}); }
    // A record store's failure as it may be shown: a server's password never is.
    int storeFailure(const QString& error) { return fail({kExitFileProblem, redactMessage(error, o_.recordPath)}); }
    // The rows a run could not give to its record server wait in the local spool: said before the
    // end, with the boards' own exit code.
    void sayKeptLocally(const ProductionJob& job) {
        if (job.records() && job.records()->rowsKeptLocally() > 0)
            sink_.keptLocally(job.records()->rowsKeptLocally(), spoolPath());
    }

    std::optional<int> runWithoutJob();
    int runJob();
    JobRequest jobRequest() const;
    int runStation(ProductionJob& job, const QStringList& devices);
    Failure runRound(ProductionJob& job, const QStringList& devices, const QString& tag, QVector<BoardSummary>& boards);
    // Runs on the interrupt's thread; the mutex keeps runRound from clearing round_ while it is
    // being interrupted.
    void interruptRound() {
        std::lock_guard<std::mutex> lock(roundMutex_);
        if (round_)
            round_->interrupt();
    }

    const Options& o_;
    const bool json_;
    EventSink& sink_;
    QVector<BoardSummary> summaries_;
    // The round running now, if any, for the interrupt's thread.
    std::mutex roundMutex_;
    // Points to the Round on runRound's stack, only while that round is registered.
    Round* round_ = nullptr;
    InterruptWatch interrupts_;
};

// The subcommands that run no job on boards: the record store's, and the list of programmers.
// None for the others.
std::optional<int> CommandRun::runWithoutJob() {
    QString error;
    switch (o_.command) {
        case Command::RecordsExport: {
            // The format is CSV only for "csv"; any other value takes the exporter's other form.
            RowExporter exporter([](const QByteArray& line) { return writeText(Stream::Out, line + '\n'); },
                                 o_.exportFormat == QLatin1String("csv"));
            if (!exportRecordsFrom(o_.recordPath, exporter, error))
                return storeFailure(error);
            return end(kExitOk);
        }
        case Command::RecordsSync: {
            int uploaded = 0;
            int others = 0;
            // Syncing needs a server URL, since it uploads the local spool to that server.
            if (!isServerUrl(o_.recordPath))
                return fail({kExitUsage, QStringLiteral("records sync needs a server URL (postgresql://...)")});
            if (!syncSpool(o_.recordPath, uploaded, others, error))
                return storeFailure(error);
            sink_.synced(uploaded, others, spoolPath());
            return end(kExitOk);
        }
        case Command::RecordsYield: {
            QVector<JobYield> yields;
            if (!readYieldsFrom(o_.recordPath, yields, error))
                return storeFailure(error);
            for (const JobYield& y : yields)
                sink_.yield(y);
            return end(kExitOk);
        }
        case Command::Limits: {
            QVector<PackageCounts> packages;
            if (!readPackageCountsFrom(o_.recordPath, packages, error))
                return storeFailure(error);
            for (const PackageCounts& p : packages)
                sink_.packageCounts(p);
            return end(kExitOk);
        }
        case Command::AuditVerify: {
            QVector<AuditRow> rows;
            if (!readAuditRowsFrom(o_.recordPath, rows, error))
                return storeFailure(error);
            QString fault;
            // A broken chain fails with the fault prefixed by the store path, passed through
            // redactMessage like the store's own errors.
            if (!verifyAuditChain(rows, fault))
                return fail({kExitFileProblem, redactMessage(QStringLiteral("%1: %2").arg(o_.recordPath, fault), o_.recordPath)});
            sink_.log(QString(), QStringLiteral("audit verify"),
                      QStringLiteral("the audit trail is whole: %1 row(s)").arg(rows.size()));
            return end(kExitOk);
        }
        case Command::AuditExport: {
            QVector<AuditRow> rows;
            if (!readAuditRowsFrom(o_.recordPath, rows, error))
                return storeFailure(error);
            for (const AuditRow& row : rows) {
                // The id goes in as a double, since JSON numbers are doubles. Each row is one
                // compact object per line, and a failed write ends the export with a file problem.
                const QJsonObject o{{QStringLiteral("id"), double(row.id)},
                                    {QStringLiteral("utc"), row.event.time},
                                    {QStringLiteral("host"), row.event.host},
                                    {QStringLiteral("user"), row.event.user},
                                    {QStringLiteral("kind"), row.kindName},
                                    {QStringLiteral("package_id"), row.event.packageId},
                                    {QStringLiteral("signer"), row.event.signer},
                                    {QStringLiteral("text"), row.event.text},
                                    {QStringLiteral("previous_sha256"), row.previousHash},
                                    {QStringLiteral("sha256"), row.hash}};
                if (!writeText(Stream::Out, QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'))
                    return fail({kExitFileProblem, QStringLiteral("the export could not be written")});
            }
            return end(kExitOk);
        }
        case Command::Serials: {
            QVector<SerialPoolState> pools;
            if (!readSerialPoolsFrom(o_.recordPath, pools, error))
                return storeFailure(error);
            for (const SerialPoolState& pool : pools)
                sink_.pool(pool);
            return end(kExitOk);
        }
        case Command::Keygen: {
            const KeyPairResult made = makeKeyPair(o_.output);
            if (!made.ok)
                return fail({made.code, made.error});
            if (!json_) {
                writeText(Stream::Err, QStringLiteral("Key %1: secret key %2 (keep it; never hand it over), public "
                                                      "key %3 (hand this to the line)\n")
                                           .arg(made.keyId, made.secretKeyFile, made.publicKeyFile)
                                           .toUtf8());
            }
            return end(kExitOk);
        }
        case Command::Pack: {
            PackRequest request;
            request.jobFile = o_.file;
            request.keyFile = o_.keyFile;
            request.output = o_.output;
            request.limit = o_.limit;
            request.notBefore = o_.notBefore;
            request.notAfter = o_.notAfter;
            request.comment = o_.comment.value_or(QString());
            const PackResult packed = packJob(request);
            if (!packed.ok)
                return fail({packed.code, packed.error});
            if (!json_) {
                writeText(Stream::Err, QStringLiteral("Packed %1: package %2, %3 image(s), signed by %4\n")
                                           .arg(o_.output, packed.identity.packageId)
                                           .arg(packed.images)
                                           .arg(packed.identity.signerKeyId)
                                           .toUtf8());
            }
            return end(kExitOk);
        }
        case Command::List: {
            const QStringList attached = UsbDevice().findDevices();
            // The listing is sent even when Ctrl-C cut the probing short, and the run then ends
            // interrupted. An empty attachment list is a failure after an empty listing.
            for (const ListedProgrammer& p : probeProgrammers(attached, &interrupts_.flag()))
                sink_.listed(p);
            if (interrupts_.interrupted())
                return interrupted();
            return attached.isEmpty() ? fail({kExitNoProgrammer, QStringLiteral("no programmer attached")})
                                      : end(kExitOk);
        }
        default:
            return std::nullopt;
    }
}

// What the command line asks the engine to prepare.
JobRequest CommandRun::jobRequest() const {
    // Run and Station carry the job file. A single operation becomes one Step with its file and
    // its optional --addr. Other commands, Info among them, set neither.
    JobRequest request;
    if (o_.command == Command::Run || o_.command == Command::Station) {
        request.jobFile = o_.file;
    } else if (isOperation(o_.command)) {
        Step step;
        step.command = o_.command;
        step.file = o_.file;
        if (o_.addr)
            step.addr = *o_.addr;
        request.step = step;
    }
    request.info = o_.command == Command::Info;
    request.speed = o_.speed;
    request.powerOff = o_.powerOff;
    request.skipUnchanged = o_.skipUnchanged;
    request.flashIni = o_.flashIni;
    request.allowBootUpdate = o_.allowBootUpdate;
    request.recordPath = o_.recordPath;
    request.trustFiles = o_.trustFiles;
    return request;
}

int CommandRun::runJob() {
    // --- Everything that can be judged without a programmer, before any is opened. ---
    JobFailure refused;
    // prepare judges the job without any programmer, so a bad job or command line fails before USB
    // is touched.
    const std::unique_ptr<ProductionJob> job = ProductionJob::prepare(jobRequest(), refused);
    if (!job)
        return fail({refused.code, refused.message});

    QStringList devices;
    const Failure chosen = chooseDevices(o_.devices, UsbDevice().findDevices(), interrupts_.flag(), devices);
    // Checked before the choice's own result, so a Ctrl-C during probing reports interrupted and
    // not the choice's failure.
    if (interrupts_.interrupted())
        return interrupted();
    if (chosen.code != kExitOk)
        return fail(chosen);

    // --- One run per programmer, all at once: once, or once per label at a station. ---
    sink_.begin(devices);
    // In JSON mode this line is left out, so standard error carries only the human messages.
    if (job->package() && !json_) {
        // Which package runs, for the person at the bench.
        const PackageIdentity& p = *job->package();
        writeText(Stream::Err, QStringLiteral("Package %1%2, signed by %3\n")
                                   .arg(p.packageId, p.comment.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(p.comment),
                                        p.signerKeyId)
                                   .toUtf8());
    }
    if (o_.command == Command::Station)
        return runStation(*job, devices);
    const Failure f = runRound(*job, devices, o_.tag, summaries_);
    // A round that started always returns kExitOk, so a failure here means no board ran.
    if (f.code != kExitOk) {
        // The numbers of the boards were returned, or none could be taken.
        return f.code == kExitInterrupted ? interrupted() : fail(f);
    }
    // Said before end, so finish can report the kept rows ahead of the summary.
    sayKeptLocally(*job);
    return end(Round::exitCode(summaries_));
}

// Runs the job on every chosen programmer with this tag; the boards' summaries, or a failure
// that kept every board from starting (nothing was sent then).
Failure CommandRun::runRound(ProductionJob& job, const QStringList& devices, const QString& tag,
                             QVector<BoardSummary>& boards) {
    Round round(job, devices, tag, sink_);
    JobFailure failure;
    // A plan that fails returns before anything is sent to any programmer.
    if (!round.plan(failure))
        return {failure.code, failure.message};
    {
        std::lock_guard<std::mutex> lock(roundMutex_);
        // A Ctrl-C that came before this registration found no round, so the round is interrupted
        // here at once.
        round_ = &round;
        if (interrupts_.interrupted())
            round.interrupt();
    }
    // The round's summaries are added only when it started; a round that did not start is treated
    // as interrupted.
    const bool started = round.start();
    if (started)
        boards += round.wait();
    {
        std::lock_guard<std::mutex> lock(roundMutex_);
        // Cleared before the function returns, so the interrupt thread never reaches the Round
        // after it is destroyed.
        round_ = nullptr;
    }
    if (!started) {
        round.giveBack();
        return {kExitInterrupted, QStringLiteral("interrupted")};
    }
    return {};
}

// A station: one round per label read, until the end of input, "q" or Ctrl-C.
int CommandRun::runStation(ProductionJob& job, const QStringList& devices) {
    LineReader lines;
    // The worst exit code seen so far: rounds ending 0, 3 and 0 leave 3.
    int code = kExitOk;
    for (;;) {
        if (!json_) {
            // The prompt is left out with --json.
            writeText(Stream::Err, "Scan the next label (an empty line runs without one; q ends):\n");
        }
        const std::optional<QString> line = lines.next(interrupts_.flag());
        if (interrupts_.interrupted()) {
            code = std::max(code, int(kExitInterrupted));
            break;
        }
        // End of input or "q" (surrounding spaces ignored) ends the station; an empty line runs a
        // round without a tag.
        if (!line || line->trimmed() == QLatin1String("q"))
            break;
        const QString tag = line->trimmed();
        QVector<BoardSummary> boards;
        const Failure f = runRound(job, devices, tag, boards);
        // A round that could not start ends the station after reporting its failure as an error
        // event.
        if (f.code != kExitOk) {
            sink_.error(QString(), QString(), f.message, f.code);
            code = std::max(code, f.code);
            break;
        }
        if (!json_) {
            for (const BoardSummary& board : boards)
                printVerdict(board, tag, board.serials);
        }
        code = std::max(code, Round::exitCode(boards));
        summaries_ += boards;
        // Ctrl-C during a round ends the station after that round's verdicts.
        if (interrupts_.interrupted())
            break;
    }
    sayKeptLocally(job);
    return end(code);
}

// qv310 serve: the service until SIGINT or SIGTERM. Everything on its command line is judged
// before it listens.
int runServe(const Options& o, EventSink& sink) {
    // serve sends errors through the sink but no finish event, since it never passes through
    // CommandRun.
    const auto refuse = [&sink](int code, const QString& message) {
        sink.error(QString(), QString(), message, code);
        return code;
    };
#ifdef QV_WITH_SERVE
    serve::ServeOptions options;
    // An empty --listen keeps the host and port already in ServeOptions.
    if (!o.listen.isEmpty() && !serve::parseListen(o.listen, options.host, options.port))
        return refuse(kExitUsage, QStringLiteral("option --listen: \"%1\" is not HOST:PORT").arg(o.listen));
    if (!o.tokenFile.isEmpty()) {
        QFile file(o.tokenFile);
        if (!file.open(QIODevice::ReadOnly))
            return refuse(kExitFileProblem, QStringLiteral("%1: cannot read the token file").arg(o.tokenFile));
        // Reading at most 4097 bytes catches a token that is too long: a 4096-character token plus
        // its newline trims to 4096 and passes, while a 4097-character token stays at 4097 and is
        // refused. Inner newlines and spaces are refused too.
        const QByteArray token = file.read(4097).trimmed();
        if (token.isEmpty() || token.size() > 4096 || token.contains('\n') || token.contains(' '))
            return refuse(kExitUsage, QStringLiteral("%1: the token file holds one token of 1 to 4096 characters")
                                          .arg(o.tokenFile));
        options.token = QString::fromUtf8(token);
    }
    // Listening on any host that is not loopback needs a token.
    if (options.token.isEmpty() && !serve::isLoopback(options.host))
        return refuse(kExitUsage, QStringLiteral("listening on %1 (not loopback) needs --token-file").arg(options.host));
    options.jobsFolder = o.jobsFolder.isEmpty() ? QDir::currentPath() : o.jobsFolder;
    if (!QFileInfo(options.jobsFolder).isDir())
        return refuse(kExitFileProblem, QStringLiteral("%1: the jobs folder is not a folder").arg(options.jobsFolder));
    // Made absolute once, so the listening line and the service see the same folder whatever the
    // working directory becomes.
    options.jobsFolder = QFileInfo(options.jobsFolder).absoluteFilePath();
    options.devices = o.devices;
    options.defaults.speed = o.speed;
    options.defaults.powerOff = o.powerOff;
    options.defaults.skipUnchanged = o.skipUnchanged;
    options.defaults.flashIni = o.flashIni;
    options.defaults.allowBootUpdate = o.allowBootUpdate;
    options.defaults.recordPath = o.recordPath;
    options.defaults.trustFiles = o.trustFiles;

    serve::ServiceProcess process(options, [&options](const QString& host, int port) {
        writeText(Stream::Err, QStringLiteral("qv310 serve: listening on http://%1:%2/, jobs from %3\n")
                                   .arg(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host)
                                   .arg(port)
                                   .arg(options.jobsFolder)
                                   .toUtf8());
    });
    // Ctrl-C or the termination signal asks the service to stop, and exec then returns its code.
    InterruptWatch interrupts([&process] { process.requestStop(); });
    QString error;
    const int code = process.exec(error);
    if (!error.isEmpty())
        return refuse(code, error);
    return code;
#else
    (void)o;
    return refuse(kExitUsage, QStringLiteral("this build of qv310 has no serve"));
#endif
}

}  // namespace

int runCommandLine(const QStringList& args) {
    const ParsedCommandLine parsed = parseCommandLine(args);
    // Even a command line that does not parse keeps standard output JSON-only when asked for.
    const bool json = parsed.ok ? parsed.options.json : args.contains(QStringLiteral("--json"));
    // When parsing failed, the options are the defaults, so quiet is false.
    const std::unique_ptr<EventSink> sink = json ? makeJsonSink() : makeHumanSink(parsed.options.quiet);
    // In JSON mode the hello event is the first line, even before a usage error.
    if (json)
        sink->hello();

    if (!parsed.ok) {
        // A parse error goes to standard error as one line plus a hint to --help, or as an error
        // event with --json. Either way the exit code is the usage code.
        if (!json)
            writeText(Stream::Err, "qv310: " + parsed.error.toUtf8() +
                                       "\n(qv310 --help lists the subcommands and options)\n");
        else
            sink->error(QString(), QString(), parsed.error, kExitUsage);
        return kExitUsage;
    }
    const Options& o = parsed.options;
    switch (o.command) {
        case Command::Help:
            writeText(Stream::Out, usageText().toUtf8());
            return kExitOk;
        case Command::Version:
            // The hello event names the version for --json.
            if (!json)
                writeText(Stream::Out, "qv310 " + toolVersion().toUtf8() + '\n');
            return kExitOk;
        default:
            break;
    }
    // serve takes its own path and installs its own interrupt watch.
    if (o.command == Command::Serve)
        return runServe(o, *sink);
    CommandRun run(o, json, *sink);
    return run.run();
}

}  // namespace qv::cli
