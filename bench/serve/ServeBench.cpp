// The line's service against the console program, on eight realistic virtual programmers:
//   - a gang run started through the API (POST /api/v1/runs, waited for with GET /api/v1/runs/ID)
//     against the same job run by `qv310 run -d … -d …` (goal: <= 1.01 x its wall time);
//   - the same API run with 50 event-stream clients attached (goal: <= 1.01 x without them);
//   - GET /api/v1/programmers while those runs go on (goal: p99 <= 10 ms);
//   - the service idle with the eight programmers and 10 event-stream clients (goal: <= 1 % of a
//     core, from /proc/PID/stat).
// Each repetition runs the three runs in turn (the console run first, while no service holds the
// programmers; then a service is started for the two API runs and stopped again), so a change in
// the machine's load touches all three alike; the figures are medians over the repetitions.
//
// Run: qv310-bench-serve --qv310 PATH [--gang N] [--clients N] [--idle-clients N]
//                        [--idle-seconds S] [--reps N] [--usb full|high]
#include "common/BenchSupport.h"
#include "common/ProgrammerProcess.h"
#include "vprog/VirtualProgrammer.h"

#include <httplib.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using qvbench::ProgrammerProcess;

constexpr int32_t kMcuCodeBytes = 454656;
constexpr uint32_t kSpiFlashId = 0x1C4016;

