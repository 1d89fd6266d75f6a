/*
 * Turns the program's argument list into a ParsedCommandLine (Options, an ok flag and one error
 * message) and supplies the usage text. parseCommandLine works in stages. readOptions walks every
 * argument once, filling Options and setting aside the words that are not options. --version is
 * settled next. readSubcommand then takes the subcommand and its own words from the front of those
 * words. Last come the cross-checks that refuse options belonging to another subcommand. Each
 * stage stops at the first problem, and a help request at either stage ends the reading
 * successfully.
 */
#include "CommandLine.h"

#include <QRegularExpression>

#include <utility>

namespace qv::cli {

namespace {

// The subcommands that demand one FILE word after their name: every operation isOperation accepts,
// plus run, station and pack; readSubcommand refuses them without it.
bool takesFile(Command command) {
    return isOperation(command) || command == Command::Run || command == Command::Station ||
           command == Command::Pack;
}

}  // namespace

// Accepts exactly two shapes and returns a UTC time, or nullopt for anything else. A bare day is
// read as UTC. A date with a time must carry its zone, "Z" or "+HH:MM"/"-HH:MM", so a zone-less
// local time is never guessed. endOfDay chooses the last second of a bare day instead of its
// first.
std::optional<QDateTime> parsePackageDate(const QString& text, bool endOfDay) {
    // \z anchors at the very end of the text, so a trailing newline or space makes the match fail.
    static const QRegularExpression day(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}\\z"));
    static const QRegularExpression zoned(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}(:\\d{2})?(Z|[+-]\\d{2}:\\d{2})\\z"));
    if (day.match(text).hasMatch()) {
        // The pattern checks only the digit layout; QDate refuses impossible days such as
        // 2027-02-30, which the pattern lets through.
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid())
            return std::nullopt;
        // For example, "2027-01-31" gives 2027-01-31T00:00:00Z, or 2027-01-31T23:59:59Z when
        // endOfDay is set, so a --not-after day still includes that whole day.
        return QDateTime(date, endOfDay ? QTime(23, 59, 59) : QTime(0, 0, 0), Qt::UTC);
    }
    if (!zoned.match(text).hasMatch())
        return std::nullopt;
    // Seconds are optional in the pattern, so "2027-01-31T18:00+02:00" is accepted; the ISO parser
    // still rejects values such as hour 25.
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    // The offset is folded into the result: "2027-01-31T18:00:00+02:00" becomes
    // 2027-01-31T16:00:00Z.
    return time.toUTC();
}

// Reads the "board:0x..." form of -d and returns the id, or nullopt when the text is not exactly
// "board:0x" or "board:0X" followed by one to eight hexadecimal digits, in either case.
std::optional<uint32_t> boardIdChoice(const QString& choice) {
    static const QRegularExpression pattern(QStringLiteral("^board:0[xX]([0-9A-Fa-f]{1,8})\\z"));
    const QRegularExpressionMatch match = pattern.match(choice);
    if (!match.hasMatch())
        return std::nullopt;
    // At most eight digits keeps the value within 32 bits, so the cast loses nothing:
    // "board:0x1A2B" gives 6699, and "board:0xFFFFFFFF" gives 4294967295.
    return uint32_t(match.captured(1).toULong(nullptr, 16));
}

