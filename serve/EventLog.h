#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::serve {

// One event of the stream: its number (never reused while the service runs) and its
// JSON object on one line.
struct StreamEvent {
    uint64_t id = 0;
    QByteArray json;
};

// The service's events: the last kKept of them for clients that reconnect, and a queue per
// attached client. Publishing never waits for a client: a client whose queue is full is cut off
// (its stream ends) and counted in dropped().
class EventLog {
  public:
    static constexpr size_t kKept = 10000;
    static constexpr size_t kClientQueue = 4096;
    // Each client holds one of the server's threads for as long as it follows: beyond this many,
    // a client is turned away, so that threads are left for the API.
    static constexpr size_t kMostClients = 64;

    class Client {
      public:
        // Waits up to timeout for events; false when the client was cut off or the log closed.
        bool next(std::vector<StreamEvent>& out, std::chrono::milliseconds timeout);

      private:
        friend class EventLog;
        explicit Client(EventLog& log) : log_(log) {}
        EventLog& log_;
        std::deque<StreamEvent> queue_;
        bool cut_ = false;
    };

    // firstId: the number of the first event. A service numbers from its start time, so that a
    // client that followed the service before a restart is given every event of the new one.
    explicit EventLog(size_t kept = kKept, size_t clientQueue = kClientQueue, uint64_t firstId = 1,
                      size_t mostClients = kMostClients);

    // Adds an event; returns its number.
    uint64_t publish(const QByteArray& json);

    // Attaches a client. With lastSeen (a Last-Event-ID), the kept events after it are queued
    // first; an id older than the oldest kept gives every kept event. replayFrom tells the id of
    // the last event before the client's first (for the hello the stream opens with). Null when
    // as many clients as allowed are attached.
    std::shared_ptr<Client> attach(const uint64_t* lastSeen, uint64_t& replayFrom);
    void detach(const std::shared_ptr<Client>& client);

    // Ends every stream (the service stops).
    void close();

    uint64_t lastId() const;
    uint64_t dropped() const { return dropped_.load(); }
    size_t clients() const;

  private:
    const size_t kept_;
    const size_t clientQueue_;
    const size_t mostClients_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<StreamEvent> ring_;
    uint64_t nextId_ = 1;
    bool closed_ = false;
    std::vector<std::shared_ptr<Client>> clients_;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace qv::serve
