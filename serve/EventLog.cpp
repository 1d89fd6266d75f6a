/*
 * Keeps a bounded ring of published events and copies each one into per-client queues, all under
 * one mutex. attach may fill a new client's queue from the ring, next drains that queue, and
 * detach removes the client. A client that falls clientQueue_ events behind is marked cut, as is
 * every client once close runs, and its next then returns false. The client stays listed, and
 * counted against mostClients_, until detach is called.
 */
#include "EventLog.h"

#include <algorithm>

namespace qv::serve {

EventLog::EventLog(size_t kept, size_t clientQueue, uint64_t firstId, size_t mostClients)
    : kept_(kept), clientQueue_(clientQueue), mostClients_(mostClients), nextId_(firstId) {}

uint64_t EventLog::publish(const QByteArray& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    StreamEvent event{nextId_++, json};
    ring_.push_back(event);
    if (ring_.size() > kept_)
        ring_.pop_front();
    for (const std::shared_ptr<Client>& client : clients_) {
        if (client->cut_)
            continue;
        // The full queue is cleared so that a cut client holds no events while it waits to be
        // detached.
        if (client->queue_.size() >= clientQueue_) {
            // Too slow to follow: its stream ends rather than the service waiting for it.
            client->cut_ = true;
            client->queue_.clear();
            dropped_.fetch_add(1);
            continue;
        }
        client->queue_.push_back(event);
    }
    wake_.notify_all();
    return event.id;
}

std::shared_ptr<EventLog::Client> EventLog::attach(const uint64_t* lastSeen, uint64_t& replayFrom) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_.size() >= mostClients_)
        return nullptr;
    std::shared_ptr<Client> client(new Client(*this));
    replayFrom = nextId_ - 1;
    // Example: the ring holds 101..200 and lastSeen is 50, so 101..200 are queued and replayFrom
    // is 100, which shows the gap. With lastSeen 150, 151..200 are queued and replayFrom is 150.
    if (lastSeen && *lastSeen < nextId_ - 1) {
        replayFrom = *lastSeen;
        for (const StreamEvent& e : ring_) {
            if (e.id > *lastSeen)
                client->queue_.push_back(e);
        }
        if (!client->queue_.empty())
            replayFrom = client->queue_.front().id - 1;
    }
    // Once the log is closed, a client is still listed when it attaches, but it is cut at once.
    if (closed_)
        client->cut_ = true;
    clients_.push_back(client);
    return client;
}

void EventLog::detach(const std::shared_ptr<Client>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

void EventLog::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (const std::shared_ptr<Client>& client : clients_)
        client->cut_ = true;
    wake_.notify_all();
}

uint64_t EventLog::lastId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextId_ - 1;
}

size_t EventLog::clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

bool EventLog::Client::next(std::vector<StreamEvent>& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(log_.mutex_);
    // If the timeout passes with nothing queued, next returns true and out is empty.
    log_.wake_.wait_for(lock, timeout, [this] { return cut_ || !queue_.empty(); });
    if (cut_)
        return false;
    out.assign(queue_.begin(), queue_.end());
    queue_.clear();
    return true;
}

}  // namespace qv::serve
