/*
 * Implements the service behind the HTTP API: handle() checks sizes, the Host header, the token
 * and a POST's media type, then routes each path to a method that answers in JSON, HTML or metrics
 * text. Most of the state shared with the server threads, the roster's thread and each run's
 * thread (programmers_, runs_ and the counters) is read and written under mutex_, while
 * packagesMutex_ guards only the package cache. startRun validates a request, takes its
 * programmers and starts a thread on runBoards, which drives a Round and finally frees the
 * programmers and records results and timings. Events from runs and the roster go through
 * Service::Sink into the event log.
 */
#include "Service.h"

#include "WebPage.h"

#include "engine/JobFile.h"
#include "engine/JsonEvents.h"
#include "engine/PackageJob.h"
#include "engine/RecordRow.h"
#include "engine/Redact.h"
#include "engine/Round.h"
#include "qtsupport/StrictJson.h"
#include "engine/ServerStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>

namespace qv::serve {

using namespace engine;

namespace {

// The upper bounds of the run-seconds histogram.
const double kRunSecondsBounds[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600};
// Finished runs kept for GET /api/v1/runs/ID.
constexpr size_t kKeptRuns = 1000;

// Arrays and objects are both written compactly; any other value goes through toObject and comes
// out as an empty object.
std::string text(const QJsonValue& value) {
    const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return doc.toJson(QJsonDocument::Compact).toStdString();
}

// Only the status and body are set; contentType and headers keep their defaults.
ApiResponse json(int status, const QJsonValue& value) {
    ApiResponse r;
    r.status = status;
    r.body = text(value);
    return r;
}

// Every refusal uses the same shape, {"error": message, "exit_code": code}, as the refusals
// answer() writes itself.
ApiResponse failure(int status, const QString& message, int exitCode) {
    return json(status, QJsonObject{{QStringLiteral("error"), message}, {QStringLiteral("exit_code"), exitCode}});
}

// A whole non-negative decimal number that fits in 63 bits.
std::optional<uint64_t> number(const std::string& text) {
    // At most 18 digits keeps the value under 10^18, below 2^63, so no overflow check is needed;
    // an empty text, a sign, a space or any other character gives nullopt, and "007" gives 7.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

QString fromUtf8(const std::string& text) {
    // The size is clipped to INT32_MAX because this QString::fromUtf8 overload takes an int
    // length.
    return QString::fromUtf8(text.data(), int(std::min<size_t>(text.size(), size_t(INT32_MAX))));
}

}  // namespace

// The text is split at the last colon, so "[::1]:8080" gives host "::1" and port 8080, while
// "::1:8080" is refused because an unbracketed host contains a colon. No colon, a colon at index
// 0, an empty host, a port that is not a number, is outside 0..65535 or starts with '+' all return
// false and leave host and port untouched.
bool parseListen(const QString& text, QString& host, int& port) {
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString h = text.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    else if (h.contains(QLatin1Char(':')))
        return false;
    bool ok = false;
    const QString p = text.mid(colon + 1);
    const int value = p.toInt(&ok);
    if (!ok || value < 0 || value > 65535 || p.startsWith(QLatin1Char('+')) || h.isEmpty())
        return false;
    host = h;
    port = value;
    return true;
}

// Accepts "localhost", "::1" and any 127.a.b.c whose octets are 0..255; \z anchors the very end,
// so a trailing newline does not match, and no other spelling of the IPv6 loopback is matched.
bool isLoopback(const QString& host) {
    static const QRegularExpression loopbackV4(
        QStringLiteral("^127\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){2}\\z"));
    return host == QLatin1String("localhost") || host == QLatin1String("::1") || loopbackV4.match(host).hasMatch();
}

// All 32 digest bytes are XORed and ORed together rather than stopping at the first difference, so
// the time does not depend on where the inputs differ.
bool sameSecret(const std::string& a, const std::string& b) {
    // Both hashed first: the comparison then takes the same time whatever their lengths.
    const QByteArray ha = QCryptographicHash::hash(QByteArray::fromStdString(a), QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(QByteArray::fromStdString(b), QCryptographicHash::Sha256);
    unsigned char differ = 0;
    for (int i = 0; i < ha.size(); ++i)
        differ |= static_cast<unsigned char>(ha[i] ^ hb[i]);
    return differ == 0;
}

// ---------------------------------------------------------------------------------------------

// The events of every run, as qv310 --json prints them, into the service's event log; the result
// of each board is also kept as its programmer's last.
class Service::Sink : public EventSink {
  public:
    // Every line the JSON sink formats comes back through written(), which keeps it in the current
    // capture and/or publishes it to the event log.
    explicit Sink(Service& service)
        : service_(service), json_(makeJsonEventSink([this](const QByteArray& line) { written(line); })) {}

    void hello() override { json_->hello(); }
    void start(const OperationStart& s) override { json_->start(s); }
    void log(const QString& d, const QString& o, const QString& line) override { json_->log(d, o, line); }
    void progress(const QString& d, const QString& o, int percent, qint64 bytes, qint64 total) override {
        json_->progress(d, o, percent, bytes, total);
    }
    void error(const QString& d, const QString& o, const QString& message, int code) override {
        json_->error(d, o, message, code);
    }
    // The result line is both captured and published; its parsed object becomes the device's last
    // result through noteResult, which takes mutex_.
    void result(const OperationResult& r) override {
        QByteArray line;
        {
            const Capture capture(line);
            json_->result(r);
        }
        service_.noteResult(QJsonDocument::fromJson(line).object());
    }
    void info(const BoardInfo& b) override { json_->info(b); }
    void listed(const ListedProgrammer& p) override { json_->listed(p); }
    void keptLocally(int rows, const QString& spool) override { json_->keptLocally(rows, spool); }
    void finish(const QVector<BoardSummary>& boards, int code) override { json_->finish(boards, code); }

    // A programmer that went: the device event with "present": false.
    void gone(const QString& device) {
        QByteArray line;
        {
            // With publish false the plain listed line stays out of the log; only the copy with
            // "present": false is published.
            const Capture capture(line, false);
            json_->listed(ListedProgrammer{device, std::nullopt});
        }
        QJsonObject o = QJsonDocument::fromJson(line).object();
        o.insert(QStringLiteral("present"), false);
        service_.events_.publish(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    // The hello line, not published: each stream opens with its own.
    QByteArray helloLine() {
        QByteArray line;
        const Capture capture(line, false);
        json_->hello();
        return line;
    }

  private:
    // While it lives, the lines the JSON sink writes on this thread are kept in line (and, with
    // publish false, not published). The JSON sink writes on the caller's thread. Only a pointer
    // and a flag are thread_local: objects with destructors there are not safe on every
    // platform's threads (MinGW-w64 runs such destructors at a thread's exit after its thread
    // storage is gone).
    class Capture {
      public:
        // The previous pointer and flag are saved and restored in the destructor, so captures nest
        // and an exception leaves this thread's state as it found it.
        explicit Capture(QByteArray& line, bool publish = true) : before_(captured_), publishBefore_(publish_) {
            captured_ = &line;
            publish_ = publish;
        }
        ~Capture() {
            captured_ = before_;
            publish_ = publishBefore_;
        }
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

      private:
        QByteArray* const before_;
        const bool publishBefore_;
    };

    // With no Capture alive, captured_ is null and publish_ is true, so the line is only
    // published.
    void written(const QByteArray& line) {
        if (captured_)
            *captured_ = line;
        if (publish_)
            service_.events_.publish(line);
    }

    Service& service_;
    std::unique_ptr<EventSink> json_;
    thread_local static QByteArray* captured_;
    // Off while helloLine() and gone() write a line that they publish themselves, or not at all.
    thread_local static bool publish_;
};

// Every thread starts with no capture and with publishing on.
thread_local QByteArray* Service::Sink::captured_ = nullptr;
thread_local bool Service::Sink::publish_ = true;

// ---------------------------------------------------------------------------------------------

Service::Service(ServeOptions options)
    : options_(std::move(options)),
      // Event numbers from the start time (a thousand a millisecond): a later service's numbers
      // are higher than an earlier one's.
      events_(EventLog::kKept, EventLog::kClientQueue,
              uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) *
                  1000),
      sink_(std::make_unique<Sink>(*this)),
      runSecondsBuckets_(std::size(kRunSecondsBounds), 0) {}

// Stopping in the destructor joins every run thread, so none outlives the Service it calls into.
Service::~Service() {
    stop();
}

QByteArray Service::helloEvent() const {
    return sink_->helloLine();
}

// An empty device list or one naming "all" takes every programmer. A choice such as "board:0x1A2B"
// is compared by dropping its first eight characters and reading the rest as hexadecimal, so it
// matches board id 0x1A2B; a board choice never matches a device whose id is unknown.
bool Service::owns(const QString& device, std::optional<uint32_t> boardId) const {
    if (options_.devices.isEmpty() || options_.devices.contains(QStringLiteral("all")))
        return true;
    for (const QString& choice : options_.devices) {
        if (choice == device)
            return true;
        if (choice.startsWith(QLatin1String("board:")) && boardId &&
            choice.mid(8).toULong(nullptr, 16) == *boardId)
            return true;
    }
    return false;
}

// The entry is created on first sight or refreshed, keeping its run, state and last result; the
// listed event is published only after mutex_ is released.
void Service::programmerCame(const QString& device, std::optional<uint32_t> boardId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Programmer& p = programmers_[device];
        p.device = device;
        p.boardId = boardId;
        p.present = true;
    }
    sink_->listed(ListedProgrammer{device, boardId});
}

// nullopt when the device is unknown or held by no run; otherwise the board id stored for it,
// which may be empty.
std::optional<std::optional<uint32_t>> Service::heldBoardId(const QString& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = programmers_.find(device);
    if (it == programmers_.end() || !it->second.run)
        return std::nullopt;
    return it->second.boardId;
}

// An unknown device publishes nothing; a known one publishes its gone event whether its entry was
// erased or only marked absent.
void Service::programmerWent(const QString& device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = programmers_.find(device);
        if (it == programmers_.end())
            return;
        // A programmer pulled during a run stays until its run ends (its board fails then).
        if (it->second.run)
            it->second.present = false;
        else
            programmers_.erase(it);
    }
    sink_->gone(device);
}

// stopping_ makes startRun refuse new runs; each unfinished run is cancelled and its round
// interrupted under the lock, and the threads are joined outside it because each run's thread
// takes mutex_ again at its end. A second call finds no joinable thread and returns false.
bool Service::stop() {
    std::vector<std::shared_ptr<Run>> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& [id, run] : runs_) {
            if (!run->done) {
                run->cancelled = true;
                if (run->round)
                    run->round->interrupt();
                running.push_back(run);
            }
        }
    }
    bool any = false;
    for (const auto& [id, run] : runs_) {
        if (run->thread.joinable()) {
            run->thread.join();
            // Threads of runs that had already finished are joined too, but only a run unfinished
            // at the stop makes the result true.
            any = any || std::find(running.begin(), running.end(), run) != running.end();
        }
    }
    events_.close();
    return any;
}

