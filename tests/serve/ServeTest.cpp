// qv310 serve end to end: the service as a child process against virtual programmers as child
// processes, driven over HTTP; every JSON answer is held against docs/openapi.json.

#include "cli/CliFixture.h"

#include <httplib.h>

#include <QRegularExpression>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace clitest;

namespace {

// Returns the body as an array value when the document is an array and as an object otherwise. A
// parse failure is recorded as a test failure showing the body, and the caller then gets the empty
// object that a failed parse yields, so later field reads see missing values rather than crashing.
QJsonValue parsed(const std::string& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << body;
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// The answers docs/openapi.json gives for one operation, keyed by status; its schemas under
// "$defs" for the checker.
class OpenApi {
  public:
    // The document is read from the source tree, not from the build. If the file cannot be opened,
    // the failure is recorded and construction goes on with an empty document, so every later
    // check fails as an operation not in the document.
    OpenApi() {
        QFile file(QStringLiteral(QV_SOURCE_DIR "/docs/openapi.json"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // The document's references, pointed at the checker's "$defs".
        const QByteArray text = file.readAll().replace("#/components/schemas/", "#/$defs/");
        doc_ = QJsonDocument::fromJson(text).object();
        // Kept apart from doc_ so that check() can attach the whole set of schemas to each
        // response schema it hands to the checker; the rewritten references then resolve inside
        // that one schema object.
        defs_ = doc_.value(QStringLiteral("components")).toObject().value(QStringLiteral("schemas")).toObject();
    }
    // Every answer must be one the document lists for its operation, with a JSON body that
    // matches the schema given there.
    void check(const std::string& method, const std::string& path, const httplib::Result& r) const {
        ASSERT_TRUE(r) << method << " " << path << ": no answer";
        // Walks paths, then the path template, then the lower-case method. For example, a POST to
        // "/api/v1/runs" looks up paths["/api/v1/runs"]["post"]. Any level that is missing yields
        // an empty object, so one isEmpty test covers an unknown path and an unknown method alike.
        const QJsonObject operation = doc_.value(QStringLiteral("paths"))
                                          .toObject()
                                          .value(QString::fromStdString(path))
                                          .toObject()
                                          .value(QString::fromStdString(method))
                                          .toObject();
        ASSERT_FALSE(operation.isEmpty()) << method << " " << path << " is not in the document";
        // The status is looked up as its decimal string, so a 404 answer must be listed under
        // "404". A status the document does not list for the operation fails here, even when the
        // test expected that status.
        const QJsonObject answer =
            operation.value(QStringLiteral("responses")).toObject().value(QString::number(r->status)).toObject();
        ASSERT_FALSE(answer.isEmpty()) << method << " " << path << " answered " << r->status << ", not documented";
        const QJsonObject content = answer.value(QStringLiteral("content")).toObject();
        // Answers documented without a JSON body, such as the page or the metrics text, are only
        // held to their status being listed.
        if (!content.contains(QStringLiteral("application/json")))
            return;
        // rfind with position 0 is a prefix test, so "application/json; charset=utf-8" passes as
        // well as the bare type.
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        QJsonObject schema = content.value(QStringLiteral("application/json")).toObject().value(QStringLiteral("schema")).toObject();
        // Each check copies the response schema and adds the shared "$defs", so the "#/$defs/..."
        // references rewritten in the constructor resolve against it.
        schema.insert(QStringLiteral("$defs"), defs_);
        const QStringList errors = qvtest::JsonSchema(schema).check(parsed(r->body));
        EXPECT_TRUE(errors.isEmpty()) << method << " " << path << " " << r->status << ": " << r->body << "\n"
                                      << errors.join(QLatin1Char('\n')).toStdString();
    }

  private:
    // The whole document, with every component reference already pointed at "$defs".
    QJsonObject doc_;
    QJsonObject defs_;
};

// A function-local static, built on first use, so the document is read and parsed once per test
// program and shared by every check after that.
const OpenApi& openApi() {
    static const OpenApi api;
    return api;
}

// The events of one stream, read on a thread of their own.
class StreamReader {
  public:
    // The request starts at once on the reader's own thread, so the stream is already being read
    // when the constructor returns. Headers and path are captured by value because the thread
    // outlives the arguments. The 60-second read timeout ends a stream that stays silent that
    // long.
    StreamReader(int port, httplib::Headers headers, const std::string& path = "/api/v1/events")
        : client_("127.0.0.1", port) {
        client_.set_read_timeout(60, 0);
        thread_ = std::thread([this, headers, path] {
            // Chunks can split an event anywhere, so bytes are buffered and cut only at a blank
            // line, which ends one server-sent event. For example, the chunks "id: 1\ndata: {}\n"
            // and "\n" give one block only once the second arrives. Each complete block is parsed
            // while the lock is held.
            const httplib::Result r = client_.Get(path.c_str(), headers, [this](const char* data, size_t n) {
                std::lock_guard<std::mutex> lock(mutex_);
                buffer_.append(data, n);
                for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
                    takeBlock(buffer_.substr(0, end));
                    buffer_.erase(0, end + 2);
                }
                wake_.notify_all();
                // Returning false from the content receiver makes the client give up the request,
                // so the destructor's stop flag takes effect at the next chunk.
                return !stop_.load();
            });
            // Reached when the stream closes, fails or is stopped. The status is -1 when there was
            // no answer at all. Setting ended_ and waking the waiters lets waitFor return at once
            // instead of sleeping until its deadline.
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = r ? r->status : -1;
            ended_ = true;
            wake_.notify_all();
        });
    }
    // The flag is set first so that a chunk arriving meanwhile ends the request. stop() then
    // closes the connection so that a read blocked waiting for data returns. Only after that can
    // the join finish; without stop() it could wait out the read timeout.
    ~StreamReader() {
        stop_.store(true);
        client_.stop();
        thread_.join();
    }
    // hasId tells an event with no id line apart from one whose id is 0.
    struct Event {
        uint64_t id = 0;
        bool hasId = false;
        QJsonObject json;
        std::string data;
    };
    // Waits until an event satisfies pred; false after the deadline.
    bool waitFor(const std::function<bool(const Event&)>& pred, int seconds = 120) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return ended_ || std::any_of(events_.begin(), events_.end(), pred);
        }) && std::any_of(events_.begin(), events_.end(), pred);
    }
    // Returns a copy taken under the lock, so the caller can walk the events while the reader
    // thread keeps appending.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    // Only lines starting with "id: " or "data: " are read. A later data line replaces an earlier
    // one, so each event is expected to carry its JSON on one line.
    void takeBlock(const std::string& block) {
        Event e;
        std::istringstream in(block);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("id: ", 0) == 0) {
                e.id = std::stoull(line.substr(4));
                e.hasId = true;
            } else if (line.rfind("data: ", 0) == 0) {
                e.data = line.substr(6);
            }
        }
        if (e.data.empty())
            return;  // a comment that keeps the connection alive
        // A data line that is not a JSON object leaves json empty. The raw text is kept in data as
        // well, so replays can be compared byte for byte.
        e.json = QJsonDocument::fromJson(QByteArray::fromStdString(e.data)).object();
        events_.push_back(e);
    }
    // buffer_, events_, ended_ and status_ are guarded by mutex_. stop_ is atomic because the
    // destructor sets it without taking the lock.
    httplib::Client client_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string buffer_;
    std::vector<Event> events_;
    std::atomic<bool> stop_{false};
    bool ended_ = false;
    int status_ = 0;
};

