/*
 * Turns the station's command-line arguments into StationOptions, or into a one-line error at the
 * first argument it cannot accept, and holds the text --help prints. parseStationArgs reads the
 * list once, left to right: each option either sets a flag or takes a value, and the first
 * argument that is not an option becomes the job file. After the loop, "all" among the devices
 * empties the list, which means every programmer attached.
 */
#include "StationOptions.h"

namespace qv::station {

ParsedStationArgs parseStationArgs(const QStringList& args) {
    ParsedStationArgs parsed;
    StationOptions& o = parsed.options;
    // Marks the result failed and returns a copy of it; each caller returns that at once, so the
    // first error wins and later arguments are never read.
    const auto fail = [&parsed](const QString& error) {
        parsed.ok = false;
        parsed.error = error;
        return parsed;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        // "--option=value" and "--option value" alike.
        QString name = arg;
        QString value;
        bool inlineValue = false;
        // Only a "--" name is split, at its first '='. "-d=/x" stays whole as a name, matches
        // nothing and ends as an unknown option.
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            name = arg.left(arg.indexOf(QLatin1Char('=')));
            value = arg.mid(arg.indexOf(QLatin1Char('=')) + 1);
            inlineValue = true;
        }
        // Uses the inline value as it is, or takes the next argument and advances i so the loop
        // skips it. It is false when no argument is left or the value is empty, so "--record="
        // fails. A following option is taken as the value: "--record -d" records to "-d".
        const auto takeValue = [&](QString& into) {
            if (!inlineValue) {
                if (i + 1 >= args.size())
                    return false;
                value = args.at(++i);
            }
            into = value;
            return !into.isEmpty();
        };
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            o.help = true;
        } else if (name == QLatin1String("--version")) {
            o.version = true;
        } else if (name == QLatin1String("--from-menu") && !inlineValue) {
            o.fromMenu = true;
        } else if (name == QLatin1String("--record")) {
            if (!takeValue(o.recordPath))
                return fail(QStringLiteral("--record needs a database file or a postgresql:// URL"));
        } else if (name == QLatin1String("--trust")) {
            QString file;
            if (!takeValue(file))
                return fail(QStringLiteral("--trust needs a public key file (.pub)"));
            // Trust files accumulate in the order given; duplicates are kept.
            o.trustFiles << file;
        } else if (name == QLatin1String("-d") || name == QLatin1String("--device")) {
            QString device;
            if (!takeValue(device))
                return fail(QStringLiteral("%1 needs a device path or \"all\"").arg(name));
            // Asking every programmer for its board id would hold it open while an operator
            // presses Start; the station names programmers by path.
            if (device.startsWith(QLatin1String("board:")))
                return fail(QStringLiteral("%1 %2: the station takes device paths (qv310 list shows them), not board ids")
                                .arg(name, device));
            o.devices << device;
        } else if (arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("-")) {
            return fail(QStringLiteral("unknown option \"%1\"").arg(arg));
        } else if (o.jobFile.isEmpty()) {
            o.jobFile = arg;
        } else {
            return fail(QStringLiteral("one job file only (\"%1\" and \"%2\")").arg(o.jobFile, arg));
        }
    }
    // "all" anywhere overrides any paths given with it: "-d /dev/a -d all" uses every programmer.
    if (o.devices.contains(QStringLiteral("all")))
        o.devices.clear();
    // --help and --version do not stop parsing, so a bad argument after them still fails.
    parsed.ok = true;
    return parsed;
}

QString stationUsage() {
    return QStringLiteral(
        "Usage: qv310-station [JOB.json|JOB.qvpkg] [--record DB|URL] [-d PATH|all]... [--trust FILE.pub]...\n"
        "       [--from-menu]\n"
        "\n"
        "The production station: one job on every attached QV310 programmer, a tile per programmer\n"
        "with a large PASS or FAIL per board. The job is fixed for the life of the window.\n"
        "\n"
        "  JOB.json           the job file (as for qv310 run); without it a file dialog asks for one\n"
        "  JOB.qvpkg          a signed package (qv310 pack), checked against the trusted keys\n"
        "  --trust FILE.pub   a signer whose packages run here (may be given several times), before\n"
        "                     the keys in $XDG_CONFIG_HOME/qv310-isp/trusted and /etc/qv310-isp/trusted\n"
        "  --record DB|URL    append a record row per board operation to a SQLite database, or to a\n"
        "                     PostgreSQL server (postgresql://USER@HOST/DB); needed by a job that\n"
        "                     writes serial numbers\n"
        "  -d, --device PATH  use only this programmer (may be given several times); \"all\", the\n"
        "                     default, uses every programmer attached, as they come and go\n"
        "  --from-menu        started by the desktop menu entry: Flash.ini is not taken from the\n"
        "                     current folder (wherever the desktop started the program), only\n"
        "                     from the job's \"flash-ini\", $XDG_DATA_HOME/qv310-isp or the one\n"
        "                     installed with the program\n"
        "  --version          print the version and exit\n"
        "  -h, --help         print this help and exit\n"
        "\n"
        "In the window: \"Start all\" runs the job on every programmer that is not running, \"Start\"\n"
        "on one; a label scanned into the Tag field and Enter runs it on every one with that tag.\n");
}

}  // namespace qv::station