namespace {

// How far a part of the command line got: on, refused (the error says why), or to the help, which
// ends the reading.
enum class Reading { Ok, Refused, Help };

// The options, in the order given; every other argument goes to positional.
Reading readOptions(const QStringList& args, Options& o, QStringList& positional, bool& versionAsked,
                    QString& error) {
    // Stores the message in the caller's error and yields Refused, so every check below can refuse
    // in one return statement.
    const auto failed = [&error](const QString& message) {
        error = message;
        return Reading::Refused;
    };
    // The index also moves forward inside value() when an option takes its value from the next
    // argument, so that argument is never examined as an option itself.
    for (int i = 0; i < args.size(); ++i) {
        QString arg = args.at(i);
        std::optional<QString> inlineValue;
        // Only long options are split, at the first '=': "--tag=a=b" gives "--tag" with the value
        // "a=b". "-d=x" is not split and lands in the unknown-option branch.
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            const int eq = arg.indexOf(QLatin1Char('='));
            inlineValue = arg.mid(eq + 1);
            arg = arg.left(eq);
        }
        // An inline value always wins; otherwise the next argument is consumed whatever it looks
        // like, so "--tag -q" stores the tag "-q". It fails only when the list has run out. An
        // inline value may be empty ("--tag=").
        const auto value = [&](QString& out) -> bool {
            if (inlineValue) {
                out = *inlineValue;
            } else if (i + 1 < args.size()) {
                out = args.at(++i);
            } else {
                return false;
            }
            return true;
        };
        // Switches match only without an inline value, so "--json=1" fails every switch test and
        // is then refused as an unknown option, the message quoting the whole argument.
        const auto flag = [&]() { return !inlineValue; };

        // Help wins at once: the arguments after it are not read, so even an invalid option that
        // follows it produces no error.
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            o.command = Command::Help;
            return Reading::Help;
        } else if (arg == QLatin1String("--version") && flag()) {
            // Only noted here; parseCommandLine acts on it after every option has been read, so an
            // invalid option anywhere still refuses the command line.
            versionAsked = true;
        } else if (arg == QLatin1String("-d") || arg == QLatin1String("--device")) {
            QString path;
            if (!value(path) || path.isEmpty())
                return failed(QStringLiteral("option %1 needs a device path, \"all\" or \"board:0x...\"").arg(arg));
            // "all" and any device path are kept as typed; only text starting with "board:" must
            // also pass boardIdChoice.
            if (path.startsWith(QLatin1String("board:")) && !boardIdChoice(path))
                return failed(QStringLiteral("option %1: \"%2\" is not \"board:0x\" and 1 to 8 hexadecimal digits")
                                .arg(arg, path));
            // Repeated -d options accumulate in the order given; none of the entries is removed as
            // a duplicate.
            o.devices << path;
        } else if (arg == QLatin1String("--speed")) {
            QString speed;
            if (!value(speed))
                return failed(QStringLiteral("option --speed needs high, medium or low"));
            // Speeds are stored as 0, 1 and 2 for high, medium and low; a later --speed overwrites
            // an earlier one.
            if (speed == QLatin1String("high"))
                o.speed = 0;
            else if (speed == QLatin1String("medium"))
                o.speed = 1;
            else if (speed == QLatin1String("low"))
                o.speed = 2;
            else
                return failed(QStringLiteral("option --speed: \"%1\" is not high, medium or low").arg(speed));
        } else if ((arg == QLatin1String("--power-off") || arg == QLatin1String("--no-power-off")) && flag()) {
            const bool on = arg == QLatin1String("--power-off");
            // powerOff stays unset unless one of the pair is given. Repeating the same switch is
            // accepted, while mixing the two is refused in whichever order they come.
            if (o.powerOff && *o.powerOff != on)
                return failed(QStringLiteral("--power-off and --no-power-off contradict each other"));
            o.powerOff = on;
        } else if (arg == QLatin1String("--flash-ini")) {
            // value() writes straight into the field, so with a repeated --flash-ini the last one
            // stays; the emptiness test comes afterwards and also catches "--flash-ini=".
            if (!value(o.flashIni) || o.flashIni.isEmpty())
                return failed(QStringLiteral("option --flash-ini needs a file"));
        } else if ((arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) && flag()) {
            o.quiet = true;
        } else if (arg == QLatin1String("--json") && flag()) {
            o.json = true;
        } else if (arg == QLatin1String("--record")) {
            if (!value(o.recordPath) || o.recordPath.isEmpty())
                return failed(QStringLiteral("option --record needs a database file"));
        } else if (arg == QLatin1String("--allow-boot-update") && flag()) {
            o.allowBootUpdate = true;
        } else if ((arg == QLatin1String("--skip-unchanged") || arg == QLatin1String("--no-skip-unchanged")) &&
                   flag()) {
            const bool on = arg == QLatin1String("--skip-unchanged");
            if (o.skipUnchanged && *o.skipUnchanged != on)
                return failed(QStringLiteral("--skip-unchanged and --no-skip-unchanged contradict each other"));
            o.skipUnchanged = on;
        } else if (arg == QLatin1String("--addr")) {
            QString addr;
            if (!value(addr))
                return failed(QStringLiteral("option --addr needs an address such as 0xA000"));
            // The address rule lives in isStrictCodeAddress; the text is stored unchanged, not as
            // a number, once it passes.
            if (!isStrictCodeAddress(addr))
                return failed(QStringLiteral("option --addr: \"%1\" is not \"0x\" and 1 to 8 hexadecimal digits "
                                           "below 0x80000 (the end of the code flash) on a 4096-byte block "
                                           "(0xA000, 0xB000, ...)")
                                .arg(addr));
            o.addr = addr;
        } else if (arg == QLatin1String("--tag")) {
            if (!value(o.tag))
                return failed(QStringLiteral("option --tag needs a text"));
            // An empty tag is accepted; only line breaks are refused, since every row of the run
            // stores it.
            if (o.tag.contains(QLatin1Char('\n')) || o.tag.contains(QLatin1Char('\r')))
                return failed(QStringLiteral("option --tag: a tag is one line"));
        } else if (arg == QLatin1String("--listen")) {
            if (!value(o.listen) || o.listen.isEmpty())
                return failed(QStringLiteral("option --listen needs HOST:PORT"));
        } else if (arg == QLatin1String("--jobs")) {
            if (!value(o.jobsFolder) || o.jobsFolder.isEmpty())
                return failed(QStringLiteral("option --jobs needs a folder"));
        } else if (arg == QLatin1String("--token-file")) {
            if (!value(o.tokenFile) || o.tokenFile.isEmpty())
                return failed(QStringLiteral("option --token-file needs a file"));
        } else if (arg == QLatin1String("--trust")) {
            QString file;
            if (!value(file) || file.isEmpty())
                return failed(QStringLiteral("option --trust needs a public key file (.pub)"));
            o.trustFiles << file;
        } else if (arg == QLatin1String("--key")) {
            if (!value(o.keyFile) || o.keyFile.isEmpty())
                return failed(QStringLiteral("option --key needs a secret key file (.key)"));
        } else if (arg == QLatin1String("-o") || arg == QLatin1String("--output")) {
            if (!value(o.output) || o.output.isEmpty())
                return failed(QStringLiteral("option %1 needs a file name").arg(arg));
        } else if (arg == QLatin1String("--limit")) {
            QString text;
            bool ok = false;
            // A missing value leaves ok false, so a trailing --limit falls into the same refusal
            // as a bad number.
            const qlonglong n = value(text) ? text.toLongLong(&ok) : 0;
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}\\z"));
            // The digit pattern refuses signs, spaces and more than ten digits before the range
            // test. "0" fails n < 1, "9999999999" fails the upper bound, and "0005" is accepted as
            // 5.
            if (!ok || !digits.match(text).hasMatch() || n < 1 || n > 2147483647)
                return failed(QStringLiteral("option --limit needs a number of boards from 1 to 2147483647"));
            o.limit = n;
        } else if (arg == QLatin1String("--not-before") || arg == QLatin1String("--not-after")) {
            QString text;
            const bool after = arg == QLatin1String("--not-after");
            // --not-after reads a bare day as its last second and --not-before as its first,
            // through parsePackageDate's endOfDay argument.
            const std::optional<QDateTime> time = value(text) ? parsePackageDate(text, after) : std::nullopt;
            if (!time)
                return failed(QStringLiteral("option %1 needs a date (YYYY-MM-DD, UTC) or a time with its zone "
                                           "(2027-01-31T18:00:00Z)")
                                .arg(arg));
            (after ? o.notAfter : o.notBefore) = time;
        } else if (arg == QLatin1String("--comment")) {
            QString text;
            if (!value(text))
                return failed(QStringLiteral("option --comment needs a text"));
            // The 200 limit counts QString units (UTF-16 code units), not visible characters; an
            // empty comment is accepted and still counts as given.
            if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) || text.size() > 200)
                return failed(QStringLiteral("option --comment: one line of at most 200 characters"));
            o.comment = text;
        } else if (arg == QLatin1String("--operator")) {
            // A name of spaces only is refused, but the name is stored as typed, surrounding
            // spaces included.
            if (!value(o.operatorName) || o.operatorName.trimmed().isEmpty())
                return failed(QStringLiteral("option --operator needs a name"));
            if (o.operatorName.contains(QLatin1Char('\n')) || o.operatorName.contains(QLatin1Char('\r')))
                return failed(QStringLiteral("option --operator: a name is one line"));
        } else if ((arg == QLatin1String("--csv") || arg == QLatin1String("--jsonl")) && flag()) {
            // Stores "csv" or "jsonl" without the dashes; the later switch wins. readSubcommand
            // decides whether the chosen subcommand allows it.
            o.exportFormat = arg.mid(2);
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            return failed(QStringLiteral("unknown option %1").arg(args.at(i)));
        } else {
            // Words are kept in their original order whatever options stand between them, so
            // "qv310 -q verify-boot a.bin" and "qv310 verify-boot -q a.bin" give the same list.
            positional << args.at(i);
        }
    }

    return Reading::Ok;
}