// Matches on the "event" field of the parsed JSON, so an event whose data is not an object never
// matches any kind.
bool isEvent(const StreamReader::Event& e, const char* kind) {
    return e.json.value(QStringLiteral("event")).toString() == QLatin1String(kind);
}

// Each test writes jobs into a jobs folder, starts virtual programmers, then starts the service
// with that folder and talks to it over HTTP. Every answer fetched through get() or post() is held
// against the API document.
class Serve : public Cli {
  protected:
    // The jobs folder must exist before any job is written into it and before --jobs names it.
    void SetUp() override {
        Cli::SetUp();
        fs::create_directories(path("jobs"));
    }
    // A service that is still running is stopped and waited for, up to 30 seconds, before the base
    // fixture tears down.
    void TearDown() override {
        if (service_ && service_->running()) {
            service_->terminate();
            service_->wait(30000);
        }
        service_.reset();
        Cli::TearDown();
    }

    // A job of one program-mcu step in the jobs folder; returns the image.
    Bytes writeJob(const std::string& name, size_t size, uint32_t seed = 1) {
        const Bytes mcu = codeImage(size, seed);
        writeBytes(path("jobs/" + name + ".bin"), mcu);
        std::ofstream(path("jobs/" + name)) << R"({"steps": [{"program-mcu": ")" << name
                                             << R"(.bin", "sha256": ")" << sha256Of(mcu) << R"("}]})";
        return mcu;
    }

    // Starts qv310 serve on a port of the system's choosing; the port.
    int startService(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--jobs", path("jobs")};
        args.insert(args.end(), extra.begin(), extra.end());
        service_ = std::make_unique<Child>();
        EXPECT_TRUE(service_->start(QV_CLI_PROGRAM, args, env_, path("serve.out"), path("serve.err"), base_));
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:([0-9]+)/"));
        for (int i = 0; i < 3000 && port_ == 0; ++i) {
            const QRegularExpressionMatch m = listening.match(QString::fromStdString(service_->err()));
            if (m.hasMatch())
                port_ = m.captured(1).toInt();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(port_, 0) << service_->err();
        return port_;
    }

    // A new client is made for every request, carrying the fixture's default headers and a
    // 60-second read timeout, so requests on different threads share no connection.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60, 0);
        c.set_default_headers(headers_);
        return c;
    }

    // The query string is cut off before the document lookup, so
    // "/api/v1/records?after=0&limit=1000" is checked as "/api/v1/records". Paths with an id must
    // pass their template instead, for example "/api/v1/runs/{id}" for "/api/v1/runs/3".
    httplib::Result get(const std::string& path, const std::string& documented = {}) {
        httplib::Result r = client().Get(path.c_str());
        openApi().check("get", documented.empty() ? path.substr(0, path.find('?')) : documented, r);
        return r;
    }
    // The body is always sent as application/json, and nothing is cut off the path for the
    // document lookup.
    httplib::Result post(const std::string& path, const std::string& body, const std::string& documented = {}) {
        httplib::Result r = client().Post(path.c_str(), body, "application/json");
        openApi().check("post", documented.empty() ? path : documented, r);
        return r;
    }

    // The programmers once n of them are listed with a board id.
    QJsonArray waitProgrammers(int n) {
        QJsonArray list;
        for (int i = 0; i < 3000; ++i) {
            const httplib::Result r = get("/api/v1/programmers");
            if (r && r->status == 200) {
                list = parsed(r->body).toArray();
                int withId = 0;
                for (const QJsonValue& p : list)
                    withId += p.toObject().value(QStringLiteral("board_id")).isString() ? 1 : 0;
                if (list.size() == n && withId == n)
                    return list;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the service did not list " << n << " programmers";
        return list;
    }

    // The run once it is done.
    QJsonObject waitRun(int64_t id) {
        const std::string at = "/api/v1/runs/" + std::to_string(id);
        for (int i = 0; i < 6000; ++i) {
            const httplib::Result r = get(at, "/api/v1/runs/{id}");
            if (r && r->status == 200) {
                const QJsonObject run = parsed(r->body).toObject();
                if (run.value(QStringLiteral("state")).toString() == QLatin1String("done"))
                    return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "run " << id << " did not end";
        return {};
    }

    // Only 202 counts as started; anything else is recorded with its body, and the id is -1. The
    // id is read through a variant because JSON numbers come back as doubles.
    int64_t startRun(const std::string& body) {
        const httplib::Result r = post("/api/v1/runs", body);
        if (!r || r->status != 202) {
            ADD_FAILURE() << "not started: " << (r ? r->body : std::string("no answer"));
            return -1;
        }
        return parsed(r->body).toObject().value(QStringLiteral("run")).toVariant().toLongLong();
    }

    // service_ owns the service's child process. port_ stays 0 until startService reads the port.
    // headers_ are sent with every request made through client().
    std::unique_ptr<Child> service_;
    int port_ = 0;
    httplib::Headers headers_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(Serve, aRunStartedOverHttpProgramsEveryBoardAndIsReadBackFromEveryEndpoint) {
    // A 9000-byte image, so the job carries one program-mcu step.
    const Bytes mcu = writeJob("board.json", 9000);
    // Paths and board ids in opposite orders: the list goes by board id.
    Programmer& a = startProgrammer("a", {"--board-id", "0x20"});
    Programmer& b = startProgrammer("b", {"--board-id", "0x10"});
    const std::string db = path("records.db");
    startService({"--record", db});

    // The list is ordered by board id, not by start order: "b", with 0x10, comes first. The id is
    // shown as eight hex digits, so 0x10 reads "0x00000010".
    const QJsonArray list = waitProgrammers(2);
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("device")).toString().toStdString(), b.devicePath);
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("board_id")).toString(), QStringLiteral("0x00000010"));
    EXPECT_EQ(list[1].toObject().value(QStringLiteral("device")).toString().toStdString(), a.devicePath);

    const httplib::Result jobs = get("/api/v1/jobs");
    ASSERT_EQ(jobs->status, 200);
    const QJsonArray jobList = parsed(jobs->body).toArray();
    ASSERT_EQ(jobList.size(), 1);
    EXPECT_EQ(jobList[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("board.json"));
    EXPECT_EQ(jobList[0].toObject().value(QStringLiteral("steps")).toArray(), QJsonArray{QStringLiteral("program-mcu")});

    // "all" takes every listed programmer. The tag is carried into each board's result and into
    // the records.
    const int64_t id = startRun(R"({"job": "board.json", "devices": "all", "tag": "LOT-7"})");
    const QJsonObject run = waitRun(id);
    EXPECT_EQ(run.value(QStringLiteral("exit_code")).toInt(), 0);
    EXPECT_EQ(run.value(QStringLiteral("job")).toString(), QStringLiteral("board.json"));
    const QJsonArray boards = run.value(QStringLiteral("boards")).toArray();
    ASSERT_EQ(boards.size(), 2);
    // The run's boards follow the same board-id order as the list.
    EXPECT_EQ(boards[0].toObject().value(QStringLiteral("board_id")).toString(), QStringLiteral("0x00000010"));
    EXPECT_EQ(boards[1].toObject().value(QStringLiteral("board_id")).toString(), QStringLiteral("0x00000020"));

    // Listed again after the run: each programmer now shows a pass and, as its last operation, the
    // step and tag of this run.
    for (const QJsonValue& p : waitProgrammers(2)) {
        const QJsonObject o = p.toObject();
        EXPECT_EQ(o.value(QStringLiteral("state")).toString(), QStringLiteral("pass"));
        EXPECT_EQ(o.value(QStringLiteral("last")).toObject().value(QStringLiteral("tag")).toString(), QStringLiteral("LOT-7"));
        EXPECT_EQ(o.value(QStringLiteral("last")).toObject().value(QStringLiteral("operation")).toString(),
                  QStringLiteral("program-mcu"));
    }

    // The records, page by page, and the yield, from the store the run wrote.
    const QJsonArray rows = parsed(get("/api/v1/records?after=0&limit=1000")->body).toArray();
    ASSERT_EQ(rows.size(), 2);
    for (const QJsonValue& row : rows)
        EXPECT_EQ(row.toObject().value(QStringLiteral("tag")).toString(), QStringLiteral("LOT-7"));
    // after=1 with limit=1 returns only the row with id 2, so "after" excludes the id it names.
    const QJsonArray second = parsed(get("/api/v1/records?after=1&limit=1")->body).toArray();
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0].toObject().value(QStringLiteral("id")).toInt(), 2);
    // One yield entry for the one job: 2 boards, both passing on the first try.
    const QJsonArray yields = parsed(get("/api/v1/yield")->body).toArray();
    ASSERT_EQ(yields.size(), 1);
    EXPECT_EQ(yields[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("board.json"));
    EXPECT_EQ(yields[0].toObject().value(QStringLiteral("boards")).toInt(), 2);
    EXPECT_EQ(yields[0].toObject().value(QStringLiteral("first_pass")).toInt(), 2);

    // Each metric is matched with its trailing newline, so a count of 2 cannot match a value such
    // as 20.
    const std::string metrics = get("/metrics")->body;
    EXPECT_NE(metrics.find("qv310_boards_total{job=\"board.json\",result=\"pass\"} 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qv310_programmers_present 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qv310_run_seconds_count 1\n"), std::string::npos) << metrics;

    // The page is served without a token and must carry no cross-origin header.
    const httplib::Result page = get("/");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<label for=\"tag\">Tag</label>"), std::string::npos);
    EXPECT_NE(page->body.find("Start all"), std::string::npos);
    EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
    // Everything is in the page: nothing is loaded from anywhere else.
    for (const char* reference : {"http:", "https:", "src=", "href=", "url(", "@import"})
        EXPECT_EQ(page->body.find(reference), std::string::npos) << reference;

    // The bytes reached both boards.
    service_->terminate();
    // The run has finished, so a stop now must end the service with 0.
    EXPECT_EQ(service_->wait(30000), 0) << service_->err();
    for (Programmer* p : {&a, &b}) {
        stop(*p);
        const std::string code = readFile(path(p->name + ".code"));
        // The programmer's code file must be exactly 0x80000 bytes, with the image found at offset
        // 0xA000 in it on both boards.
        ASSERT_EQ(code.size(), 0x80000u);
        EXPECT_EQ(Bytes(code.begin() + 0xA000, code.begin() + 0xA000 + mcu.size()), mcu) << p->name;
    }
}

