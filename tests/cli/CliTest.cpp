// qv310 end to end: every subcommand against the window's operations, the exit-code table, bad
// input, job files, records, several programmers, info and skip-unchanged.

#include "CliFixture.h"

using namespace clitest;

namespace {

// ---------------------------------------------------------------------------------------------
// Every subcommand sends the frames and logs the lines of the window's operation.

struct Same {
    const char* name;
    std::vector<std::vector<std::string>> runs;  // qv310 runs in order ({} around "FILE" names)
    std::vector<std::function<void(WindowOperations&)>> presses;
    std::vector<std::string> programmerOptions = {};
    std::function<void(vprog::Options&)> referenceOptions = {};
};

TEST_F(Cli, everySubcommandSendsAndLogsWhatTheWindowsOperationDoes) {
    const Bytes boot = codeImage(5000, 1);
    const Bytes mcu = codeImage(9000, 2);
    const Bytes ui = uitest::imageWithHeader(10000, 3);
    const Bytes diff = uitest::diffFrom({{0x2000, 5000, 5000}, {0x9000, 100, 100}});
    const Bytes app = firmwareImage(6000);
    writeBytes(path("boot.bin"), boot);
    writeBytes(path("mcu.bin"), mcu);
    writeBytes(path("ui.bin"), ui);
    writeBytes(path("ui.diff"), diff);
    writeBytes(path("fw.app"), app);
    writeBytes(path("fw.boot"), app);
    const QString qpath = QString::fromStdString(base_);
    const auto file = [&](const char* name) { return qpath + QLatin1Char('/') + QLatin1String(name); };

    const std::vector<Same> cases = {
        {"program-boot then verify-boot",
         {{"program-boot", "boot.bin"}, {"verify-boot", "boot.bin"}},
         {[&](WindowOperations& w) {
              w.host.texts[qv::TextField::BootPath] = file("boot.bin");
              w.target.programBootCode();
          },
          [&](WindowOperations& w) {
              w.host.texts[qv::TextField::BootPath] = file("boot.bin");
              w.target.verifyBootCode();
          }}},
        {"program-mcu at 0xB000, low speed, power off",
         {{"program-mcu", "mcu.bin", "--addr", "0xB000", "--speed", "low", "--power-off"}},
         {[&](WindowOperations& w) {
             w.host.texts[qv::TextField::McuPath] = file("mcu.bin");
             w.host.texts[qv::TextField::McuCodeAddr] = QStringLiteral("0xB000");
             w.host.swdSpeed = 2;
             w.host.powerOff = true;
             w.target.programMcuCode();
         }}},
        {"program-mcu then verify-mcu",
         {{"program-mcu", "mcu.bin"}, {"verify-mcu", "mcu.bin"}},
         {[&](WindowOperations& w) {
              w.host.texts[qv::TextField::McuPath] = file("mcu.bin");
              w.target.programMcuCode();
          },
          [&](WindowOperations& w) {
              w.host.texts[qv::TextField::McuPath] = file("mcu.bin");
              w.target.verifyMcuCode();
          }}},
        {"write-ui of an image then check-ui",
         {{"write-ui", "ui.bin"}, {"check-ui", "ui.bin"}},
         {[&](WindowOperations& w) {
              w.host.texts[qv::TextField::UiPath] = file("ui.bin");
              w.ui.updateUi();
          },
          [&](WindowOperations& w) {
              w.host.texts[qv::TextField::UiPath] = file("ui.bin");
              w.ui.checkUi();
          }}},
        {"write-ui of a difference file", {{"write-ui", "ui.diff"}}, {[&](WindowOperations& w) {
             w.host.texts[qv::TextField::UiPath] = file("ui.diff");
             w.ui.updateUi();
         }}},
        {"update-firmware in the boot loader",
         {{"update-firmware", "fw.app"}},
         {[&](WindowOperations& w) {
             w.host.fileAnswers.push_back(file("fw.app"));
             w.firmware.updateApplication();
         }},
         {"--mode", "update-mcu"},
         [](vprog::Options& o) { o.modeLetter = '['; }},
        {"update-boot with --allow-boot-update",
         {{"update-boot", "fw.boot", "--allow-boot-update"}},
         {[&](WindowOperations& w) {
             w.host.fileAnswers.push_back(file("fw.boot"));
             w.firmware.updateBootLoader();
         }}},
        {"info", {{"info"}}, {[](WindowOperations& w) { w.target.targetControl(0, 0); }}},
    };

    int n = 0;
    for (const Same& c : cases) {
        SCOPED_TRACE(c.name);
        Programmer& p = startProgrammer("same" + std::to_string(n++), c.programmerOptions);
        QStringList cliLog;
        for (std::vector<std::string> args : c.runs) {
            for (auto& a : args) {
                if (fs::exists(path(a)))
                    a = path(a);
            }
            args.push_back("--json");
            const Run r = qv310(args);
            EXPECT_EQ(r.code, 0) << r.out << r.err;
            cliLog << logLines(checkedEvents(r.out));
            // A firmware update restarts the programmer: the next run waits for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(args[0] == "update-firmware" ? 1500 : 0));
        }
        stop(p);
        const Reference ref = reference(c.presses, c.referenceOptions);
        ASSERT_FALSE(ref.requests.empty());
        EXPECT_EQ(requests(p), ref.requests);
        EXPECT_EQ(cliLog, ref.log);
    }
    // The programmer's memories hold the images where the window puts them.
    const std::string code = readFile(path("same1.code"));
    ASSERT_EQ(code.size(), 0x80000u);
    EXPECT_EQ(Bytes(code.begin() + 0xB000, code.begin() + 0xB000 + mcu.size()), mcu);
}

// ---------------------------------------------------------------------------------------------
// The exit-code table.

struct ExitCase {
    const char* name;
    std::vector<std::string> programmerOptions;  // empty: no programmer at all
    std::vector<std::string> args;
    int code;
    const char* says;  // part of the error (stderr)
};

TEST_F(Cli, exitCodesFollowTheTable) {
    writeBytes(path("mcu.bin"), codeImage(9000, 2));
    writeBytes(path("fw.app"), firmwareImage(5000));
    const std::string mcu = path("mcu.bin");
    const std::vector<ExitCase> cases = {
        {"success", {""}, {"program-mcu", mcu}, 0, "OK"},
        {"CRC check fails on the board",
         {"--fault", "crc-status-mismatch", "--fault-at", "1"},
         {"program-mcu", mcu},
         1,
         "FAILED (exit 1)"},
        {"verify finds other contents", {""}, {"verify-mcu", mcu}, 1, "FAILED (exit 1)"},
        {"unknown subcommand", {""}, {"flash-all", mcu}, 2, "unknown subcommand \"flash-all\""},
        {"no programmer attached", {}, {"program-mcu", mcu}, 3, "no programmer attached"},
        {"the programmer named is not there",
         {""},
         {"program-mcu", mcu, "-d", "virtual:/nowhere.sock"},
         3,
         "virtual:/nowhere.sock is not attached"},
        {"missing file", {""}, {"program-mcu", path("none.bin")}, 4, "none.bin: no such file"},
        {"firmware for another MCU",
         {"--mode", "update-mcu", "--board-mcu", "0x12345678"},
         {"update-firmware", path("fw.app")},
         4,
         "The mcu type mismatch!"},
        {"no reply to a write",
         {"--fault", "no-reply", "--fault-at", "3"},
         {"program-mcu", mcu},
         5,
         "stopped answering"},
        {"unplugged mid-write",
         {"--fault", "unplug", "--fault-at", "4"},
         {"program-mcu", mcu},
         5,
         "vanished"},
    };
    int n = 0;
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Programmer> owned;
        if (!c.programmerOptions.empty()) {
            std::vector<std::string> options = c.programmerOptions;
            if (options == std::vector<std::string>{""})
                options.clear();
            startProgrammer("exit" + std::to_string(n++), options);
        }
        const Run r = qv310(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        for (auto& p : programmers_)
            stop(*p);
        programmers_.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Bad input: one message naming the file or option, the exit code, and nothing sent.

TEST_F(Cli, badInputIsRefusedBeforeAnythingIsSent) {
    const Bytes mcu = codeImage(9000, 2);
    writeBytes(path("mcu.bin"), mcu);
    writeBytes(path("empty.bin"), {});
    fs::create_directories(path("folder.bin"));
    Bytes badBoot = codeImage(5000, 1);
    uitest::putLe32(badBoot, 4, 0x08002000);
    writeBytes(path("badboot.bin"), badBoot);
    Bytes diff = uitest::diffFrom({{0x2000, 100, 100}});
    diff[40] ^= 1;  // a data byte: the block CRC no longer matches
    writeBytes(path("bad.diff"), diff);
    std::ofstream(path("notjson.json")) << "{\"steps\": [";
    std::ofstream(path("nostep.json"))
        << R"({"steps": [{"erase-all": "mcu.bin", "sha256": ")" << sha256Of(mcu) << "\"}]}";
    std::ofstream(path("nodigest.json")) << R"({"steps": [{"program-mcu": "mcu.bin"}]})";
    // Which address would be meant? The parser would take one, a reader the other.
    std::ofstream(path("twice.json")) << R"({"steps": [{"program-mcu": "mcu.bin", "addr": "0xA000", "addr": "0x10000", )"
                                      << R"("sha256": ")" << sha256Of(mcu) << "\"}]}";
    std::ofstream(path("wrongdigest.json"))
        << R"({"steps": [{"verify-mcu": "mcu.bin", "sha256": ")" << sha256Of(mcu) << R"("},)"
        << R"({"program-mcu": "mcu.bin", "sha256": ")" << std::string(64, 'a') << "\"}]}";

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
        bool pastCommandLine = true;
    };
    const std::vector<Case> cases = {
        {{"erase"}, 2, "unknown subcommand \"erase\"", false},
        {{"program-mcu", path("mcu.bin"), "--turbo"}, 2, "unknown option --turbo", false},
        {{"program-mcu"}, 2, "program-mcu needs a file", false},
        {{"program-mcu", path("mcu.bin"), "--addr", "0xA0G0"}, 2, "--addr: \"0xA0G0\" is not \"0x\"", false},
        {{"program-mcu", path("mcu.bin"), "--speed", "fast"}, 2, "--speed", false},
        {{"update-boot", path("mcu.bin")}, 2, "--allow-boot-update"},
        {{"program-mcu", path("missing.bin")}, 4, "missing.bin: no such file"},
        {{"program-mcu", path("folder.bin")}, 4, "folder.bin: is a folder"},
        {{"program-mcu", path("empty.bin")}, 4, "empty.bin: is empty"},
        {{"program-boot", path("badboot.bin")},
         4,
         "badboot.bin: There is a problem with the running address"},
        {{"program-mcu", path("mcu.bin"), "--addr", "0x7F000"}, 4, "mcu.bin: Mcu code does not fit"},
        {{"write-ui", path("bad.diff")}, 4, "bad.diff: Illegal document"},
        {{"run", path("notjson.json")}, 4, "notjson.json: not JSON"},
        {{"run", path("nostep.json")}, 4, "nostep.json: step 1: \"erase-all\" is not a step"},
        {{"run", path("nodigest.json")}, 4, "nodigest.json: step 1: \"sha256\" is missing"},
        {{"run", path("twice.json")}, 4, "twice.json: \"addr\" is given twice in one object"},
        {{"run", path("wrongdigest.json")}, 4, "mcu.bin: SHA-256 is " + sha256Of(mcu)},
        {{"program-mcu", path("mcu.bin"), "--record", base_}, 4, "is a folder, not a database"},
    };
    Programmer& p = startProgrammer("bad");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        const Run r = qv310(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        // With --json the same refusal is one error event on standard output, after the hello; a
        // run that got past the command line ends with its end event.
        std::vector<std::string> json = c.args;
        json.push_back("--json");
        const Run j = qv310(json);
        EXPECT_EQ(j.code, c.code);
        const auto events = jsonLines(j.out);
        for (const QJsonObject& e : events)
            checkSchema(e);
        ASSERT_GE(events.size(), 2u) << j.out;
        EXPECT_EQ(events[0].value(QStringLiteral("event")).toString(), QStringLiteral("hello"));
        const auto errors = eventsOf(events, "error");
        ASSERT_EQ(errors.size(), 1u) << j.out;
        EXPECT_EQ(errors[0].value(QStringLiteral("exit_code")).toInt(), c.code);
        const auto ends = eventsOf(events, "end");
        EXPECT_EQ(ends.size(), c.pastCommandLine ? 1u : 0u) << j.out;
        if (c.pastCommandLine) {
            EXPECT_EQ(events.back().value(QStringLiteral("event")).toString(), QStringLiteral("end"));
            EXPECT_EQ(events.back().value(QStringLiteral("exit_code")).toInt(), c.code);
        }
    }
    stop(p);
    EXPECT_TRUE(requests(p).empty()) << requests(p).size() << " requests were sent";
}