// ---------------------------------------------------------------------------------------------

bool Service::hostAllowed(const std::string& hostHeader) const {
    const QString host = fromUtf8(hostHeader);
    QString name;
    int port = 0;
    // parseListen also fails for an unbracketed IPv6 address such as "::1", which is then taken
    // whole as the name with port 80.
    if (!parseListen(host, name, port)) {
        // No port: the request went to port 80.
        name = host;
        if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
            name = name.mid(1, name.size() - 2);
        port = 80;
    }
    if (port != options_.port)
        return false;
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || name == options_.host)
        return true;
    // Listening on every address: a client may name the machine by an address, never by a DNS
    // name that a page elsewhere could point here.
    if (options_.host == QLatin1String("0.0.0.0") || options_.host == QLatin1String("::")) {
        // Listening on every address, a literal IPv4 address or any text made of hex digits,
        // colons and dots with at least one colon is accepted; a DNS name matches neither pattern.
        static const QRegularExpression ipv4(
            QStringLiteral("^(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){3}\\z"));
        static const QRegularExpression ipv6(QStringLiteral("^[0-9A-Fa-f:.]+\\z"));
        return ipv4.match(name).hasMatch() || (name.contains(QLatin1Char(':')) && ipv6.match(name).hasMatch());
    }
    // On loopback, another loopback address names the same service.
    return isLoopback(options_.host) && isLoopback(name);
}

