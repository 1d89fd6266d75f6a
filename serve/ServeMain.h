#pragma once

#include "Service.h"

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

class QEventLoop;
namespace qv {
class QueuedCalls;
}

namespace qv::serve {

// qv310 serve: the HTTP server around the service, and the programmer roster that tells it which
// programmers come and go. The server answers on its own threads; the roster lives on the thread
// that calls exec().
class ServiceProcess {
  public:
    // onListening is told the address once the service listens (port 0 in the options: the port
    // the system chose).
    ServiceProcess(ServeOptions options, std::function<void(const QString& host, int port)> onListening);
    ~ServiceProcess();

    // Listens and answers until requestStop(). The exit code: 0 when no board was running at the
    // stop, 130 when running boards were stopped, 2 with error when it could not listen.
    int exec(QString& error);
    // From any thread (the interrupt's): stops the running boards and ends exec().
    void requestStop();

  private:
    ServeOptions options_;
    std::function<void(const QString&, int)> onListening_;
    std::atomic<bool> stopAsked_{false};
    std::mutex loopMutex_;
    // While exec() answers: the calls that reach its thread (a stop asked from another thread goes
    // through them, not through Qt's event queue, so that the thread sanitizer sees the hand-over).
    QEventLoop* loop_ = nullptr;
    QueuedCalls* calls_ = nullptr;
};

// The number of threads that answer requests: every event-stream client holds one.
constexpr int kServerThreads = 96;

}  // namespace qv::serve