// ---------------------------------------------------------------------------------------------
// Job files.

TEST_F(Cli, aJobRunsItsStepsInOrderWithPathsRelativeToTheJobFile) {
    fs::create_directories(path("job/images"));
    const Bytes boot = codeImage(3000, 5);
    const Bytes mcu = codeImage(7000, 6);
    writeBytes(path("job/images/boot.bin"), boot);
    writeBytes(path("job/images/app.bin"), mcu);
    std::ofstream(path("job/board.json"))
        << R"({"steps": [)"
        << R"({"program-boot": "images/boot.bin", "sha256": ")" << sha256Of(boot) << R"("},)"
        << R"({"program-mcu": "images/app.bin", "addr": "0xC000", "sha256": ")" << sha256Of(mcu) << R"("},)"
        << R"({"verify-boot": "images/boot.bin", "sha256": ")" << sha256Of(boot) << R"("}],)"
        << R"("power-off": true, "speed": "medium"})";
    Programmer& p = startProgrammer("job");
    const Run r = qv310({"run", path("job/board.json"), "--json"});
    EXPECT_EQ(r.code, 0) << r.out;
    QStringList results;
    for (const QJsonObject& e : checkedEvents(r.out)) {
        if (e.value(QStringLiteral("event")).toString() == QLatin1String("result")) {
            results << e.value(QStringLiteral("operation")).toString();
            EXPECT_TRUE(e.value(QStringLiteral("ok")).toBool());
        }
    }
    EXPECT_EQ(results, (QStringList{"program-boot", "program-mcu", "verify-boot"}));
    stop(p);
    const std::string code = readFile(path("job.code"));
    ASSERT_EQ(code.size(), 0x80000u);
    EXPECT_EQ(Bytes(code.begin(), code.begin() + boot.size()), boot);
    EXPECT_EQ(Bytes(code.begin() + 0xC000, code.begin() + 0xC000 + mcu.size()), mcu);
    // The job's speed and power-off reach the target control frames: the last 'A' (target run)
    // carries speed 1 and the power-off flag.
    const auto sent = requests(p);
    const Bytes* lastRun = nullptr;
    for (const Bytes& frame : sent) {
        if (frame.size() > 2 && frame[2] == 'A')
            lastRun = &frame;
    }
    ASSERT_NE(lastRun, nullptr);
    vprog::Options options;
    options.name = "jobref";
    options.directory = referenceDirectory();
    vprog::VirtualProgrammer ref(options);
    WindowOperations w(ref.devicePath());
    w.host.swdSpeed = 1;
    w.host.powerOff = true;
    w.press([](WindowOperations& ops) { ops.target.targetControl(1, 0); });
    ref.withModel([&](vprog::DeviceModel& m) {
        ASSERT_FALSE(m.requestLog().empty());
        EXPECT_EQ(*lastRun, m.requestLog().back());
    });
}