bool Service::authorised(const ApiRequest& request) const {
    // With no token configured, every request is authorised.
    if (options_.token.isEmpty())
        return true;
    const std::string token = options_.token.toStdString();
    const auto header = request.headers.find("authorization");
    // A present Authorization header decides alone: a wrong one is refused even if the query holds
    // the right token, and the "Bearer " prefix is compared case-sensitively.
    if (header != request.headers.end()) {
        const std::string prefix = "Bearer ";
        return header->second.compare(0, prefix.size(), prefix) == 0 &&
               sameSecret(header->second.substr(prefix.size()), token);
    }
    // A browser's EventSource cannot send a header: the stream also takes the token in its query.
    if (request.path == "/api/v1/events") {
        const auto query = request.query.find("token");
        return query != request.query.end() && sameSecret(query->second, token);
    }
    return false;
}

ApiResponse Service::handle(const ApiRequest& request) {
    // The same header sum and body limit as the HTTP front, so handle() holds any ApiRequest it is
    // given to them.
    size_t headerBytes = 0;
    for (const auto& [name, value] : request.headers)
        headerBytes += name.size() + value.size() + 4;
    if (headerBytes > kMostHeaderBytes)
        return failure(431, QStringLiteral("the request's headers are larger than 16 KiB"), kExitUsage);
    if (request.body.size() > kMostBodyBytes)
        return failure(413, QStringLiteral("the request's body is larger than 64 KiB"), kExitUsage);
    // A missing Host is refused like a foreign one, and this check comes before every route, the
    // page included.
    const auto host = request.headers.find("host");
    if (host == request.headers.end() || !hostAllowed(host->second))
        return failure(403, QStringLiteral("the request's Host is neither the service's address nor localhost"),
                       kExitUsage);

    const std::string& path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // The page is served before the token check, so a browser can load it without credentials; its
    // policy lets inline scripts and styles run and lets connections go only to this origin.
    if (path == "/") {
        if (!get)
            return failure(405, QStringLiteral("the page is read with GET"), kExitUsage);
        ApiResponse r;
        r.contentType = "text/html; charset=utf-8";
        r.body = kWebPage;
        r.headers["Content-Security-Policy"] =
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
            "frame-ancestors 'none'";
        return r;
    }

    // From here on every route needs the token.
    if (!authorised(request)) {
        ApiResponse r = failure(401, QStringLiteral("a valid token is needed (Authorization: Bearer TOKEN)"), kExitUsage);
        r.headers["WWW-Authenticate"] = "Bearer";
        return r;
    }
    if (post) {
        const auto type = request.headers.find("content-type");
        // The media type is the text before any ';', compared exactly, so "application/json;
        // charset=utf-8" passes and "Application/JSON" does not.
        const std::string media = type == request.headers.end() ? std::string() : type->second.substr(0, type->second.find(';'));
        if (media != "application/json")
            return failure(415, QStringLiteral("a POST's Content-Type is application/json"), kExitUsage);
    }

    const std::string runs = "/api/v1/runs/";
    const auto wrongMethod = [] { return failure(405, QStringLiteral("method not allowed here"), kExitUsage); };
    if (path == "/api/v1/programmers")
        return get ? programmers() : wrongMethod();
    if (path == "/api/v1/jobs")
        return get ? jobs() : wrongMethod();
    if (path == "/api/v1/runs")
        return post ? startRun(request) : wrongMethod();
    if (path == "/api/v1/events") {
        if (!get)
            return wrongMethod();
        ApiResponse r;
        r.eventStream = true;
        r.contentType = "text/event-stream";
        // A Last-Event-ID that is not a plain decimal number is refused with 400 rather than
        // ignored; without the header lastEventId stays empty.
        const auto last = request.headers.find("last-event-id");
        if (last != request.headers.end()) {
            r.lastEventId = number(last->second);
            if (!r.lastEventId)
                return failure(400, QStringLiteral("Last-Event-ID is not an event number"), kExitUsage);
        }
        return r;
    }
    if (path == "/api/v1/records")
        return get ? records(request) : wrongMethod();
    if (path == "/api/v1/yield")
        return get ? yields() : wrongMethod();
    if (path == "/metrics")
        return get ? metrics() : wrongMethod();
    // "/api/v1/runs/12" reads run 12 with GET and "/api/v1/runs/12/cancel" cancels it with POST;
    // "/api/v1/runs/cancel" has nothing before the suffix, so it is not a cancel and fails as a
    // number with 404.
    if (path.compare(0, runs.size(), runs) == 0) {
        std::string rest = path.substr(runs.size());
        const std::string cancel = "/cancel";
        const bool cancelling = rest.size() > cancel.size() && rest.compare(rest.size() - cancel.size(), cancel.size(), cancel) == 0;
        if (cancelling)
            rest.resize(rest.size() - cancel.size());
        const std::optional<uint64_t> id = number(rest);
        if (!id)
            return failure(404, QStringLiteral("no such run"), kExitUsage);
        if (cancelling)
            return post ? cancelRun(*id) : wrongMethod();
        return get ? runState(*id) : wrongMethod();
    }
    return failure(404, QStringLiteral("no such resource"), kExitUsage);
}

