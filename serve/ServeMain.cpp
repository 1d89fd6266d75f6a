/*
 * Runs the HTTP front of the service: cpp-httplib takes each request on a pool thread, answer()
 * turns it into an ApiRequest for Service::handle and writes back the ApiResponse, or keeps the
 * connection open as a server-sent event stream fed by the service's event log.
 * ServiceProcess::exec binds the port, creates the Service only then, and starts listening on a
 * second thread. It then runs a Qt event loop on the calling thread, where the programmer roster
 * reports arrivals and departures to the service. requestStop() ends that loop from any thread
 * through QueuedCalls under loopMutex_, and exec then stops the service before the server.
 */
#include "ServeMain.h"

#include "engine/Probe.h"
#include "qtsupport/QueuedCalls.h"
#include "usb/ProgrammerRoster.h"

#include <httplib.h>

#include <QEventLoop>

#include <algorithm>
#include <cctype>
#include <thread>

namespace qv::serve {

namespace {

// Each byte goes through unsigned char, so bytes above 127 reach std::tolower without undefined
// behaviour; header names are stored and compared in this lowercase form.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The headers whose repetition would make a request ambiguous.
bool singleHeader(const std::string& name) {
    return name == "host" || name == "authorization" || name == "content-type" || name == "last-event-id";
}

void answer(Service& service, const httplib::Request& req, httplib::Response& res) {
    ApiRequest request;
    request.method = req.method;
    request.path = req.path;
    for (const auto& [key, value] : req.params) {
        if (request.query.count(key)) {
            res.status = 400;
            res.set_content(R"({"error":"a query parameter is repeated","exit_code":2})", "application/json");
            return;
        }
        request.query[key] = value;
    }
    // Each header counts its name, its value and 4 more bytes, the same sum Service::handle checks
    // again; for example "Host: localhost:8080" counts 4 + 14 + 4 = 22.
    size_t headerBytes = 0;
    for (const auto& [key, value] : req.headers)
        headerBytes += key.size() + value.size() + 4;
    if (headerBytes > kMostHeaderBytes) {
        res.status = 431;
        res.set_content(R"({"error":"the request's headers are larger than 16 KiB","exit_code":2})", "application/json");
        return;
    }
    for (const auto& [key, value] : req.headers) {
        const std::string name = lower(key);
        if (request.headers.count(name) && singleHeader(name)) {
            res.status = 400;
            res.set_content(R"({"error":"a header is repeated","exit_code":2})", "application/json");
            return;
        }
        // Repeats of any header other than the four single ones overwrite, so the last value wins.
        request.headers[name] = value;
    }
    request.body = req.body;

    const ApiResponse response = service.handle(request);
    res.status = response.status;
    for (const auto& [key, value] : response.headers)
        res.set_header(key.c_str(), value);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    if (!response.eventStream) {
        res.set_content(response.body, response.contentType.c_str());
        return;
    }

    // attach() sets replayFrom, which the stream's first event carries as its id; the
    // Last-Event-ID value is passed only when the client sent one.
    uint64_t replayFrom = 0;
    const std::shared_ptr<EventLog::Client> client =
        service.events().attach(response.lastEventId ? &*response.lastEventId : nullptr, replayFrom);
    // A null client means the log already holds EventLog::kMostClients clients; the 503 asks the
    // client to come back after 15 seconds.
    if (!client) {
        res.status = 503;
        res.set_header("Retry-After", "15");
        res.set_content("{\"error\":\"as many event-stream clients as the service takes (" +
                            std::to_string(EventLog::kMostClients) + ") are attached\",\"exit_code\":2}",
                        "application/json");
        return;
    }
    const std::string hello = service.helloEvent().toStdString();
    bool helloSent = false;
    // helloSent lives in the mutable lambda: the first call writes only the hello event with a
    // 2000 ms reconnect delay, and each later call blocks in next() for up to 15 seconds.
    // Returning false ends the response.
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, hello, replayFrom, helloSent](size_t, httplib::DataSink& sink) mutable {
            std::string out;
            if (!helloSent) {
                helloSent = true;
                out = "retry: 2000\nid: " + std::to_string(replayFrom) + "\ndata: " + hello + "\n\n";
                return sink.write(out.data(), out.size());
            }
            std::vector<StreamEvent> events;
            if (!client->next(events, std::chrono::seconds(15)))
                return false;  // cut off for not keeping up, or the service stops
            if (events.empty()) {
                out = ": still here\n\n";  // finds a client that has gone
            }
            for (const StreamEvent& e : events)
                out += "id: " + std::to_string(e.id) + "\ndata: " + e.json.toStdString() + "\n\n";
            return sink.is_writable() && sink.write(out.data(), out.size());
        },
        [&service, client](bool) { service.events().detach(client); });
}

}  // namespace