// The digests pin the bytes that are written: a file replaced while the job runs changes nothing.
TEST_F(Cli, aJobWritesTheBytesItCheckedEvenWhenTheFileChangesMeanwhile) {
    const Bytes boot = codeImage(16384, 11);
    const Bytes app = codeImage(8192, 12);
    writeBytes(path("boot.bin"), boot);
    writeBytes(path("app.bin"), app);
    std::ofstream(path("job.json")) << R"({"steps": [)"
                                    << R"({"program-boot": "boot.bin", "sha256": ")" << sha256Of(boot)
                                    << R"("},)"
                                    << R"({"program-mcu": "app.bin", "sha256": ")" << sha256Of(app)
                                    << R"("}]})";
    // About 100 ms per 4096 bytes: the boot code takes long enough to swap the file under it.
    Programmer& p = startProgrammer("pinned", {"--flash-program-us", "100000"});
    Child run;
    ASSERT_TRUE(run.start(QV_CLI_PROGRAM, {"run", path("job.json"), "--json"}, env_, path("pinned.out"),
                          path("pinned.err"), base_));
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
        started = run.out().find("\"Start to program ...\"") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << run.out();
    writeBytes(path("app.bin"), codeImage(8192, 13));
    EXPECT_EQ(run.wait(), 0) << run.out();
    stop(p);
    const std::string code = readFile(path("pinned.code"));
    ASSERT_EQ(code.size(), 0x80000u);
    EXPECT_EQ(Bytes(code.begin() + 0xA000, code.begin() + 0xA000 + app.size()), app);
}