// ---------------------------------------------------------------------------------------------

ApiResponse Service::programmers() {
    // The pointers into programmers_ stay valid because the lock is held until the array is built.
    std::vector<const Programmer*> list;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [device, p] : programmers_) {
        if (p.present)
            list.push_back(&p);
    }
    // Programmers with a board id come first, by ascending id, then those without one; ties go by
    // device path.
    std::stable_sort(list.begin(), list.end(), [](const Programmer* a, const Programmer* b) {
        if (a->boardId.has_value() != b->boardId.has_value())
            return a->boardId.has_value();
        if (a->boardId && *a->boardId != *b->boardId)
            return *a->boardId < *b->boardId;
        return a->device < b->device;
    });
    QJsonArray array;
    for (const Programmer* p : list) {
        array.append(QJsonObject{
            {QStringLiteral("device"), p->device},
            {QStringLiteral("board_id"), p->boardId ? QJsonValue(hex8(*p->boardId)) : QJsonValue()},
            {QStringLiteral("state"), p->state},
            {QStringLiteral("run"), p->run ? QJsonValue(qint64(*p->run)) : QJsonValue()},
            {QStringLiteral("last"), p->last.isEmpty() ? QJsonValue() : QJsonValue(p->last)}});
    }
    return json(200, array);
}

// Readable *.json and *.qvpkg files are listed in name order; a file that fails to parse or open
// is left out without an error. Plain job files are read on every call, packages through
// packagesListed_.
std::vector<Service::ListedJob> Service::listJobs() {
    const QDir folder(options_.jobsFolder);
    std::vector<ListedJob> list;
    const QStringList names = folder.entryList({QStringLiteral("*.json"), QStringLiteral("*.qvpkg")},
                                               QDir::Files | QDir::Readable, QDir::Name);
    const auto stepsOf = [](const Job& job) {
        QStringList steps;
        for (const Step& step : job.steps)
            steps << commandName(step.command);
        return steps;
    };
    for (const QString& name : names) {
        const QString file = folder.filePath(name);
        if (!isPackagePath(name)) {
            const ParsedJob parsed = readJobFile(file);
            if (parsed.ok)
                list.push_back({name, parsed.job.sha256, stepsOf(parsed.job), std::nullopt});
            continue;
        }
        // A package is opened (its signature and every member checked) once while it stays the same.
        const QFileInfo info(file);
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        {
            std::lock_guard<std::mutex> lock(packagesMutex_);
            const auto kept = packagesListed_.find(file);
            // A cached package is reused while its size and modification time are unchanged: a
            // good one indefinitely, a refused one for 60 seconds. Refused at time t, it is
            // skipped at t+30 s and opened again at t+61 s.
            if (kept != packagesListed_.end() && kept->second.size == info.size() &&
                kept->second.modified == info.lastModified() &&
                (kept->second.job || nowMs - kept->second.refusedAtMs < 60000)) {
                if (kept->second.job)
                    list.push_back(*kept->second.job);
                continue;
            }
        }
        // Opening happens outside packagesMutex_, which guards only the map; the entry stored last
        // for a file is the one kept.
        const PackagedJob packaged = openJobPackage(file, options_.defaults.trustFiles);
        OpenedForList opened;
        opened.size = info.size();
        opened.modified = info.lastModified();
        // refusedAtMs holds the time of this attempt either way; it matters only when the package
        // was refused.
        opened.refusedAtMs = nowMs;
        if (packaged.ok)
            opened.job = ListedJob{name, packaged.parsed.job.sha256, stepsOf(packaged.parsed.job), packaged.identity};
        std::lock_guard<std::mutex> lock(packagesMutex_);
        packagesListed_[file] = opened;
        if (opened.job)
            list.push_back(*opened.job);
    }
    return list;
}