// Converts a steady-clock duration to seconds as a double, so 1500 ms gives 1.5.
double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes the vector by value, so sorting leaves the caller's list in its order; {3, 1, 2} gives 2,
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Binding to port 0 on the loopback address lets the kernel pick an unused port, which getsockname
// then reads back; the socket is closed again before the service is told to listen there, and 0
// comes back when bind or getsockname fails.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// User plus system CPU seconds of a process so far.
double processCpuSeconds(pid_t pid) {
    // An unreadable file, for a process already gone, leaves the line empty, so the search below
    // finds no parenthesis and the function returns 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name sits in parentheses and may itself hold spaces or parentheses, so the
    // fields are found from the last closing parenthesis rather than by splitting the whole line.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    // Skips the parenthesis and the space after it, so fields[0] is the state (field 3) and field
    // N lands in fields[N - 3].
    size_t at = close + 2;
    while (at < stat.size()) {
        const size_t space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    // utime and stime are fields 14 and 15, which are fields[11] and fields[12], so at least 13
    // fields must have been read.
    if (fields.size() < 13)
        return 0;
    // utime and stime count clock ticks; dividing by the ticks per second from sysconf gives
    // seconds.
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// `qv310 serve` in a child process, stopped with SIGTERM.
class Service {
  public:
    // The port is chosen before the child starts, so the listen address and every later client
    // agree on it.
    Service(const std::string& qv310, const std::string& jobs, const std::vector<std::string>& devices,
            const std::string& logPath, size_t expectedProgrammers)
        : port_(freePort()) {
        std::vector<std::string> args = {qv310, "serve", "--listen", "127.0.0.1:" + std::to_string(port_),
                                         "--jobs", jobs};
        for (const std::string& device : devices) {
            args.push_back("-d");
            args.push_back(device);
        }
        pid_ = qvbench::startChild(args, logPath, true);
        // Ready when it lists every programmer.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        // Polls every 100 ms for up to 60 s; when the child could not be started (pid_ not above
        // 0) nothing is polled and ready() stays false.
        while (pid_ > 0 && Clock::now() < deadline) {
            httplib::Client client("127.0.0.1", port_);
            if (auto answer = client.Get("/api/v1/programmers")) {
                // A 200 answer alone is not enough: the listed array must hold exactly the
                // expected number of programmers, so a service still opening devices is not taken
                // as ready.
                if (answer->status == 200 &&
                    size_t(QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).array().size()) ==
                        expectedProgrammers) {
                    ready_ = true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Waiting for the child after SIGTERM means the next repetition's console run starts only once
    // this service has exited, so it no longer holds the programmers.
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Starts the job on every programmer and waits for the run's end; the wall time from the
    // request to the answer that says it is done, negative when the run failed.
    double run(const std::string& job) {
        httplib::Client client("127.0.0.1", port_);
        // One kept-alive connection serves the POST and every status poll, so each poll does not
        // open a new connection while the time is being taken.
        client.set_keep_alive(true);
        // The job is named by its file name inside the folder passed as --jobs; "all" runs it on
        // every programmer the service holds.
        const std::string body = "{\"job\": \"" + job + "\", \"devices\": \"all\", \"tag\": \"bench\"}";
        const Clock::time_point t0 = Clock::now();
        auto started = client.Post("/api/v1/runs", body, "application/json");
        // Only 202 counts as a started run; any other answer or none at all returns -1.
        if (!started || started->status != 202) {
            std::fprintf(stderr, "POST /api/v1/runs: %s\n", started ? started->body.c_str() : "no answer");
            return -1;
        }
        // The run id may arrive as a JSON string or a number; both become the path of the status
        // resource.
        const QJsonValue run = QJsonDocument::fromJson(QByteArray::fromStdString(started->body)).object().value("run");
        const std::string path = "/api/v1/runs/" + (run.isString() ? run.toString().toStdString()
                                                                    : std::to_string(run.toVariant().toLongLong()));
        for (;;) {
            auto answer = client.Get(path);
            if (!answer || answer->status != 200) {
                std::fprintf(stderr, "GET %s: %s\n", path.c_str(), answer ? answer->body.c_str() : "no answer");
                return -1;
            }
            const QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object();
            if (state.value("state").toString() == QLatin1String("done")) {
                const double wall = seconds(Clock::now() - t0);
                // A missing exit_code reads as -1, so it counts as failed like any nonzero code
                // and the time comes back negated.
                return state.value("exit_code").toInt(-1) == 0 ? wall : -wall;
            }
            // A 5 ms poll bounds how far past the real end the measured wall time can lie.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    int port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Event-stream clients that read everything the service sends until they are stopped.
class StreamClients {
  public:
    // Each client reads its own event stream on its own thread, since the GET blocks until the
    // stream ends.
    StreamClients(int port, int count) {
        for (int i = 0; i < count; ++i) {
            // The thread gets a raw pointer; the client lives in its own heap block, so it stays
            // put when clients_ grows.
            clients_.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
            httplib::Client* client = clients_.back().get();
            threads_.emplace_back([this, client] {
                // Every chunk's length is added to the shared atomic count; returning false once
                // stopping_ is set makes the receiver end the request.
                client->Get("/api/v1/events", [this](const char*, size_t length) {
                    bytes_ += length;
                    return !stopping_.load();
                });
            });
        }
    }
    // stop() makes a read waiting on a quiet stream return, so the joins cannot hang on the flag
    // alone; the threads are joined before the clients they point to are destroyed.
    ~StreamClients() {
        stopping_ = true;
        for (auto& client : clients_)
            client->stop();
        for (auto& thread : threads_)
            thread.join();
    }
    uint64_t bytes() const { return bytes_; }

  private:
    std::vector<std::unique_ptr<httplib::Client>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> bytes_{0};
};

// GET /api/v1/programmers in a loop, every 20 ms, keeping each answer's latency.
class LatencyProbe {
  public:
    // thread_ is declared last, so stopping_, millis_ and failures_ exist before the thread starts
    // using them.
    explicit LatencyProbe(int port)
        : thread_([this, port] {
              httplib::Client client("127.0.0.1", port);
              client.set_keep_alive(true);
              while (!stopping_) {
                  const Clock::time_point t0 = Clock::now();
                  auto answer = client.Get("/api/v1/programmers");
                  const double ms = seconds(Clock::now() - t0) * 1000;
                  // Only 200 answers add a latency; failed requests are counted apart, and the
                  // verdict needs them to be zero.
                  if (answer && answer->status == 200)
                      millis_.push_back(ms);
                  else
                      ++failures_;
                  // The 20 ms pause comes after each request, so the sampling rate drops when
                  // answers slow down.
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    // Stops the probe; its latencies in milliseconds.
    std::vector<double> finish() {
        // millis_ and failures_ are written only by the thread, so they are read only after the
        // join; finish() must run before destruction, because destroying a joinable std::thread
        // ends the program.
        stopping_ = true;
        thread_.join();
        return millis_;
    }
    int failures() const { return failures_; }

  private:
    std::atomic<bool> stopping_{false};
    std::vector<double> millis_;
    int failures_ = 0;
    std::thread thread_;
};

// The lowercase hex digest of the image goes into the job file beside the image's name.
std::string sha256Hex(const std::vector<uint8_t>& data) {
    return QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(data.data()), int(data.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vprog::UsbSpeed usb = vprog::UsbSpeed::High;
    std::string qv310;
    int gang = 8, clients = 50, idleClients = 10, idleSeconds = 10, reps = 3;
    // Each accepted flag consumes its value through the ++i at the end of the loop; an unknown
    // flag or a flag without a usable value prints the usage and returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        const int number = value ? std::atoi(value) : 0;
        if (flag == "--qv310" && value)
            qv310 = std::filesystem::absolute(value).string();
        else if (flag == "--usb" && value && (std::strcmp(value, "full") == 0 || std::strcmp(value, "high") == 0))
            usb = std::strcmp(value, "full") == 0 ? vprog::UsbSpeed::Full : vprog::UsbSpeed::High;
        else if (flag == "--gang" && number > 0)
            gang = number;
        else if (flag == "--clients" && number >= 0 && value)
            clients = number;
        else if (flag == "--idle-clients" && number >= 0 && value)
            idleClients = number;
        else if (flag == "--idle-seconds" && number > 0)
            idleSeconds = number;
        else if (flag == "--reps" && number > 0)
            reps = number;
        else {
            std::fprintf(stderr,
                         "usage: %s --qv310 PATH [--gang N] [--clients N] [--idle-clients N] [--idle-seconds S] "
                         "[--reps N] [--usb full|high]\n",
                         argv[0]);
            return 2;
        }
        ++i;
    }
    if (qv310.empty()) {
        std::fprintf(stderr, "--qv310 PATH is needed: the console program whose service is measured\n");
        return 2;
    }
    // With SIGPIPE ignored, a write to a socket the service has already closed fails with an error
    // instead of ending the bench.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string root = qvbench::enterScratchFolder("serve", kSpiFlashId);
    if (root.empty())
        return 1;

    std::vector<std::unique_ptr<ProgrammerProcess>> programmers;
    std::vector<std::string> devices;
    for (int i = 0; i < gang; ++i) {
        vprog::Options o;
        o.name = "serve" + std::to_string(i);
        // Each programmer gets its own board id, 0x100 to 0x107 for a gang of eight.
        o.boardId = uint32_t(0x100 + i);
        o.targetFlashId = kSpiFlashId;
        o.boardFlashId = kSpiFlashId;
        o.realistic = true;
        o.realisticTiming = vprog::RealisticTiming::forUsb(usb);
        programmers.push_back(std::make_unique<ProgrammerProcess>(o));
        if (!programmers.back()->ready()) {
            std::fprintf(stderr, "virtual programmer %d did not plug in\n", i);
            return 1;
        }
        devices.push_back(programmers.back()->path());
    }

    const std::vector<uint8_t> mcu = qvbench::codeImage(kMcuCodeBytes, 1);
    if (!qvbench::writeFile(root + "/mcu.bin", mcu)) {
        std::fprintf(stderr, "cannot write the MCU image\n");
        return 1;
    }
    {
        // The inner scope closes and flushes the job file before any child process reads it.
        std::ofstream job(root + "/line.json");
        job << "{\"steps\": [{\"program-mcu\": \"mcu.bin\", \"addr\": \"0xA000\", \"sha256\": \"" << sha256Hex(mcu)
            << "\"}]}\n";
    }

    // Passing one byte less than the buffer keeps a final zero even when the host name is
    // truncated.
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    std::printf("qv310-bench-serve: nproc %ld, host %s, USB %s speed, %d realistic virtual programmers\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), hostName, usb == vprog::UsbSpeed::Full ? "full" : "high", gang);
    std::printf("job: program-mcu, %d bytes at 0xA000 on every programmer; %d repetitions\n", kMcuCodeBytes, reps);
    qvbench::printLoad();

    // The console run names the same job file and the same device paths as the service, so the two
    // are compared on the same work.
    std::vector<std::string> console = {qv310, "run", root + "/line.json", "--json"};
    for (const std::string& device : devices) {
        console.push_back("-d");
        console.push_back(device);
    }
    std::vector<double> consoleRuns, apiRuns, apiClientRuns, latencies;
    int probeFailures = 0;
    const std::string serviceLog = root + "/serve.log";
    for (int rep = 0; rep < reps; ++rep) {
        const double alone = qvbench::runChild(console, root + "/console.jsonl");
        double api = -1, withClients = -1;
        {
            // A fresh service in each repetition is stopped when this scope ends, before the next
            // console run needs the programmers.
            Service service(qv310, root, devices, serviceLog, devices.size());
            if (!service.ready()) {
                std::fprintf(stderr, "the service did not list the programmers; its output is in %s\n",
                             serviceLog.c_str());
                return 1;
            }
            api = service.run("line.json");
            // Stream clients and the probe are started after the first API run, so that run has
            // neither, and the probe samples only the run with clients; on leaving the scope the
            // probe, then the clients, then the service are destroyed.
            StreamClients streams(service.port(), clients);
            LatencyProbe probe(service.port());
            withClients = service.run("line.json");
            const std::vector<double> ms = probe.finish();
            probeFailures += probe.failures();
            latencies.insert(latencies.end(), ms.begin(), ms.end());
        }
        std::printf("repetition %d: qv310 run %.3f s, API %.3f s, API with %d event-stream clients %.3f s\n", rep + 1,
                    alone, api, clients, withClients);
        // A failed run returns without removing the scratch folder, so its logs stay for
        // inspection.
        if (alone <= 0 || api <= 0 || withClients <= 0) {
            std::fprintf(stderr, "a run failed (negative time); see %s and %s/console.jsonl\n", serviceLog.c_str(),
                         root.c_str());
            return 1;
        }
        consoleRuns.push_back(alone);
        apiRuns.push_back(api);
        apiClientRuns.push_back(withClients);
    }

    double idlePercent = 0;
    {
        Service service(qv310, root, devices, serviceLog, devices.size());
        if (!service.ready()) {
            std::fprintf(stderr, "the service did not come up for the idle figure\n");
            return 1;
        }
        StreamClients streams(service.port(), idleClients);
        // A one-second wait lets the stream clients connect before the CPU baseline is taken, so
        // connection setup is not counted as idle cost.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu0 = processCpuSeconds(service.pid());
        const Clock::time_point t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        // Process CPU seconds over wall seconds gives a share of one core; 0.05 s of CPU over 10 s
        // reads as 0.5 %.
        idlePercent = 100 * (processCpuSeconds(service.pid()) - cpu0) / seconds(Clock::now() - t0);
    }
    qvbench::printLoad();

    std::sort(latencies.begin(), latencies.end());
    // The index is n * 99 / 100, held below n: 200 samples give index 198 and 50 samples give 49.
    const double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    const double p50 = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    // Medians over the repetitions: an API median of 10.05 s against a console median of 10.00 s
    // gives 1.005, which meets the 1.01 goal.
    const double apiRatio = median(apiRuns) / median(consoleRuns);
    const double clientRatio = median(apiClientRuns) / median(apiRuns);
    std::printf("\nmedians: qv310 run %.3f s, API %.3f s, API with %d clients %.3f s\n", median(consoleRuns),
                median(apiRuns), clients, median(apiClientRuns));
    std::printf("GET /api/v1/programmers during the runs: %zu answers, %d failed, p50 %.2f ms, p99 %.2f ms\n",
                latencies.size(), probeFailures, p50, p99);
    std::printf("\n%-58s %-9s %-9s\n", "figure", "value", "goal");
    std::printf("%-58s %-9.3f <= 1.01   %s\n", "API gang run / qv310 run", apiRatio, verdict(apiRatio <= 1.01));
    std::printf("%-58s %-9.3f <= 1.01   %s\n", "API run with event-stream clients / without", clientRatio,
                verdict(clientRatio <= 1.01));
    // The latency goal counts as met only when no probe request failed as well.
    std::printf("%-58s %-9.2f <= 10 ms  %s\n", "GET /api/v1/programmers during a run, p99 (ms)", p99,
                verdict(p99 <= 10 && probeFailures == 0));
    std::printf("%-58s %-9.2f <= 1 %%    %s\n", "service idle CPU, programmers and clients attached (%)", idlePercent,
                verdict(idlePercent <= 1));
    // The virtual programmers are stopped before their scratch folder is removed.
    programmers.clear();
    std::filesystem::remove_all(root);
    return 0;
}
