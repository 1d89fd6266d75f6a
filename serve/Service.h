#pragma once

#include "EventLog.h"

#include "engine/Events.h"
#include "engine/ProductionJob.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::engine {
class Round;
}

namespace qv::serve {

// How the service was started (qv310 serve's command line).
struct ServeOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = 8310;
    QString jobsFolder;  // where jobs are found by name
    QString token;       // empty: no token asked (loopback only)
    // -d: the programmers the service owns (paths or "board:0x..."); empty or "all": every one.
    QStringList devices;
    // What every job runs with, as qv310 run's options give it.
    engine::JobRequest defaults;
};

// The limits of what a client may send.
constexpr size_t kMostBodyBytes = 64 * 1024;
constexpr size_t kMostHeaderBytes = 16 * 1024;
constexpr int kMostRecords = 1000;

// One HTTP request as the service judges it; header names in lower case.
struct ApiRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct ApiResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
    // The event stream: the request passed every check; the server streams from events().
    bool eventStream = false;
    std::optional<uint64_t> lastEventId;
};

// The service: the programmers it owns, the runs on them, the events, and every request's
// answer. The HTTP server and the programmer roster around it are ServeMain's; everything here
// is safe from any thread.
class Service {
  public:
    explicit Service(ServeOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    ApiResponse handle(const ApiRequest& request);
    EventLog& events() { return events_; }
    // The hello event a stream opens with.
    QByteArray helloEvent() const;

    // A programmer came (with the board id its handshake reported) or went.
    void programmerCame(const QString& device, std::optional<uint32_t> boardId);
    void programmerWent(const QString& device);
    // The board id of a programmer that a run holds (it went and comes back, as after a firmware
    // update): it must not be opened to be asked again. None for any other.
    std::optional<std::optional<uint32_t>> heldBoardId(const QString& device) const;
    // Whether -d lets the service own this programmer.
    bool owns(const QString& device, std::optional<uint32_t> boardId) const;

    // Stops every running board (each ends in its row as interrupted) and waits for the runs;
    // no new run starts afterwards. True when a board was running.
    bool stop();

  private:
    struct Programmer {
        QString device;
        std::optional<uint32_t> boardId;
        bool present = true;
        QString state = QStringLiteral("ready");
        std::optional<uint64_t> run;
        QJsonObject last;  // the last result event of its board
    };
    struct Run {
        uint64_t id = 0;
        QString job;
        QString jobSha256;
        QStringList devices;
        bool done = false;
        int exitCode = 0;
        QVector<engine::BoardSummary> boards;
        bool cancelled = false;
        engine::Round* round = nullptr;
        std::thread thread;
    };
    class Sink;
    // A job of the jobs folder as the service lists it: a job file, or a signed package that
    // opened against the trusted keys.
    struct ListedJob {
        QString name;
        QString sha256;
        QStringList steps;
        std::optional<engine::PackageIdentity> package;
    };
    // A package opened for the list, kept while its file stays the same (a refused one for a
    // minute: its dates may begin).
    struct OpenedForList {
        qint64 size = -1;
        QDateTime modified;
        std::optional<ListedJob> job;
        qint64 refusedAtMs = 0;
    };
    std::vector<ListedJob> listJobs();

    ApiResponse programmers();
    ApiResponse jobs();
    ApiResponse startRun(const ApiRequest& request);
    ApiResponse runState(uint64_t id);
    ApiResponse cancelRun(uint64_t id);
    ApiResponse records(const ApiRequest& request);
    ApiResponse yields();
    ApiResponse metrics();
    void runBoards(std::shared_ptr<Run> run, std::unique_ptr<engine::ProductionJob> job, QString tag);
    void noteResult(const QJsonObject& result);
    bool hostAllowed(const std::string& host) const;
    bool authorised(const ApiRequest& request) const;

    const ServeOptions options_;
    EventLog events_;
    std::unique_ptr<Sink> sink_;

    std::mutex packagesMutex_;
    std::map<QString, OpenedForList> packagesListed_;

    mutable std::mutex mutex_;
    std::map<QString, Programmer> programmers_;
    std::map<uint64_t, std::shared_ptr<Run>> runs_;
    uint64_t nextRun_ = 1;
    bool stopping_ = false;
    // Figures for /metrics.
    std::map<std::pair<QString, QString>, uint64_t> boardsByJob_;  // (job, pass|fail) -> boards
    std::vector<uint64_t> runSecondsBuckets_;
    double runSecondsSum_ = 0;
    uint64_t runsCounted_ = 0;
};

// Parses "HOST:PORT" ("[::1]:8310" for IPv6). False when it is not one.
bool parseListen(const QString& text, QString& host, int& port);
// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(const QString& host);
// Equal texts, in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace qv::serve