// ---------------------------------------------------------------------------------------------
// Production records.

TEST_F(Cli, recordsHoldOneRowPerOperationAndTheFailureOfAPulledCable) {
    const Bytes mcu = codeImage(20000, 8);
    writeBytes(path("mcu.bin"), mcu);
    const std::string db = path("records.db");

    Programmer& good = startProgrammer("rec", {"--board-id", "0x1234"});
    EXPECT_EQ(qv310({"program-mcu", path("mcu.bin"), "--record", db}).code, 0);
    EXPECT_EQ(qv310({"verify-mcu", path("mcu.bin"), "--record", db}).code, 0);
    // Refused before anything is sent: no row.
    EXPECT_EQ(qv310({"program-mcu", path("missing.bin"), "--record", db}).code, 4);
    stop(good);
    programmers_.clear();

    // Unplugged at the third block write.
    Programmer& pulled = startProgrammer("pulled", {"--fault", "unplug", "--fault-at", "5"});
    const Run cut = qv310({"program-mcu", path("mcu.bin"), "--record", db, "--json"});
    EXPECT_EQ(cut.code, 5) << cut.out;
    stop(pulled);

    const Run exported = qv310({"records", "export", db, "--jsonl"});
    ASSERT_EQ(exported.code, 0) << exported.err;
    const auto rows = jsonLines(exported.out);
    ASSERT_EQ(rows.size(), 3u) << exported.out;
    const auto field = [](const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)); };
    EXPECT_EQ(field(rows[0], "operation").toString(), QStringLiteral("program-mcu"));
    EXPECT_EQ(field(rows[1], "operation").toString(), QStringLiteral("verify-mcu"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(field(rows[i], "board_id").toString(), QStringLiteral("0x00001234"));
        EXPECT_EQ(field(rows[i], "board_mcu").toString(), QStringLiteral("0x19710310"));
        EXPECT_EQ(field(rows[i], "target_type").toString(), QStringLiteral("0x19713100"));
        EXPECT_EQ(field(rows[i], "target_flash_id").toString(), QStringLiteral("0x001C4016"));
        EXPECT_EQ(field(rows[i], "sha256").toString().toStdString(), sha256Of(mcu));
        EXPECT_EQ(field(rows[i], "size").toInt(), 20000);
        EXPECT_EQ(field(rows[i], "exit_code").toInt(), 0);
        EXPECT_EQ(field(rows[i], "result").toInt(), 0);
        EXPECT_EQ(field(rows[i], "tool_version").toString(), QStringLiteral(QV_TOOL_VERSION));
    }
    // 20000 bytes are five blocks, and the boot index page goes with an application above 0xA000.
    EXPECT_EQ(field(rows[0], "blocks_written").toInt(), 6);
    EXPECT_EQ(field(rows[0], "blocks_skipped").toInt(), 0);
    EXPECT_TRUE(field(rows[1], "blocks_written").isNull());
    // Both leave the target started, as the window's buttons do.
    EXPECT_EQ(field(rows[0], "target_started"), QJsonValue(true));
    EXPECT_EQ(field(rows[1], "target_started"), QJsonValue(true));
    EXPECT_EQ(field(rows[0], "address").toString(), QStringLiteral("0x0000A000"));
    EXPECT_TRUE(field(rows[0], "log").toString().contains(QStringLiteral("Program target is OK!!!!!!")));
    EXPECT_EQ(field(rows[2], "exit_code").toInt(), 5);
    EXPECT_EQ(field(rows[2], "error").toString(), QStringLiteral("the programmer vanished"));
    EXPECT_TRUE(field(rows[2], "log").toString().contains(QStringLiteral("Program target is fail.....")));

    const Run csv = qv310({"records", "export", db, "--csv"});
    ASSERT_EQ(csv.code, 0);
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
              "id,utc,host,device,board_id,board_mcu,app_version,boot_version,tool_version,target_type,"
              "target_flash_id,tag,serial,operation,file,size,crc32,sha256,source_sha256,job_sha256,address,"
              "result,exit_code,duration_ms,blocks_written,blocks_skipped,target_started,uuid,run_uuid,round_uuid,"
              "package_id,signer_key_id,error,log");
}