// "-d board:0x44" gives the service one programmer by board id. The other programmer still exists,
// but naming its device path in a run is answered 404, as an unknown device is.
TEST_F(Serve, theServiceOwnsOnlyTheProgrammersItWasGiven) {
    writeJob("board.json", 5000);
    startProgrammer("mine", {"--board-id", "0x44"});
    Programmer& other = startProgrammer("other", {"--board-id", "0x45"});
    startService({"-d", "board:0x44"});
    const QJsonArray list = waitProgrammers(1);
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("board_id")).toString(), QStringLiteral("0x00000044"));
    const httplib::Result r = post("/api/v1/runs", R"({"job": "board.json", "devices": [")" + other.devicePath + R"("]})");
    EXPECT_EQ(r->status, 404) << r->body;
}

TEST_F(Serve, requestsThatMustBeRefusedAreRefusedAndStartNothing) {
    // 5000 bytes are enough here: these requests are refused before anything is sent.
    writeJob("board.json", 5000);
    // A job whose image does not match its digest, and names that leave the folder.
    std::ofstream(path("jobs/wrong.json")) << R"({"steps": [{"program-mcu": "board.json.bin", "sha256": ")"
                                           << std::string(64, '0') << R"("}]})";
    // A job in a subfolder, a copy outside the jobs folder, and a link inside the folder that
    // points out of it. Each must be answered as an unknown job.
    fs::create_directories(path("jobs/sub"));
    fs::copy_file(path("jobs/board.json"), path("jobs/sub/inner.json"));
    fs::copy_file(path("jobs/board.json"), path("outside.json"));
    fs::create_symlink(path("outside.json"), path("jobs/link.json"));
    Programmer& p = startProgrammer("p");
    startService();
    waitProgrammers(1);

    // What qv310 run says of the wrong job is what the service answers.
    const Run refused = qv310({"run", path("jobs/wrong.json"), "-d", p.devicePath, "--json"});
    const auto errors = eventsOf(jsonLines(refused.out), "error");
    ASSERT_EQ(errors.size(), 1u) << refused.out;

    // 70 KiB of spaces inside the tag push the body over the 64 KiB limit. That case gives -1 as
    // its exit code because no exit code is compared for it.
    const std::string big(70 * 1024, ' ');
    struct Case {
        const char* what;
        std::string body;
        int status;
        int exitCode;
    };
    // The exit code in each body sorts the refusal: 2 for a malformed request, 4 for a job that
    // cannot be found by its name, and 3 for a device or board id that is not known.
    const Case cases[] = {
        {"not JSON", "{", 400, 2},
        {"not an object", "[]", 400, 2},
        {"no job", R"({"devices": "all"})", 400, 2},
        {"a job that is not a text", R"({"job": 7})", 400, 2},
        {"an unknown field", R"({"job": "board.json", "speed": "high"})", 400, 2},
        {"a field given twice", R"({"job": "board.json", "job": "other.json"})", 400, 2},
        {"devices neither all nor a list", R"({"job": "board.json", "devices": "some"})", 400, 2},
        {"an empty device list", R"({"job": "board.json", "devices": []})", 400, 2},
        {"a tag of two lines", R"({"job": "board.json", "tag": "a\nb"})", 400, 2},
        {"a malformed board id", R"({"job": "board.json", "devices": ["board:0xZZ"]})", 400, 2},
        {"an unknown job", R"({"job": "none.json"})", 404, 4},
        {"a name with a separator", R"({"job": "sub/inner.json"})", 404, 4},
        {"a name going up", R"({"job": "../outside.json"})", 404, 4},
        {"a link leaving the folder", R"({"job": "link.json"})", 404, 4},
        {"an absolute path", "{\"job\": \"" + path("outside.json") + "\"}", 404, 4},
        {"an unknown device", R"({"job": "board.json", "devices": ["virtual:/nowhere.sock"]})", 404, 3},
        {"an unknown board id", R"({"job": "board.json", "devices": ["board:0x77"]})", 404, 3},
        {"a job qv310 run refuses", R"({"job": "wrong.json"})", 422, errors[0].value(QStringLiteral("exit_code")).toInt()},
        {"a body over 64 KiB", "{\"job\": \"board.json\", \"tag\": \"" + big + "\"}", 413, -1},
    };
    // Every answer goes through post(), so besides the expected status, each refusal's status and
    // body must be listed in the document for POST /api/v1/runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const httplib::Result r = post("/api/v1/runs", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        // Only cases with an exit code of 0 or more compare it.
        if (c.exitCode >= 0) {
            EXPECT_EQ(parsed(r->body).toObject().value(QStringLiteral("exit_code")).toInt(), c.exitCode) << r->body;
        }
    }
    // The refusal's text must match the command line's message word for word, not just its exit
    // code.
    const httplib::Result wrong = post("/api/v1/runs", R"({"job": "wrong.json"})");
    EXPECT_EQ(parsed(wrong->body).toObject().value(QStringLiteral("error")).toString(),
              errors[0].value(QStringLiteral("message")).toString());

    // The other refusals: Content-Type, Host, methods, paths.
    httplib::Client c = client();
    // A form content type is refused with 415, and that answer too must be documented.
    const httplib::Result form = c.Post("/api/v1/runs", R"({"job": "board.json"})", "application/x-www-form-urlencoded");
    openApi().check("post", "/api/v1/runs", form);
    EXPECT_EQ(form->status, 415);
    // No run 1 exists, yet the answer is 415, not 404: the content type is judged before the run
    // is looked up.
    const httplib::Result noType = c.Post("/api/v1/runs/1/cancel");
    EXPECT_EQ(noType->status, 415);
    for (const char* host : {"evil.example:1234", "evil.example", "127.0.0.1.evil.example", "localhost:1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const httplib::Result r = c.Get("/api/v1/programmers", {{"Host", host}});
        openApi().check("get", "/api/v1/programmers", r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(c.Get("/", {{"Host", host}})->status, 403);
    }
    const std::string local = "localhost:" + std::to_string(port_);
    // localhost with the service's own port is accepted, like the default Host the client sends.
    EXPECT_EQ(c.Get("/api/v1/programmers", {{"Host", local}})->status, 200);
    // Known paths with a method they do not take give 405; an unknown path gives 404.
    EXPECT_EQ(c.Delete("/api/v1/runs")->status, 405);
    EXPECT_EQ(c.Get("/api/v1/runs")->status, 405);
    EXPECT_EQ(c.Get("/api/v1/nothing")->status, 404);
    // Every earlier request was refused, so no run exists yet and run 1 is not found.
    EXPECT_EQ(get("/api/v1/runs/1", "/api/v1/runs/{id}")->status, 404);
    EXPECT_EQ(get("/api/v1/records")->status, 404);  // no --record
    // A Last-Event-ID that is not a number is refused with 400, not ignored.
    EXPECT_EQ(c.Get("/api/v1/events", {{"Last-Event-ID", "x"}})->status, 400);
    // Three headers of 8000 bytes, about 24000 bytes in all, are refused with 431.
    EXPECT_EQ(c.Get("/api/v1/programmers", {{"X-Big", std::string(8000, 'a')}, {"X-Big2", std::string(8000, 'b')},
                                            {"X-Big3", std::string(8000, 'c')}})
                  ->status,
              431);
}

TEST_F(Serve, withATokenEveryRequestButThePageCarriesIt) {
    writeJob("board.json", 5000);
    // The file ends with a newline, and the checks below show it is not part of the token.
    std::ofstream(path("token")) << "s3cret-token\n";
    startService({"--token-file", path("token")});
    httplib::Client c = client();
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string target;
        int status;
    };
    // One wrong last letter and one extra character are both refused, so the whole token must
    // match, not a prefix. Only the Bearer scheme is read.
    const Case cases[] = {
        {"no token", {}, "/api/v1/jobs", 401},
        {"a wrong token", {{"Authorization", "Bearer s3cret-tokeN"}}, "/api/v1/jobs", 401},
        {"a longer token", {{"Authorization", "Bearer s3cret-token2"}}, "/api/v1/jobs", 401},
        {"another scheme", {{"Authorization", "Basic s3cret-token"}}, "/api/v1/jobs", 401},
        {"the token in the query of another path", {}, "/api/v1/jobs?token=s3cret-token", 401},
        {"the token", {{"Authorization", "Bearer s3cret-token"}}, "/api/v1/jobs", 200},
        {"the metrics without it", {}, "/metrics", 401},
        {"the page without it", {}, "/", 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const httplib::Result r = c.Get(k.target.c_str(), k.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << r->body;
    }
    // A refused answer must still be documented and must name Bearer in WWW-Authenticate.
    const httplib::Result refused = c.Get("/api/v1/programmers");
    openApi().check("get", "/api/v1/programmers", refused);
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(c.Post("/api/v1/runs", R"({"job": "board.json"})", "application/json")->status, 401);

    // The event stream takes the token in its query (a browser's EventSource sends no header).
    {
        // Scoped so the reader is stopped and joined before the next request. A hello shows that
        // the query token was accepted.
        StreamReader withToken(port_, {}, "/api/v1/events?token=s3cret-token");
        EXPECT_TRUE(withToken.waitFor([](const StreamReader::Event& e) { return isEvent(e, "hello"); }, 30));
    }
    // A wrong query token on the stream is refused like a wrong header.
    EXPECT_EQ(c.Get("/api/v1/events?token=wrong")->status, 401);

    // Listening beyond loopback without a token, or with an empty one, is refused before
    // anything listens.
    const Run open = qv310({"serve", "--listen", "0.0.0.0:0", "--jobs", path("jobs")});
    EXPECT_EQ(open.code, 2);
    EXPECT_NE(open.err.find("needs --token-file"), std::string::npos) << open.err;
    // A file holding only a newline counts as empty.
    std::ofstream(path("empty-token")) << "\n";
    const Run empty = qv310({"serve", "--listen", "0.0.0.0:0", "--token-file", path("empty-token")});
    EXPECT_EQ(empty.code, 2);
    EXPECT_NE(empty.err.find("holds one token"), std::string::npos) << empty.err;
}

TEST_F(Serve, theEventStreamGivesEveryEventWithAnIdAndReplaysWhatAClientMissed) {
    writeJob("board.json", 9000);
    startProgrammer("p", {"--board-id", "0x31"});
    startService();
    waitProgrammers(1);
    std::vector<StreamReader::Event> first;
    {
        StreamReader reader(port_, {});
        ASSERT_TRUE(reader.waitFor([](const StreamReader::Event& e) { return isEvent(e, "hello"); }, 30));
        const int64_t id = startRun(R"({"job": "board.json"})");
        ASSERT_TRUE(reader.waitFor([](const StreamReader::Event& e) { return isEvent(e, "end"); }));
        EXPECT_EQ(waitRun(id).value(QStringLiteral("exit_code")).toInt(), 0);
        first = reader.events();
    }
    // At least five events: the hello plus the run's events checked below.
    ASSERT_GE(first.size(), 5u);
    EXPECT_TRUE(isEvent(first.front(), "hello"));
    QStringList kinds;
    // Ids must rise by exactly one from the hello on, so no event of the run is missing or
    // numbered twice.
    uint64_t previous = first.front().id;
    for (size_t i = 0; i < first.size(); ++i) {
        const auto& e = first[i];
        EXPECT_TRUE(e.hasId) << e.data;
        if (i > 0) {
            EXPECT_EQ(e.id, previous + 1) << e.data;
            previous = e.id;
        }
        checkSchema(e.json);
        kinds << e.json.value(QStringLiteral("event")).toString();
    }
    for (const char* kind : {"start", "log", "progress", "result", "end"})
        EXPECT_TRUE(kinds.contains(QLatin1String(kind))) << kind;

    // A client that saw up to the third event gets exactly the rest, after its hello.
    const uint64_t seen = first[3].id;
    StreamReader again(port_, {{"Last-Event-ID", std::to_string(seen)}});
    ASSERT_TRUE(again.waitFor([](const StreamReader::Event& e) { return isEvent(e, "end"); }, 30));
    const std::vector<StreamReader::Event> replay = again.events();
    ASSERT_TRUE(isEvent(replay.front(), "hello"));
    std::vector<std::string> expected, got;
    for (const auto& e : first) {
        if (e.id > seen)
            expected.push_back(std::to_string(e.id) + " " + e.data);
    }
    // The replay's first element is the new hello and is skipped. Id and raw data are compared
    // together, so each replayed event must be the same bytes under the same id.
    for (size_t i = 1; i < replay.size(); ++i)
        got.push_back(std::to_string(replay[i].id) + " " + replay[i].data);
    EXPECT_EQ(got, expected);
}

TEST_F(Serve, aCancelledRunStopsItsBoardsAndRecordsThemInterrupted) {
    // 400 KiB with realistic timing keeps the run going long enough for the cancel to land
    // mid-transfer.
    writeJob("big.json", 400 * 1024);
    startProgrammer("slow", {"--timing", "realistic"});
    const std::string db = path("records.db");
    startService({"--record", db});
    waitProgrammers(1);
    StreamReader reader(port_, {});
    ASSERT_TRUE(reader.waitFor([](const StreamReader::Event& e) { return isEvent(e, "hello"); }, 30));
    const int64_t id = startRun(R"({"job": "big.json"})");
    // The first progress event shows that the board is being written before the cancel is sent.
    ASSERT_TRUE(reader.waitFor([](const StreamReader::Event& e) { return isEvent(e, "progress"); }));
    // The body "{}" is needed because a POST without the JSON content type is refused with 415.
    const httplib::Result cancel = post("/api/v1/runs/" + std::to_string(id) + "/cancel", "{}", "/api/v1/runs/{id}/cancel");
    EXPECT_EQ(cancel->status, 202);
    const QJsonObject run = waitRun(id);
    // Both the run and its one board end with 130.
    EXPECT_EQ(run.value(QStringLiteral("exit_code")).toInt(), 130);
    ASSERT_EQ(run.value(QStringLiteral("boards")).toArray().size(), 1);
    EXPECT_EQ(run.value(QStringLiteral("boards")).toArray()[0].toObject().value(QStringLiteral("exit_code")).toInt(), 130);
    service_->terminate();
    // The cancelled run has ended, so the stop finds nothing running and the service ends with 0.
    EXPECT_EQ(service_->wait(30000), 0) << "nothing ran at the stop";
    // The store holds exactly one row for the cancelled board, with 130.
    const Run rows = qv310({"records", "export", db, "--jsonl"});
    const auto lines = jsonLines(rows.out);
    ASSERT_EQ(lines.size(), 1u) << rows.out;
    EXPECT_EQ(lines[0].value(QStringLiteral("exit_code")).toInt(), 130);
}

TEST_F(Serve, aSignalStopsRunningBoardsAndTheServiceEndsWith130) {
    writeJob("big.json", 400 * 1024);
    startProgrammer("slow", {"--timing", "realistic"});
    const std::string db = path("records.db");
    startService({"--record", db});
    waitProgrammers(1);
    StreamReader reader(port_, {});
    ASSERT_TRUE(reader.waitFor([](const StreamReader::Event& e) { return isEvent(e, "hello"); }, 30));
    startRun(R"({"job": "big.json"})");
    ASSERT_TRUE(reader.waitFor([](const StreamReader::Event& e) { return isEvent(e, "progress"); }));
    // This time the stop comes while the board is still being written. The service is given up to
    // 60 seconds to stop the board, write its record, and end with 130.
    service_->terminate();
    EXPECT_EQ(service_->wait(60000), 130) << service_->err();
    const auto lines = jsonLines(qv310({"records", "export", db, "--jsonl"}).out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value(QStringLiteral("exit_code")).toInt(), 130);
}

TEST_F(Serve, aProgrammerPulledDuringARunFailsItsBoardAndLeavesTheList) {
    writeJob("big.json", 400 * 1024);
    Programmer& stays = startProgrammer("stays", {"--board-id", "0x1"});
    Programmer& pulled = startProgrammer("pulled", {"--board-id", "0x2", "--timing", "realistic"});
    startService();
    waitProgrammers(2);
    StreamReader reader(port_, {});
    ASSERT_TRUE(reader.waitFor([](const StreamReader::Event& e) { return isEvent(e, "hello"); }, 30));
    const int64_t id = startRun(R"({"job": "big.json"})");
    const QString pulledPath = QString::fromStdString(pulled.devicePath);
    // Waits for progress from the pulled programmer itself, so its board is mid-transfer when it
    // goes.
    ASSERT_TRUE(reader.waitFor([&](const StreamReader::Event& e) {
        return isEvent(e, "progress") && e.json.value(QStringLiteral("device")).toString() == pulledPath;
    }));
    // The programmer goes as an unplugged one does: its link closes and it leaves the list.
    pulled.child->terminate();
    pulled.child->wait(10000);
    const QJsonObject run = waitRun(id);
    // The run ends with 5 because one board failed. Codes are keyed by device path, so the board
    // that stayed must still show 0.
    EXPECT_EQ(run.value(QStringLiteral("exit_code")).toInt(), 5);
    std::map<std::string, int> codes;
    for (const QJsonValue& b : run.value(QStringLiteral("boards")).toArray())
        codes[b.toObject().value(QStringLiteral("device")).toString().toStdString()] =
            b.toObject().value(QStringLiteral("exit_code")).toInt();
    EXPECT_EQ(codes[stays.devicePath], 0);
    EXPECT_EQ(codes[pulled.devicePath], 5);
    // The stream must report the pulled device as no longer present before the list is checked.
    ASSERT_TRUE(reader.waitFor([&](const StreamReader::Event& e) {
        return isEvent(e, "device") && e.json.value(QStringLiteral("device")).toString() == pulledPath &&
               e.json.value(QStringLiteral("present")) == QJsonValue(false);
    }));
    const QJsonArray list = waitProgrammers(1);
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("device")).toString().toStdString(), stays.devicePath);
}