ApiResponse Service::jobs() {
    const std::vector<ListedJob> list = listJobs();
    // What the packages with a limit have left, from the store the runs count in.
    QVector<PackageCounts> counts;
    QString countsError;
    bool countsKnown = false;
    // Counts are read only when some listed package has a limit and the service keeps records.
    const bool anyLimit = std::any_of(list.begin(), list.end(), [](const ListedJob& j) { return j.package && j.package->limit; });
    const QString& store = options_.defaults.recordPath;
    if (anyLimit && !store.isEmpty()) {
        // A database file the first board has not made yet has counted nothing.
        countsKnown = (!isServerUrl(store) && !QFileInfo::exists(store)) || readPackageCountsFrom(store, counts, countsError);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto date = [](const QDateTime& t) { return t.isValid() ? QJsonValue(t.toString(Qt::ISODate)) : QJsonValue(); };
    QJsonArray array;
    for (const ListedJob& j : list) {
        QJsonObject item{{QStringLiteral("name"), j.name},
                         {QStringLiteral("sha256"), j.sha256},
                         {QStringLiteral("steps"), QJsonArray::fromStringList(j.steps)}};
        if (j.package) {
            const PackageIdentity& p = *j.package;
            // allowed starts from the time window; with a limit and known counts, used is spent
            // plus reserved and left is max(0, limit - used). Limit 100, spent 97 and reserved 4
            // give used 101, left 0 and allowed false; with unknown counts, left is null and only
            // the window decides.
            bool allowed = insideWindow(p, now);
            QJsonValue left;
            if (p.limit && countsKnown) {
                qint64 used = 0;
                for (const PackageCounts& c : counts) {
                    if (c.package.packageId == p.packageId)
                        used = c.spent + c.reserved;
                }
                const qint64 boardsLeft = std::max<qint64>(0, *p.limit - used);
                left = boardsLeft;
                allowed = allowed && boardsLeft > 0;
            }
            item.insert(QStringLiteral("package"),
                        QJsonObject{{QStringLiteral("id"), p.packageId},
                                    {QStringLiteral("signer"), p.signerKeyId},
                                    {QStringLiteral("comment"), p.comment},
                                    {QStringLiteral("limit"), p.limit ? QJsonValue(*p.limit) : QJsonValue()},
                                    {QStringLiteral("left"), left},
                                    {QStringLiteral("not_before"), date(p.notBefore)},
                                    {QStringLiteral("not_after"), date(p.notAfter)},
                                    {QStringLiteral("allowed"), allowed}});
        }
        array.append(item);
    }
    return json(200, array);
}

namespace {

// The job file of a name in the jobs folder; empty when the name is refused or names no file.
QString jobFile(const QString& folder, const QString& name) {
    // Empty or over-255-character names, separators, colons, "..", a leading dot and NUL are
    // refused before the file system is touched.
    if (name.isEmpty() || name.size() > 255 || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QLatin1Char(':')) || name.contains(QLatin1String("..")) || name.startsWith(QLatin1Char('.')) ||
        name.contains(QChar(0)))
        return QString();
    const QString base = QDir(folder).canonicalPath();
    const QFileInfo file(QDir(folder).filePath(name));
    const QString real = file.canonicalFilePath();
    // canonicalFilePath is empty when the file does not exist, so a missing name and a broken link
    // both give an empty result.
    if (base.isEmpty() || real.isEmpty() || !QFileInfo(real).isFile())
        return QString();
    // A link may point elsewhere in the folder, never out of it.
    if (!real.startsWith(base + QLatin1Char('/')))
        return QString();
    return real;
}

}  // namespace