// A board that fails only because its row could not be stored says so in its closing line (it
// used to say "program-mcu: " and nothing after it).
TEST_F(Cli, aFailureOfTheRecordStoreAloneSaysSoInTheSummary) {
    writeBytes(path("mcu.bin"), codeImage(9000, 3));
    const std::string db = path("refusing.db");
    Programmer& p = startProgrammer("refusing");
    ASSERT_EQ(qv310({"program-mcu", path("mcu.bin"), "--record", db}).code, 0);
    // The database opens as ever, and refuses every row.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle,
                           "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'the disk says no');"
                           " END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
    const Run human = qv310({"program-mcu", path("mcu.bin"), "--record", db});
    EXPECT_EQ(human.code, 4) << human.err;
    EXPECT_NE(human.err.find("FAILED (exit 4), program-mcu: record not stored: the disk says no ("), std::string::npos)
        << human.err;
    // A gang's table says it under the board.
    Programmer& q = startProgrammer("refusing2");
    const Run gang = qv310({"program-mcu", path("mcu.bin"), "-d", "all", "--record", db});
    EXPECT_EQ(gang.code, 4) << gang.err;
    EXPECT_NE(gang.err.find("\n    program-mcu: record not stored: the disk says no\n"), std::string::npos) << gang.err;
    stop(p);
    stop(q);
}