// The subcommand and its own arguments, taken from the front of positional.
Reading readSubcommand(QStringList& positional, Options& o, QString& error) {
    const auto failed = [&error](const QString& message) {
        error = message;
        return Reading::Refused;
    };
    // Reached only when no help was asked and --version was not given, so an empty word list is
    // always a usage error here.
    if (positional.isEmpty())
        return failed(QStringLiteral("no subcommand given"));
    // Each word is taken off the front as it is used; whatever remains afterwards is refused by
    // parseCommandLine as unexpected.
    const QString name = positional.takeFirst();
    if (name == QLatin1String("records")) {
        // A missing second word becomes an empty name, which matches none of the three and gets
        // the list of valid forms.
        const QString what = positional.isEmpty() ? QString() : positional.takeFirst();
        if (what == QLatin1String("export")) {
            o.command = Command::RecordsExport;
        } else if (what == QLatin1String("sync")) {
            o.command = Command::RecordsSync;
        } else if (what == QLatin1String("yield")) {
            o.command = Command::RecordsYield;
        } else {
            return failed(QStringLiteral("records: the subcommands are \"records export\", \"records sync\" and "
                                       "\"records yield\""));
        }
        // A positional path replaces one given with --record, so "records yield --record a.db
        // b.db" reads b.db, and "records yield --record a.db" reads a.db.
        if (!positional.isEmpty())
            o.recordPath = positional.takeFirst();
        if (o.recordPath.isEmpty())
            return failed(o.command == Command::RecordsSync ? QStringLiteral("records sync needs a server URL")
                                                          : QStringLiteral("records %1 needs a database file or URL")
                                                                .arg(what));
        // export demands a format, while sync and yield refuse any format, so --csv or --jsonl
        // given without export is always reported.
        if (o.command == Command::RecordsExport && o.exportFormat.isEmpty())
            return failed(QStringLiteral("records export needs --csv or --jsonl"));
        if (o.command != Command::RecordsExport && !o.exportFormat.isEmpty())
            return failed(QStringLiteral("--%1 belongs to records export").arg(o.exportFormat));
    } else if (name == QLatin1String("audit")) {
        const QString what = positional.isEmpty() ? QString() : positional.takeFirst();
        if (what == QLatin1String("verify"))
            o.command = Command::AuditVerify;
        else if (what == QLatin1String("export"))
            o.command = Command::AuditExport;
        else
            return failed(QStringLiteral("audit: the subcommands are \"audit verify\" and \"audit export\""));
        if (!positional.isEmpty())
            o.recordPath = positional.takeFirst();
        if (o.recordPath.isEmpty())
            return failed(QStringLiteral("audit %1 needs a database file or URL").arg(what));
        // Unlike records export, audit export accepts only jsonl, so --csv is refused with the
        // same message as no format at all.
        if (o.command == Command::AuditExport && o.exportFormat != QLatin1String("jsonl"))
            return failed(QStringLiteral("audit export needs --jsonl"));
        if (o.command == Command::AuditVerify && !o.exportFormat.isEmpty())
            return failed(QStringLiteral("--%1 belongs to records export and audit export").arg(o.exportFormat));
    } else if (name == QLatin1String("limits")) {
        // limits and serials take their database in the same way as records, from the next word or
        // else from --record.
        o.command = Command::Limits;
        if (!positional.isEmpty())
            o.recordPath = positional.takeFirst();
        if (o.recordPath.isEmpty())
            return failed(QStringLiteral("limits needs a database file or URL"));
    } else if (name == QLatin1String("serials")) {
        o.command = Command::Serials;
        if (!positional.isEmpty())
            o.recordPath = positional.takeFirst();
        if (o.recordPath.isEmpty())
            return failed(QStringLiteral("serials needs a database file"));
    } else {
        // Every remaining name goes through commandOfName; a None result is the only case treated
        // as an unknown word here.
        o.command = commandOfName(name);
        if (o.command == Command::None)
            return failed(QStringLiteral("unknown subcommand \"%1\"").arg(name));
        // The "help" subcommand ends the reading successfully, just as -h does, and skips every
        // later check.
        if (o.command == Command::Help)
            return Reading::Help;
        // The file word is taken right after the subcommand name. An empty argument such as "" is
        // refused in the same way as a missing one.
        if (takesFile(o.command)) {
            if (positional.isEmpty())
                return failed(QStringLiteral("%1 needs a file").arg(name));
            o.file = positional.takeFirst();
            if (o.file.isEmpty())
                return failed(QStringLiteral("%1 needs a file").arg(name));
        }
        // Plain subcommands accept neither --csv nor --jsonl.
        if (!o.exportFormat.isEmpty())
            return failed(QStringLiteral("--%1 belongs to records export").arg(o.exportFormat));
    }
    return Reading::Ok;
}

}  // namespace