// Everything that can fail without the lock (the body, the job file, ProductionJob::prepare) fails
// before any programmer is looked at or taken.
ApiResponse Service::startRun(const ApiRequest& request) {
    // A key given twice is refused before Qt reads the body: Qt would leak the value it drops.
    const QByteArray text = QByteArray::fromStdString(request.body);
    if (const QString repeated = repeatedJsonKey(text); !repeated.isEmpty())
        return failure(400, QStringLiteral("\"%1\" is given twice").arg(repeated.left(64)), kExitUsage);
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return failure(400, QStringLiteral("the body is not a JSON object"), kExitUsage);
    const QJsonObject body = doc.object();
    // Only job, devices and tag are accepted; any other key is a 400 that names it, cut to 64
    // characters.
    for (const QString& key : body.keys()) {
        if (key != QLatin1String("job") && key != QLatin1String("devices") && key != QLatin1String("tag"))
            return failure(400, QStringLiteral("unknown field \"%1\"").arg(key.left(64)), kExitUsage);
    }
    if (!body.value(QStringLiteral("job")).isString())
        return failure(400, QStringLiteral("\"job\" is the name of a job file"), kExitUsage);
    const QString name = body.value(QStringLiteral("job")).toString();
    QString tag;
    if (body.contains(QStringLiteral("tag"))) {
        if (!body.value(QStringLiteral("tag")).isString())
            return failure(400, QStringLiteral("\"tag\" is a text"), kExitUsage);
        tag = body.value(QStringLiteral("tag")).toString();
        // The limit counts QString length, that is UTF-16 units.
        if (tag.size() > 256 || tag.contains(QLatin1Char('\n')) || tag.contains(QLatin1Char('\r')))
            return failure(400, QStringLiteral("\"tag\" is one line of at most 256 characters"), kExitUsage);
    }
    QStringList wanted;
    const QJsonValue devices = body.value(QStringLiteral("devices"));
    // A missing "devices" or the string "all" means every present programmer; a list holds 1 to 64
    // strings of 1 to 512 characters; any other value is refused.
    if (devices.isUndefined() || devices == QJsonValue(QStringLiteral("all"))) {
        wanted << QStringLiteral("all");
    } else if (devices.isArray() && !devices.toArray().isEmpty() && devices.toArray().size() <= 64) {
        for (const QJsonValue& d : devices.toArray()) {
            if (!d.isString() || d.toString().isEmpty() || d.toString().size() > 512)
                return failure(400, QStringLiteral("\"devices\" lists device paths or \"board:0xID\""), kExitUsage);
            wanted << d.toString();
        }
    } else {
        return failure(400, QStringLiteral("\"devices\" is \"all\" or a list of device paths or \"board:0xID\""),
                       kExitUsage);
    }

    const QString file = jobFile(options_.jobsFolder, name);
    if (file.isEmpty())
        return failure(404, QStringLiteral("no job \"%1\" in the jobs folder").arg(name.left(255)), kExitFileProblem);
    // The same checks as qv310 run, before any programmer is chosen.
    JobRequest jobRequest = options_.defaults;
    jobRequest.jobFile = file;
    JobFailure refused;
    // A refused job answers 422 with the message and exit code prepare gave.
    std::unique_ptr<ProductionJob> job = ProductionJob::prepare(jobRequest, refused);
    if (!job)
        return failure(422, refused.message, refused.code);

    auto run = std::make_shared<Run>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock stop() takes, so no run is added once stop has collected the
        // running ones.
        if (stopping_)
            return failure(503, QStringLiteral("the service is stopping"), kExitInterrupted);
        QStringList chosen;
        for (const QString& choice : wanted) {
            QStringList add;
            if (choice == QLatin1String("all")) {
                for (const auto& [device, p] : programmers_) {
                    if (p.present)
                        add << device;
                }
                // "all" with nothing present fails the whole request, whatever the other choices
                // would find.
                if (add.isEmpty())
                    return failure(404, QStringLiteral("no programmer attached"), kExitNoProgrammer);
            } else if (choice.startsWith(QLatin1String("board:"))) {
                static const QRegularExpression pattern(QStringLiteral("^board:0[xX]([0-9A-Fa-f]{1,8})$"));
                const QRegularExpressionMatch match = pattern.match(choice);
                if (!match.hasMatch())
                    return failure(400, QStringLiteral("\"%1\" is not \"board:0x\" and 1 to 8 hexadecimal digits")
                                            .arg(choice.left(64)),
                                   kExitUsage);
                // At most 8 hex digits, so the value fits in 32 bits; several programmers with the
                // same id are refused because a board choice must name exactly one.
                const uint32_t id = uint32_t(match.captured(1).toULong(nullptr, 16));
                for (const auto& [device, p] : programmers_) {
                    if (p.present && p.boardId == id)
                        add << device;
                }
                if (add.isEmpty())
                    return failure(404, QStringLiteral("no attached programmer reports board id %1").arg(hex8(id)),
                                   kExitNoProgrammer);
                if (add.size() > 1)
                    return failure(400, QStringLiteral("several programmers report board id %1; choose them by path")
                                            .arg(hex8(id)),
                                   kExitUsage);
            } else {
                const auto it = programmers_.find(choice);
                if (it == programmers_.end() || !it->second.present)
                    return failure(404, QStringLiteral("programmer %1 is not attached").arg(choice.left(512)),
                                   kExitNoProgrammer);
                add << choice;
            }
            // A programmer named twice, for example by its path and by its board id, is added
            // once.
            for (const QString& d : add) {
                if (!chosen.contains(d))
                    chosen << d;
            }
        }
        // A chosen programmer already in a run refuses the whole request with 409, and none is
        // taken.
        for (const QString& d : chosen) {
            if (programmers_[d].run)
                return failure(409, QStringLiteral("programmer %1 is running run %2").arg(d).arg(*programmers_[d].run),
                               kExitUsage);
        }
        // Every chosen programmer is taken before the answer: a second request for one of them
        // finds it running.
        run->id = nextRun_++;
        run->job = name;
        run->jobSha256 = job->plan().jobSha256;
        run->devices = chosen;
        for (const QString& d : chosen) {
            Programmer& p = programmers_[d];
            p.run = run->id;
            p.state = QStringLiteral("running");
        }
        runs_[run->id] = run;
        // The oldest finished runs are forgotten.
        while (runs_.size() > kKeptRuns) {
            const auto oldest = std::find_if(runs_.begin(), runs_.end(), [](const auto& r) { return r.second->done; });
            if (oldest == runs_.end())
                break;
            if (oldest->second->thread.joinable())
                oldest->second->thread.join();
            runs_.erase(oldest);
        }
        // Started under the lock, after the run is in runs_ and its programmers are marked, so
        // nothing finds the thread without its entry.
        run->thread = std::thread(&Service::runBoards, this, run, std::move(job), tag);
    }
    return json(202, QJsonObject{{QStringLiteral("run"), qint64(run->id)}});
}