// Sixty-four clients follow the stream, the most the service takes.
TEST_F(Serve, sixtyFourStreamClientsFollowARunWhileTheApiStillAnswers) {
    // The 64 readers each wait for their hello, so all of them are attached before the limit is
    // tried.
    writeJob("board.json", 9000);
    startProgrammer("p");
    startService();
    waitProgrammers(1);
    std::vector<std::unique_ptr<StreamReader>> readers;
    for (int i = 0; i < 64; ++i)
        readers.push_back(std::make_unique<StreamReader>(port_, httplib::Headers{}));
    for (auto& reader : readers)
        ASSERT_TRUE(reader->waitFor([](const StreamReader::Event& e) { return isEvent(e, "hello"); }, 60));
    // One more would hold one more of the service's threads: it is turned away.
    EXPECT_EQ(get("/api/v1/events")->status, 503);
    // With every stream slot taken, the API still answers and a run can still start and finish.
    EXPECT_EQ(get("/api/v1/programmers")->status, 200);
    const int64_t id = startRun(R"({"job": "board.json"})");
    EXPECT_EQ(waitRun(id).value(QStringLiteral("exit_code")).toInt(), 0);
    for (auto& reader : readers)
        EXPECT_TRUE(reader->waitFor([](const StreamReader::Event& e) { return isEvent(e, "end"); }, 60));
    // A dropped count of 0 shows that no reader fell behind during the run and was cut off.
    const std::string metrics = get("/metrics")->body;
    EXPECT_NE(metrics.find("qv310_events_dropped_total 0\n"), std::string::npos) << metrics;
}