// One tag on a gang: each board is a board of the yield, as the station counts it. A gang of two
// with one scanned lot label, one failing, is 50 % of 2 boards (it was 100 % of 1).
TEST_F(Cli, aRunWithARecordStoreWritesItsStartAndEndToTheAuditTrail) {
    const Bytes mcu = codeImage(9000, 5);
    writeBytes(path("mcu.bin"), mcu);
    std::ofstream(path("job.json")) << R"({"steps": [{"program-mcu": "mcu.bin", "sha256": ")" << sha256Of(mcu)
                                    << "\"}]}";
    const std::string db = path("audit.db");
    Programmer& p = startProgrammer("audited", {"--board-id", "0xC"});
    const Run run = qv310({"run", path("job.json"), "--tag", "LOT-7", "--operator", "Ann Line", "--record", db});
    EXPECT_EQ(run.code, 0) << run.err;
    stop(p);

    const Run exported = qv310({"audit", "export", db, "--jsonl"});
    ASSERT_EQ(exported.code, 0) << exported.err;
    const std::vector<QJsonObject> rows = jsonLines(exported.out);
    ASSERT_EQ(rows.size(), 2u) << exported.out;
    EXPECT_EQ(rows[0].value(QStringLiteral("kind")).toString(), QStringLiteral("run-started"));
    EXPECT_TRUE(rows[0].value(QStringLiteral("text")).toString().contains(QStringLiteral("tag LOT-7")));
    EXPECT_EQ(rows[1].value(QStringLiteral("kind")).toString(), QStringLiteral("run-ended"));
    EXPECT_TRUE(rows[1].value(QStringLiteral("text")).toString().startsWith(QStringLiteral("exit 0:")));
    for (const QJsonObject& row : rows)
        EXPECT_EQ(row.value(QStringLiteral("user")).toString(), QStringLiteral("Ann Line"));
    EXPECT_EQ(rows[1].value(QStringLiteral("previous_sha256")), rows[0].value(QStringLiteral("sha256")));
    EXPECT_EQ(qv310({"audit", "verify", db}).code, 0);

    // A plain job is no package: nothing counted; its rows name none.
    const Run limits = qv310({"limits", db, "--json"});
    EXPECT_EQ(limits.code, 0) << limits.err;
    EXPECT_TRUE(eventsOf(checkedEvents(limits.out), "package").empty());
    const Run records = qv310({"records", "export", db, "--jsonl"});
    const std::vector<QJsonObject> recordRows = jsonLines(records.out);
    ASSERT_EQ(recordRows.size(), 1u);
    EXPECT_TRUE(recordRows[0].value(QStringLiteral("package_id")).isNull());

    // Misuse: no store, no format, a store that is not there.
    EXPECT_EQ(qv310({"audit", "verify"}).code, 2);
    EXPECT_EQ(qv310({"audit", "export", db}).code, 2);
    EXPECT_EQ(qv310({"audit", "verify", path("none.db")}).code, 4);
    EXPECT_EQ(qv310({"run", path("job.json"), "--operator", ""}).code, 2);
}

TEST_F(Cli, aGangUnderOneTagCountsEveryBoardInTheYield) {
    const Bytes mcu = codeImage(9000, 4);
    writeBytes(path("mcu.bin"), mcu);
    std::ofstream(path("job.json")) << R"({"steps": [{"program-mcu": "mcu.bin", "sha256": ")" << sha256Of(mcu)
                                    << "\"}]}";
    const std::string db = path("yield.db");
    Programmer& a = startProgrammer("yielda", {"--board-id", "0xA"});
    Programmer& b = startProgrammer("yieldb", {"--board-id", "0xB", "--fault", "crc-status-mismatch", "--fault-at", "1"});
    const Run gang = qv310({"run", path("job.json"), "-d", "all", "--tag", "LOT-2026-49", "--record", db});
    EXPECT_EQ(gang.code, 1) << gang.err;
    stop(a);
    stop(b);

    const Run json = qv310({"records", "yield", db, "--json"});
    ASSERT_EQ(json.code, 0) << json.out;
    const auto yields = eventsOf(checkedEvents(json.out), "yield");
    ASSERT_EQ(yields.size(), 1u) << json.out;
    const QJsonObject y = yields[0];
    const QByteArray jobText = QByteArray::fromStdString(readFile(path("job.json")));
    EXPECT_EQ(y.value(QStringLiteral("job")).toString(),
              QString::fromLatin1(QCryptographicHash::hash(jobText, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(y.value(QStringLiteral("boards")).toInt(), 2);
    EXPECT_EQ(y.value(QStringLiteral("first_pass")).toInt(), 1);
    EXPECT_EQ(y.value(QStringLiteral("yield_percent")).toDouble(), 50.0);
    const QJsonArray reasons = y.value(QStringLiteral("reasons")).toArray();
    ASSERT_EQ(reasons.size(), 1);
    EXPECT_EQ(reasons[0].toObject().value(QStringLiteral("boards")).toInt(), 1);
    EXPECT_TRUE(reasons[0].toObject().value(QStringLiteral("reason")).toString().startsWith(
        QStringLiteral("program-mcu: the operation failed on the board")))
        << json.out;

    const Run human = qv310({"records", "yield", db});
    ASSERT_EQ(human.code, 0) << human.err;
    EXPECT_NE(human.out.find(y.value(QStringLiteral("job")).toString().toStdString()), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("       2           1    50.0%"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("1 failed first: program-mcu: the operation failed on the board"), std::string::npos)
        << human.out;

    // Not a record database: exit 4, as for records export.
    writeBytes(path("other.db"), Bytes(4096, 0x41));
    EXPECT_EQ(qv310({"records", "yield", path("other.db")}).code, 4);
    EXPECT_EQ(qv310({"records", "yield"}).code, 2);
}

#ifdef _WIN32
// A Windows station whose server cannot be had (none listening, or a build without libpq) is
// refused for a job that draws numbers, without showing the URL's password.
TEST_F(Cli, theWindowsRefusalOfAServerShowsNoPassword) {
    const Bytes mcu = codeImage(9000, 5);
    writeBytes(path("mcu.bin"), mcu);
    std::ofstream(path("serial.json"))
        << R"({"steps": [{"program-mcu": "mcu.bin", "addr": "0xA000", "sha256": ")" << sha256Of(mcu)
        << R"(", "serial": {"offset": "0x100", "format": "u32le", "first": 1, "last": 9}}]})";
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"run", path("serial.json"), "--record",
                                         "postgresql://station:hunter2-secret@127.0.0.1:1/line?sslpassword=key-secret"};
        if (json)
            args.push_back("--json");
        const Run r = qv310(args);
        EXPECT_EQ(r.code, 4) << r.err << r.out;
        // The server is named (as the URL with its password hidden, or as the server's identity).
        EXPECT_NE((r.err + r.out).find("127.0.0.1:1/line"), std::string::npos) << r.err << r.out;
        EXPECT_EQ((r.err + r.out).find("hunter2"), std::string::npos) << r.err << r.out;
        EXPECT_EQ((r.err + r.out).find("secret"), std::string::npos) << r.err << r.out;
    }
}
#endif