void Service::runBoards(std::shared_ptr<Run> run, std::unique_ptr<ProductionJob> job, QString tag) {
    QElapsedTimer clock;
    clock.start();
    QVector<BoardSummary> boards;
    int code = kExitOk;
    {
        // The round exists only in this scope; run->round points at it only between the two locked
        // blocks below.
        Round round(*job, run->devices, tag, *sink_);
        sink_->begin(run->devices);
        JobFailure failure;
        if (!round.plan(failure)) {
            sink_->error(QString(), QString(), failure.message, failure.code);
            code = failure.code;
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Registering the round under mutex_ lets cancelRun and stop interrupt it; a
                // cancel that came earlier only set cancelled, so it is applied here.
                run->round = &round;
                if (run->cancelled)
                    round.interrupt();
            }
            // A round that does not start counts as interrupted: its programmers are given back
            // and the run ends with kExitInterrupted.
            const bool started = round.start();
            if (started)
                boards = round.wait();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                run->round = nullptr;
            }
            if (started) {
                code = Round::exitCode(boards);
            } else {
                round.giveBack();
                sink_->error(QString(), QString(), QStringLiteral("interrupted"), kExitInterrupted);
                code = kExitInterrupted;
            }
        }
        // Rows kept locally instead of in the record store are reported with the spool path.
        if (job->records() && job->records()->rowsKeptLocally() > 0)
            sink_->keptLocally(job->records()->rowsKeptLocally(), spoolPath());
    }
    // Summaries with a board id come first, by ascending id; those without keep their order.
    std::stable_sort(boards.begin(), boards.end(), [](const BoardSummary& a, const BoardSummary& b) {
        if (a.boardId.has_value() != b.boardId.has_value())
            return a.boardId.has_value();
        return a.boardId && *a.boardId < *b.boardId;
    });
    sink_->finish(boards, code);

    // The final state is written under one lock, so runState never shows a run done without its
    // boards and exit code.
    std::lock_guard<std::mutex> lock(mutex_);
    run->boards = boards;
    run->exitCode = code;
    run->done = true;
    for (const QString& d : run->devices) {
        const auto it = programmers_.find(d);
        if (it == programmers_.end())
            continue;
        Programmer& p = it->second;
        p.run.reset();
        // A programmer pulled during the run, left in place by programmerWent, is removed now.
        if (!p.present) {
            programmers_.erase(it);
            continue;
        }
        const auto board = std::find_if(boards.begin(), boards.end(), [&](const BoardSummary& b) { return b.device == d; });
        // "ready" when no summary names the device, "pass" for kExitOk, otherwise "fail".
        p.state = board == boards.end() ? QStringLiteral("ready")
                                        : board->exitCode == kExitOk ? QStringLiteral("pass") : QStringLiteral("fail");
    }
    for (const BoardSummary& b : boards)
        ++boardsByJob_[{run->job, b.exitCode == kExitOk ? QStringLiteral("pass") : QStringLiteral("fail")}];
    const double seconds = double(clock.elapsed()) / 1000.0;
    // Buckets are cumulative: a 7 s run increments the 10, 20, 30, 60, 120, 300 and 600 buckets,
    // and a run over 600 s counts only in runsCounted_, the +Inf bucket.
    for (size_t i = 0; i < runSecondsBuckets_.size(); ++i) {
        if (seconds <= kRunSecondsBounds[i])
            ++runSecondsBuckets_[i];
    }
    runSecondsSum_ += seconds;
    ++runsCounted_;
}

// A result for a device no longer in programmers_ is dropped.
void Service::noteResult(const QJsonObject& result) {
    const QString device = result.value(QStringLiteral("device")).toString();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = programmers_.find(device);
    if (it != programmers_.end())
        it->second.last = result;
}

// An unknown id, including a run dropped past kKeptRuns, answers 404; exit_code is null until the
// run is done.
ApiResponse Service::runState(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = runs_.find(id);
    if (it == runs_.end())
        return failure(404, QStringLiteral("no run %1").arg(id), kExitUsage);
    const Run& run = *it->second;
    QJsonArray boards;
    for (const BoardSummary& b : run.boards)
        boards.append(boardSummaryJson(b));
    return json(200, QJsonObject{{QStringLiteral("run"), qint64(run.id)},
                                 {QStringLiteral("job"), run.job},
                                 {QStringLiteral("state"), run.done ? QStringLiteral("done") : QStringLiteral("running")},
                                 {QStringLiteral("exit_code"), run.done ? QJsonValue(run.exitCode) : QJsonValue()},
                                 {QStringLiteral("boards"), boards}});
}

// A cancel answers 202 even for a finished run; a run whose round is not yet registered only gets
// cancelled set, which runBoards applies once it registers the round.
ApiResponse Service::cancelRun(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = runs_.find(id);
    if (it == runs_.end())
        return failure(404, QStringLiteral("no run %1").arg(id), kExitUsage);
    Run& run = *it->second;
    run.cancelled = true;
    if (run.round)
        run.round->interrupt();
    return json(202, QJsonObject{{QStringLiteral("run"), qint64(run.id)}});
}