// Never throws and never exits: every outcome is returned in the result, with ok false and a
// single message for the first problem found. On success the Options hold the subcommand and every
// value read.
ParsedCommandLine parseCommandLine(const QStringList& args) {
    ParsedCommandLine result;
    Options& o = result.options;
    QStringList positional;
    bool versionAsked = false;

    // Records the message and returns a copy of the result as it stands at that moment, so each
    // later check can end the function in one statement.
    const auto fail = [&result](const QString& message) {
        result.ok = false;
        result.error = message;
        return result;
    };

    QString error;
    Reading reading = readOptions(args, o, positional, versionAsked, error);
    if (reading == Reading::Refused)
        return fail(error);
    // -h or --help: ok is true, and readOptions has already set the Help command.
    if (reading == Reading::Help) {
        result.ok = true;
        return result;
    }
    // --version stands alone. Any word, including a subcommand, is refused, whereas other options
    // pass through unchecked beyond readOptions.
    if (versionAsked) {
        if (!positional.isEmpty())
            return fail(QStringLiteral("--version takes no subcommand"));
        o.command = Command::Version;
        result.ok = true;
        return result;
    }
    // Subcommand errors are reported only after every option is valid, so a bad option is named
    // before a missing subcommand.
    reading = readSubcommand(positional, o, error);
    if (reading == Reading::Refused)
        return fail(error);
    if (reading == Reading::Help) {
        result.ok = true;
        return result;
    }
    // For example, "verify-boot a.bin b.bin" is refused naming "b.bin".
    if (!positional.isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(positional.first()));
    const bool packs = o.command == Command::Pack;
    // The pack checks run in this order, so "pack job.json" reports the missing key first, then
    // the missing -o, and only then a name without .qvpkg.
    if (packs && o.keyFile.isEmpty())
        return fail(QStringLiteral("pack needs --key NAME.key"));
    if ((packs || o.command == Command::Keygen) && o.output.isEmpty())
        return fail(o.command == Command::Keygen ? QStringLiteral("keygen needs -o NAME")
                                                 : QStringLiteral("pack needs -o JOB.qvpkg"));
    // Options whose value stays unset or empty when absent are tested by truth. Any one of them
    // outside pack refuses the whole command line.
    if (!packs && (!o.keyFile.isEmpty() || o.limit || o.notBefore || o.notAfter || o.comment))
        return fail(QStringLiteral("--key, --limit, --not-before, --not-after and --comment belong to pack"));
    if (!packs && o.command != Command::Keygen && !o.output.isEmpty())
        return fail(QStringLiteral("-o belongs to pack and keygen"));
    // Trust files are accepted for run, station and serve, the commands that take packages.
    if (!o.trustFiles.isEmpty() && o.command != Command::Run && o.command != Command::Station &&
        o.command != Command::Serve)
        return fail(QStringLiteral("--trust belongs to run, station and serve"));
    // The suffix test ignores case, so "JOB.QVPKG" passes.
    if (packs && !o.output.endsWith(QLatin1String(".qvpkg"), Qt::CaseInsensitive))
        return fail(QStringLiteral("pack: the package's name ends with .qvpkg"));
    if (o.addr && o.command != Command::ProgramMcu)
        return fail(QStringLiteral("option --addr belongs to program-mcu (a job step has its own \"addr\")"));
    // Also accepted for run and station, because a job's update-boot step still needs the switch
    // on the command line.
    if (o.allowBootUpdate && o.command != Command::UpdateBoot && o.command != Command::Run &&
        o.command != Command::Station)
        return fail(QStringLiteral("option --allow-boot-update belongs to update-boot"));
    // Any of the three service options outside serve is refused with one shared message.
    if ((!o.listen.isEmpty() || !o.jobsFolder.isEmpty() || !o.tokenFile.isEmpty()) && o.command != Command::Serve)
        return fail(QStringLiteral("options --listen, --jobs and --token-file belong to serve"));
    result.ok = true;
    return result;
}