TEST_F(Cli, aBusyRecordDatabaseIsRefusedBeforeAnythingIsSent) {
    writeBytes(path("mcu.bin"), codeImage(9000, 2));
    const std::string db = path("busy.db");
    Programmer& p = startProgrammer("busy");
    ASSERT_EQ(qv310({"verify-mcu", path("mcu.bin"), "--record", db}).code, 1);
    const size_t sentBefore = requests(p).size();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Run r = qv310({"program-mcu", path("mcu.bin"), "--record", db});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("busy.db: database is locked"), std::string::npos) << r.err;
    stop(p);
    EXPECT_EQ(requests(p).size(), sentBefore);
}

// ---------------------------------------------------------------------------------------------
// Several programmers.

TEST_F(Cli, withSeveralProgrammersAndNoChoiceNothingIsSent) {
    writeBytes(path("mcu.bin"), codeImage(9000, 2));
    Programmer& a = startProgrammer("a");
    Programmer& b = startProgrammer("b");
    const Run r = qv310({"program-mcu", path("mcu.bin")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(a.devicePath), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(b.devicePath), std::string::npos) << r.err;
    stop(a);
    stop(b);
    EXPECT_TRUE(requests(a).empty());
    EXPECT_TRUE(requests(b).empty());
}

}  // namespace

namespace {

// Gang programming: every board gets its own session, result and record; one board that
// vanishes fails alone.
TEST_F(Cli, boardsProgrammedAtOnceFailAlone) {
    const Bytes mcu = codeImage(40000, 9);
    writeBytes(path("mcu.bin"), mcu);
    const std::string db = path("gang.db");
    Programmer& a = startProgrammer("ganga", {"--board-id", "0xA"});
    Programmer& b = startProgrammer("gangb", {"--board-id", "0xB", "--fault", "unplug", "--fault-at", "6"});
    Programmer& c = startProgrammer("gangc", {"--board-id", "0xC"});
    const Run r = qv310({"program-mcu", path("mcu.bin"), "-d", "all", "--record", db});
    EXPECT_EQ(r.code, 5) << r.err;
    // The closing table: one line per board.
    for (const auto& [p, result] :
         {std::pair<Programmer*, std::string>{&a, "OK"}, {&b, "FAILED (exit 5)"}, {&c, "OK"}}) {
        const size_t at = r.err.find("\n" + p->devicePath + " ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string line = r.err.substr(at + 1, r.err.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(result), std::string::npos) << line;
    }
    for (Programmer* p : {&a, &b, &c})
        stop(*p);
    for (const char* name : {"ganga", "gangc"}) {
        const std::string code = readFile(path(std::string(name) + ".code"));
        ASSERT_EQ(code.size(), 0x80000u);
        EXPECT_EQ(Bytes(code.begin() + 0xA000, code.begin() + 0xA000 + mcu.size()), mcu) << name;
    }

    const Run exported = qv310({"records", "export", db, "--jsonl"});
    std::map<std::string, int> codeOfBoard;
    for (const QJsonObject& row : jsonLines(exported.out))
        codeOfBoard[row.value(QStringLiteral("board_id")).toString().toStdString()] =
            row.value(QStringLiteral("exit_code")).toInt();
    EXPECT_EQ(codeOfBoard,
              (std::map<std::string, int>{{"0x0000000A", 0}, {"0x0000000B", 5}, {"0x0000000C", 0}}));

    // Named one by one, with JSON: every event says whose it is.
    Programmer& d = startProgrammer("gangd");
    Programmer& e = startProgrammer("gange");
    const Run json = qv310({"verify-mcu", path("mcu.bin"), "-d", d.devicePath, "-d", e.devicePath, "--json"});
    EXPECT_EQ(json.code, 1) << json.err;
    std::map<std::string, int> results;
    for (const QJsonObject& event : checkedEvents(json.out)) {
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("result"))
            ++results[event.value(QStringLiteral("device")).toString().toStdString()];
    }
    EXPECT_EQ(results, (std::map<std::string, int>{{d.devicePath, 1}, {e.devicePath, 1}}));
}

}  // namespace