ServiceProcess::ServiceProcess(ServeOptions options, std::function<void(const QString&, int)> onListening)
    : options_(std::move(options)), onListening_(std::move(onListening)) {}

ServiceProcess::~ServiceProcess() = default;

// The flag is set under the same mutex exec uses to publish its loop, so a stop asked before the
// loop exists is caught by exec's own check of stopAsked_ and is never lost.
void ServiceProcess::requestStop() {
    std::lock_guard<std::mutex> lock(loopMutex_);
    stopAsked_.store(true);
    if (calls_) {
        QEventLoop* loop = loop_;
        calls_->post([loop] { loop->quit(); });
    }
}

int ServiceProcess::exec(QString& error) {
    httplib::Server server;
    // Each connection, including every open event stream, holds one of the kServerThreads pool
    // threads for as long as it lasts.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_payload_max_length(kMostBodyBytes);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(5);
    // Headers and body leave in separate writes: without this, Nagle holds the second until the
    // client acknowledges the first, and a delayed acknowledgement makes every answer 40 ms late.
    server.set_tcp_nodelay(true);
    // Made once the port is known: its Host check needs it.
    std::unique_ptr<Service> service;
    // service is dereferenced without a check: the listening thread starts only after service is
    // made and is joined before service is reset, so no request sees it empty.
    const auto handler = [&service](const httplib::Request& req, httplib::Response& res) { answer(*service, req, res); };
    // Every method and path reaches the same handler; Service::handle does all routing, so an
    // unknown path gets its JSON 404.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
    // The library's own refusals (a body over the limit, a malformed request) as JSON errors too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content("{\"error\":\"HTTP status " + std::to_string(res.status) + "\",\"exit_code\":2}",
                            "application/json");
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"error":"internal error","exit_code":4})", "application/json");
    });
    // Port 0 lets the system choose and returns the chosen port; otherwise bind_to_port's success
    // maps to the given port and its failure to -1.
    const int port = options_.port == 0 ? server.bind_to_any_port(options_.host.toStdString())
                                        : (server.bind_to_port(options_.host.toStdString(), options_.port) ? options_.port : -1);
    if (port <= 0) {
        error = QStringLiteral("cannot listen on %1:%2").arg(options_.host).arg(options_.port);
        return 2;
    }
    // The real port is written back before the Service copies the options, because hostAllowed
    // compares each Host header's port with it.
    options_.port = port;
    service = std::make_unique<Service>(options_);
    std::thread listening([&server] { server.listen_after_bind(); });
    if (onListening_)
        onListening_(options_.host, port);

    QEventLoop loop;
    QueuedCalls calls;
    ProgrammerRoster roster;
    QObject::connect(&roster, &ProgrammerRoster::programmerCame, &loop, [&service](const QString& device) {
        // A programmer a run holds comes back to that run (after a firmware update): opening it
        // here would take it from the run.
        if (const auto held = service->heldBoardId(device)) {
            service->programmerCame(device, *held);
            return;
        }
        // Asked for its board id at once: nothing runs on a programmer the service has not
        // listed yet.
        const QVector<engine::ListedProgrammer> probed = engine::probeProgrammers({device});
        const std::optional<uint32_t> id = probed.isEmpty() ? std::nullopt : probed.first().boardId;
        if (service->owns(device, id))
            service->programmerCame(device, id);
    });
    QObject::connect(&roster, &ProgrammerRoster::programmerWent, &loop,
                     [&service](const QString& device) { service->programmerWent(device); });
    roster.search();

    {
        // Publishing the pointers and checking stopAsked_ under loopMutex_ means requestStop
        // either sees the pointers and posts the quit itself, or has already set the flag that is
        // checked here.
        std::lock_guard<std::mutex> lock(loopMutex_);
        loop_ = &loop;
        calls_ = &calls;
        if (stopAsked_.load())
            calls.post([&loop] { loop.quit(); });
    }
    loop.exec();
    {
        std::lock_guard<std::mutex> lock(loopMutex_);
        // Cleared before loop and calls go out of scope, so a later requestStop posts nothing to
        // destroyed objects.
        loop_ = nullptr;
        calls_ = nullptr;
    }

    // The service is stopped first: its runs are joined and its event log closed, which ends the
    // streams' next() calls and frees their threads, so server.stop() and the join can finish. The
    // result is 130 only when some run was still running.
    const bool stoppedBoards = service->stop();
    server.stop();
    listening.join();
    service.reset();
    return stoppedBoards ? 130 : 0;
}

}  // namespace qv::serve