// The lines of the help text that differ between Windows and the rest.
#ifdef _WIN32
#define QV_FLASH_INI_HELP                                                                       \
    "  --flash-ini FILE          flash catalogue; default: the first of .\\Flash.ini,\n"         \
    "                            %LOCALAPPDATA%\\qv310-isp\\Flash.ini, the one beside qv310.exe\n"
// On Windows, the exit 130 line names Ctrl-C, Ctrl-Break and closing the console.
#define QV_INTERRUPT_HELP                                                                 \
    "  130  interrupted (Ctrl-C, Ctrl-Break, the console closed): each board's row says\n" \
    "       \"interrupted\"\n"
#else
// The flash catalogue search order printed on non-Windows systems, with XDG and install-prefix
// paths instead of the Windows locations.
#define QV_FLASH_INI_HELP                                                              \
    "  --flash-ini FILE          flash catalogue; default: the first of ./Flash.ini,\n"  \
    "                            $XDG_DATA_HOME/qv310-isp/Flash.ini (~/.local/share/...),\n" \
    "                            the one installed with qv310 (<prefix>/share/qv310-isp)\n"
#define QV_INTERRUPT_HELP \
    "  130  interrupted (Ctrl-C, SIGTERM, SIGHUP: a closed terminal): each board's row says\n" \
    "       \"interrupted\"\n"