namespace {

// info reports the connection and the target init, naming the chips from the catalogue given.
TEST_F(Cli, infoNamesTheChipsFromTheCatalogueGiven) {
    std::ofstream(path("chips.ini"))
        << "[FLASH]\n0x1C4016,512,4096,BENCHCHIP,\n0xEF4017,1024,4096,TARGETCHIP,\n";
    Programmer& p = startProgrammer("info", {"--board-id", "0x77", "--target-flash-id", "0xEF4017"});
    const Run human = qv310({"info", "--flash-ini", path("chips.ini")});
    EXPECT_EQ(human.code, 0) << human.err;
    EXPECT_NE(human.out.find("Board id:             0x00000077"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Board flash:          id 0x001C4016, 2097152 bytes, BENCHCHIP"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("Target type:          0x19713100"), std::string::npos) << human.out;
    // The target's room above the UI base: 4 MiB less 0x80000.
    EXPECT_NE(human.out.find("Target flash:         id 0x00EF4017, TARGETCHIP, UI room 3670016 bytes"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("Flash catalogue:      " + path("chips.ini")), std::string::npos) << human.out;
    const Run json = qv310({"info", "--flash-ini", path("chips.ini"), "--json"});
    bool seen = false;
    for (const QJsonObject& e : checkedEvents(json.out)) {
        if (e.value(QStringLiteral("event")).toString() == QLatin1String("info")) {
            seen = true;
            const QJsonObject target = e.value(QStringLiteral("target_flash")).toObject();
            EXPECT_EQ(target.value(QStringLiteral("name")).toString(), QStringLiteral("TARGETCHIP"));
            EXPECT_EQ(target.value(QStringLiteral("ui_room")).toInt(), 3670016);
            EXPECT_EQ(e.value(QStringLiteral("flash_ini")).toString().toStdString(), path("chips.ini"));
            EXPECT_EQ(e.value(QStringLiteral("mode")).toInt(), 1);
        }
    }
    EXPECT_TRUE(seen) << json.out;
    stop(p);
}

}  // namespace

namespace {

// --skip-unchanged: the second write of the same image sends no block, a changed block is the only
// one written, the final check is made every time, and the counts reach the result and the record.
TEST_F(Cli, skipUnchangedWritesOnlyTheBlocksTheBoardDoesNotHold) {
    Bytes ui = uitest::pattern(6 * 4096 + 100, 21);
    writeBytes(path("ui.bin"), ui);
    const std::string db = path("skip.db");
    Programmer& p = startProgrammer("skip");
    const auto writeUi = [&] {
        const Run r = qv310({"write-ui", path("ui.bin"), "--skip-unchanged", "--json", "--record", db});
        EXPECT_EQ(r.code, 0) << r.err;
        std::pair<int, int> counts{-1, -1};
        for (const QJsonObject& e : checkedEvents(r.out)) {
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("result"))
                counts = {e.value(QStringLiteral("blocks_written")).toInt(-1),
                          e.value(QStringLiteral("blocks_skipped")).toInt(-1)};
        }
        return counts;
    };
    // Sent after the handshake of the last run: the UI data frames and the CRC checks.
    const auto lastRunFrames = [&](char letter) {
        const std::vector<Bytes> all = requests(p);
        size_t lastConnect = 0;
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].size() > 2 && all[i][2] == 'K')
                lastConnect = i;
        int n = 0;
        for (size_t i = lastConnect; i < all.size(); ++i)
            n += all[i].size() > 2 && all[i][2] == letter;
        return n;
    };

    EXPECT_EQ(writeUi(), (std::pair<int, int>{7, 0}));
    EXPECT_EQ(writeUi(), (std::pair<int, int>{0, 7}));
    EXPECT_EQ(lastRunFrames('F'), 0);
    EXPECT_EQ(lastRunFrames('G'), 1) << "the whole-range question, whose answer is the final check";

    ui[3 * 4096 + 17] ^= 0x5A;
    writeBytes(path("ui.bin"), ui);
    EXPECT_EQ(writeUi(), (std::pair<int, int>{1, 6}));
    EXPECT_EQ(lastRunFrames('F'), 1);
    stop(p);
    const std::string spi = readFile(path("skip.spi"));
    ASSERT_GE(spi.size(), ui.size());
    EXPECT_EQ(Bytes(spi.begin(), spi.begin() + ui.size()), ui);

    const Run exported = qv310({"records", "export", db, "--jsonl"});
    const auto rows = jsonLines(exported.out);
    ASSERT_EQ(rows.size(), 3u) << exported.out;
    EXPECT_EQ(rows[2].value(QStringLiteral("blocks_written")).toInt(), 1);
    EXPECT_EQ(rows[2].value(QStringLiteral("blocks_skipped")).toInt(), 6);
}

}  // namespace