TEST_F(Serve, twoClientsStartingRunsOnOneProgrammerAtOnceGetOne202AndOne409) {
    writeJob("big.json", 400 * 1024);
    Programmer& p = startProgrammer("slow", {"--timing", "realistic"});
    startService();
    waitProgrammers(1);
    const std::string body = R"({"job": "big.json", "devices": [")" + p.devicePath + R"("]})";
    // Each thread builds its client, then spins until both are ready, so the two posts leave as
    // close together as possible.
    std::atomic<int> ready{0};
    int status[2] = {0, 0};
    std::string answers[2];
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client c = client();
            ++ready;
            while (ready.load() < 2) {
            }
            const httplib::Result r = c.Post("/api/v1/runs", body, "application/json");
            status[i] = r ? r->status : -1;
            answers[i] = r ? r->body : std::string();
        });
    }
    for (std::thread& t : clients)
        t.join();
    // Sorted, because either thread may win: exactly one 202 and one 409 are required.
    std::vector<int> got = {status[0], status[1]};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{202, 409})) << answers[0] << " " << answers[1];
    // The run id is taken from whichever answer was the 202.
    const std::string& started = status[0] == 202 ? answers[0] : answers[1];
    const QJsonObject run = waitRun(parsed(started).toObject().value(QStringLiteral("run")).toVariant().toLongLong());
    EXPECT_EQ(run.value(QStringLiteral("exit_code")).toInt(), 0);
    // The 409 request must not have created a run under id 2.
    EXPECT_EQ(get("/api/v1/runs/2", "/api/v1/runs/{id}")->status, 404) << "the refused request started no run";
}