#endif

// The whole help text as one compile-time string. The platform macros are spliced in between its
// literals by adjacent-literal concatenation, so they must expand to plain string literals only.
// The subcommands and options described here mirror the checks in readOptions, readSubcommand and
// parseCommandLine, and the text does not follow changes to them by itself.
QString usageText() {
    return QStringLiteral(
        "Usage: qv310 SUBCOMMAND [FILE] [OPTIONS]\n"
        "Programs QV310 target boards through the QV310 USB programmer box, without the window.\n"
        "Runs the same operations as the window: the same requests, log lines and checks.\n"
        "\n"
        "Subcommands:\n"
        "  list                      every attached programmer (real ones first, then virtual)\n"
        "  info                      connect, initialise the target and show the programmer,\n"
        "                            board and target\n"
        "  program-boot FILE         write boot code from address 0, check it, start the target\n"
        "  program-mcu FILE          write MCU code from --addr (default 0xA000), check, start\n"
        "  verify-boot FILE          compare the board's boot code with FILE (CRC check)\n"
        "  verify-mcu FILE           compare the board's MCU code with FILE (CRC check)\n"
        "  write-ui FILE.bin|FILE.diff\n"
        "                            write a whole UI image, or the blocks of a difference file\n"
        "  check-ui FILE.bin         compare the board's UI area with the UI image\n"
        "  update-firmware FILE.app  replace the programmer's application (boot loader running)\n"
        "  update-boot FILE.boot     replace the programmer's boot loader; needs\n"
        "                            --allow-boot-update\n"
        "  run JOB.json              the steps of a job file, every image pinned by SHA-256\n"
        "  station JOB.json          a bench with a barcode scanner: each line read from standard\n"
        "                            input is the tag of the next board (or gang); the job runs,\n"
        "                            one PASS or FAIL line per board, then the next line; an\n"
        "                            empty line runs without a tag; end of input or \"q\" ends\n"
        "  records export DB|URL --csv|--jsonl\n"
        "                            print the production records of a database or server\n"
        "  records sync URL          upload the rows kept locally while the server was away\n"
        "  records yield DB|URL      per job: boards, passed first time, first-pass yield and the\n"
        "                            ten most frequent failure reasons (as the station shows it)\n"
        "  serials DB|URL            every serial pool of a database: range, next, used, spoiled,\n"
        "                            taken by a board not finished\n"
        "  serve                     the line's automation service: an HTTP API, an event stream\n"
        "                            and a web page; runs jobs of --jobs on the programmers of -d\n"
        "                            (default all, as they come and go) until SIGINT or SIGTERM\n"
        "  keygen -o NAME            a signing key pair: NAME.key (secret, readable by you only,\n"
        "                            never printed) and NAME.pub, in minisign's formats\n"
        "  pack JOB.json --key NAME.key -o JOB.qvpkg [--limit N] [--not-before DATE]\n"
        "       [--not-after DATE] [--comment TEXT]\n"
        "                            a signed package: the job, every image it names (each\n"
        "                            checked as run checks it) and a signed manifest; run and\n"
        "                            station take JOB.qvpkg wherever they take a job file,\n"
        "                            serve lists and runs the packages of its jobs folder\n"
        "  limits DB|URL             every signed package counted in a database: id, signer,\n"
        "                            comment, limit, boards spent, counts reserved\n"
        "  audit verify DB|URL       check the audit trail's hash chain; exit 4 naming the first\n"
        "                            row changed, removed or inserted\n"
        "  audit export DB|URL --jsonl\n"
        "                            print the audit trail, oldest first\n"
        "  help                      this text\n"
        "\n"
        "Options:\n"
        "  -d, --device PATH|board:0xID|all\n"
        "                            the programmer to use: a path from \"qv310 list\", or the one\n"
        "                            whose board id is ID (as \"qv310 list\" shows it); may be\n"
        "                            given several times, or \"all\", to program boards at once.\n"
        "                            Default: the only programmer attached\n"
        "  --speed high|medium|low   SWD speed (default high)\n"
        "  --power-off, --no-power-off\n"
        "                            power the target off when it is started, or not (wins\n"
        "                            over a job's \"power-off\")\n"
        "  --addr 0xHEX              McuCode address for program-mcu (default 0xA000): \"0x\"\n"
        "                            and 1 to 8 hex digits, below 0x80000, on a 4096-byte block\n"
        "  --allow-boot-update       allow update-boot\n"
        "  --skip-unchanged, --no-skip-unchanged\n"
        "                            program-boot, program-mcu, write-ui (whole image), run:\n"
        "                            ask the board for the CRC of each 4096-byte block and\n"
        "                            write only those that differ; the final CRC check over\n"
        "                            the whole range is made as after a full write (when\n"
        "                            the first whole-range check matched and nothing was\n"
        "                            written, that answer is the final check)\n"
        QV_FLASH_INI_HELP
        "  --record DB|URL           append one row per board operation to a SQLite database,\n"
        "                            or to a PostgreSQL server (postgresql://user@host/db); a\n"
        "                            server that cannot be reached: the rows wait in the local\n"
        "                            spool; needed by a job whose steps take a serial\n"
        "  --tag TEXT                a free label (a scanned barcode, a lot number) stored in\n"
        "                            every row and result of the run\n"
        "  --listen HOST:PORT        serve: the address to answer on (default 127.0.0.1:8310);\n"
        "                            any but loopback needs --token-file\n"
        "  --jobs DIR                serve: the folder of the job files (default the current one)\n"
        "  --token-file FILE         serve: every request but GET / carries\n"
        "                            \"Authorization: Bearer\" and the token in FILE\n"
        "  --trust FILE.pub          a signer whose packages run here (may be repeated); then\n"
        "                            every *.pub in $XDG_CONFIG_HOME/qv310-isp/trusted/ and\n"
        "                            /etc/qv310-isp/trusted/ (Windows: trusted\\ beside qv310.exe)\n"
        "  --operator NAME           the operator the audit rows name (default: the OS user)\n"
        "  --json                    JSON Lines events on standard output, nothing else there\n"
        "  -q, --quiet               human output: only errors and the closing line per board\n"
        "  --version                 the program's version\n"
        "  -h, --help                this text\n"
        "\n"
        "Human output goes to standard error: the operation's log lines, a progress bar when\n"
        "standard error is a terminal, and one closing line per board.\n"
        "\n"
        "Job file (run): {\"steps\": [{\"program-mcu\": \"app.bin\", \"addr\": \"0xA000\",\n"
        "  \"sha256\": \"...\"}, ...], \"power-off\": true}. Paths are relative to the job file;\n"
        "  every step needs \"sha256\"; every digest is checked before the first step starts.\n"
        "  \"speed\", \"power-off\", \"flash-ini\", \"allow-boot-update\" and \"skip-unchanged\"\n"
        "  may stand beside \"steps\"; the command line's options win over them. A job cannot\n"
        "  allow update-boot by itself: --allow-boot-update is needed on the command line.\n"
        "  Steps after update-firmware or update-boot wait up to 15 s for the programmer\n"
        "  (the same board id) to come back.\n"
        "\n"
        "Policy: /etc/qv310-isp/policy.json (Windows: beside qv310.exe; QV310_POLICY_FILE names\n"
        "  another) with {\"require_signed\": true} refuses every job that is not a signed\n"
        "  package, and program-boot, program-mcu, write-ui, update-firmware and update-boot\n"
        "  (exit 4, nothing sent).\n"
        "\n"
        "Exit codes:\n"
        "  0  success\n"
        "  1  the operation failed on the board (write, verify or CRC check failed)\n"
        "  2  usage error\n"
        "  3  no programmer, or the one named is not there\n"
        "  4  a file is missing, unreadable, malformed or refused (digest, running address,\n"
        "     size, \"Illegal document\"), or the record database is busy or read-only; a\n"
        "     package refused (signature, signer, a member, the date window) or the policy\n"
        "  5  the programmer vanished or stopped answering, or did not come back after a\n"
        "     firmware update\n"
        "  6  the package allows no more boards (its limit is reached, or the time is outside\n"
        "     its dates); nothing was sent\n"
        QV_INTERRUPT_HELP
        "With several programmers: 0 only when every board succeeded, else the highest code.\n");
}

}  // namespace qv::cli