ApiResponse Service::records(const ApiRequest& request) {
    if (options_.defaults.recordPath.isEmpty())
        return failure(404, QStringLiteral("the service keeps no records (start it with --record)"), kExitUsage);
    // Defaults: rows after 0, at most 100 of them. A token key is skipped; any other key, a value
    // that is not a number, or a limit outside 1..kMostRecords answers 400.
    uint64_t after = 0;
    uint64_t limit = 100;
    for (const auto& [key, value] : request.query) {
        const std::optional<uint64_t> n = number(value);
        if (key == "after" && n) {
            after = *n;
        } else if (key == "limit" && n && *n >= 1 && *n <= uint64_t(kMostRecords)) {
            limit = *n;
        } else if (key != "token") {
            return failure(400, QStringLiteral("the records take after=ROWID and limit=1..1000"), kExitUsage);
        }
    }
    QJsonArray rows;
    const QString& store = options_.defaults.recordPath;
    // A database file the first board has not made yet holds no rows.
    if (!isServerUrl(store) && !QFileInfo::exists(store))
        return json(200, rows);
    RowExporter exporter(
        [&rows](const QByteArray& line) {
            // Each exported line is parsed back into an object; returning true lets the export go
            // on.
            rows.append(QJsonDocument::fromJson(line).object());
            return true;
        },
        false);
    // Only the rows asked for are read, however large the store.
    RowRange range;
    // after is clamped to the largest qint64 so the cast cannot turn it negative.
    range.after = qint64(std::min<uint64_t>(after, uint64_t(std::numeric_limits<qint64>::max())));
    range.most = qint64(limit);
    QString error;
    if (!exportRecordsFrom(store, exporter, error, range))
        return failure(500, redactMessage(error, store), kExitFileProblem);
    return json(200, rows);
}

ApiResponse Service::yields() {
    if (options_.defaults.recordPath.isEmpty())
        return failure(404, QStringLiteral("the service keeps no records (start it with --record)"), kExitUsage);
    QVector<JobYield> list;
    QString error;
    if (!readYieldsFrom(options_.defaults.recordPath, list, error))
        return failure(500, redactMessage(error, options_.defaults.recordPath), kExitFileProblem);
    // The jobs of the folder by their digests, so that a yield names its job.
    std::map<QString, QString> names;
    // emplace keeps the first name for a digest, so of two files holding the same job the one
    // first in name order names the yield; a digest no listed job has gets a null name.
    for (const ListedJob& j : listJobs())
        names.emplace(j.sha256, j.name);
    QJsonArray array;
    for (const JobYield& y : list) {
        QJsonArray reasons;
        for (const JobYield::Reason& r : y.reasons)
            reasons.append(QJsonObject{{QStringLiteral("reason"), r.reason}, {QStringLiteral("boards"), r.boards}});
        const auto name = names.find(y.job);
        array.append(QJsonObject{{QStringLiteral("job"), y.job},
                                 {QStringLiteral("name"), name == names.end() ? QJsonValue() : QJsonValue(name->second)},
                                 {QStringLiteral("boards"), y.boards},
                                 {QStringLiteral("first_pass"), y.passedFirstTime},
                                 {QStringLiteral("yield_percent"), y.percent()},
                                 {QStringLiteral("reasons"), reasons}});
    }
    return json(200, array);
}

namespace {

// Backslashes, quotes and newlines are escaped as label values require: a"b becomes a\"b and a
// line break becomes \n.
std::string label(const QString& value) {
    std::string out;
    for (char c : value.toStdString()) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

ApiResponse Service::metrics() {
    std::string out;
    // Read under mutex_, so the counters match each other; the result label is only "pass" or
    // "fail" and needs no escaping.
    std::lock_guard<std::mutex> lock(mutex_);
    out += "# HELP qv310_boards_total Boards run by the service, by job and result.\n"
           "# TYPE qv310_boards_total counter\n";
    for (const auto& [key, count] : boardsByJob_)
        out += "qv310_boards_total{job=\"" + label(key.first) + "\",result=\"" + key.second.toStdString() + "\"} " +
               std::to_string(count) + "\n";
    out += "# HELP qv310_run_seconds Wall time of the service's runs.\n# TYPE qv310_run_seconds histogram\n";
    for (size_t i = 0; i < runSecondsBuckets_.size(); ++i) {
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", kRunSecondsBounds[i]);
        out += "qv310_run_seconds_bucket{le=\"" + std::string(bound) + "\"} " + std::to_string(runSecondsBuckets_[i]) + "\n";
    }
    char sum[64];
    std::snprintf(sum, sizeof sum, "%.3f", runSecondsSum_);
    // The +Inf bucket equals the count of all runs counted.
    out += "qv310_run_seconds_bucket{le=\"+Inf\"} " + std::to_string(runsCounted_) + "\n";
    out += "qv310_run_seconds_sum " + std::string(sum) + "\n";
    out += "qv310_run_seconds_count " + std::to_string(runsCounted_) + "\n";
    size_t present = 0;
    for (const auto& [device, p] : programmers_)
        present += p.present ? 1 : 0;
    out += "# HELP qv310_programmers_present Programmers the service owns now.\n"
           "# TYPE qv310_programmers_present gauge\nqv310_programmers_present " +
           std::to_string(present) + "\n";
    out += "# HELP qv310_events_dropped_total Event-stream clients cut off for not keeping up.\n"
           "# TYPE qv310_events_dropped_total counter\nqv310_events_dropped_total " +
           std::to_string(events_.dropped()) + "\n";
    ApiResponse r;
    // The Prometheus text exposition format, version 0.0.4.
    r.contentType = "text/plain; version=0.0.4";
    r.body = out;
    return r;
}

}  // namespace qv::serve