#ifdef QV_WITH_PACKAGES_TESTS
// Under the line's policy the service runs only signed packages: a plain job is refused as qv310
// run refuses it; the package is listed with what it is and what its limit has left, which counts
// down with every board, and at the limit a run sends nothing and ends with exit 6.
TEST_F(Serve, underThePolicyOnlyPackagesRunAndTheListCountsDownTheirLimit) {
    // Both the config folder and the policy file are pointed inside the test's own folder, so the
    // service reads the policy written below.
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(base_ + "/config"));
    env_.insert(QStringLiteral("QV310_POLICY_FILE"), QString::fromStdString(base_ + "/policy.json"));
    writeJob("plain.json", 5000);
    ASSERT_EQ(qv310({"keygen", "-o", path("owner")}).code, 0);
    // The key pair from keygen signs the package, with a limit of 2 boards and a comment that the
    // list must echo back.
    const Run packed = qv310({"pack", path("jobs/plain.json"), "--key", path("owner.key"), "-o", path("jobs/line.qvpkg"),
                              "--limit", "2", "--comment", "order 4711"});
    ASSERT_EQ(packed.code, 0) << packed.err;
    std::ofstream(path("policy.json")) << R"({"require_signed": true})";
    Programmer& p = startProgrammer("counted", {"--board-id", "0x31"});
    // The public key given with --trust is the one whose signature the package carries.
    startService({"--record", path("records.db"), "--trust", path("owner.pub")});
    waitProgrammers(1);

    // Finds the package in the job list. An empty object comes back if it is missing, so the
    // checks on its fields then fail.
    const auto package = [&] {
        for (const QJsonValue& j : parsed(get("/api/v1/jobs")->body).toArray()) {
            if (j.toObject().value(QStringLiteral("name")) == QStringLiteral("line.qvpkg"))
                return j.toObject().value(QStringLiteral("package")).toObject();
        }
        return QJsonObject();
    };
    QJsonObject listed = package();
    EXPECT_EQ(listed.value(QStringLiteral("comment")).toString(), QStringLiteral("order 4711"));
    EXPECT_EQ(listed.value(QStringLiteral("limit")).toInt(), 2);
    EXPECT_EQ(listed.value(QStringLiteral("left")).toInt(), 2);
    EXPECT_TRUE(listed.value(QStringLiteral("allowed")).toBool());

    // The number of requests the programmer has seen so far, taken after the service read its
    // board id. The refused plain job must add none.
    const size_t probed = requests(p).size();  // the service asked for its board id
    const httplib::Result plain = post("/api/v1/runs", R"({"job": "plain.json"})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 422);
    EXPECT_EQ(parsed(plain->body).toObject().value(QStringLiteral("exit_code")).toInt(), 4) << plain->body;
    EXPECT_EQ(requests(p).size(), probed);

    // Two runs use up the limit: after each, "left" counts down from 1 to 0, and "allowed" turns
    // false at 0.
    for (int left = 1; left >= 0; --left) {
        EXPECT_EQ(waitRun(startRun(R"({"job": "line.qvpkg"})")).value(QStringLiteral("exit_code")).toInt(), 0);
        listed = package();
        EXPECT_EQ(listed.value(QStringLiteral("left")).toInt(), left);
        EXPECT_EQ(listed.value(QStringLiteral("allowed")).toBool(), left > 0);
    }
    // A third run ends with exit 6, and the programmer's request count must not grow.
    const size_t sent = requests(p).size();
    const QJsonObject refused = waitRun(startRun(R"({"job": "line.qvpkg"})"));
    EXPECT_EQ(refused.value(QStringLiteral("exit_code")).toInt(), 6);
    EXPECT_EQ(requests(p).size(), sent) << "a board beyond the limit was sent something";
}
#endif

}  // namespace
