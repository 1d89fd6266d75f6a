// The service's event log: numbering, the kept events a reconnecting client gets, and a client
// that falls behind cut off without holding up the publisher.

#include "serve/EventLog.h"

#include <gtest/gtest.h>

#include <thread>

using qv::serve::EventLog;
using qv::serve::StreamEvent;

namespace {

std::vector<uint64_t> ids(const std::vector<StreamEvent>& events) {
    std::vector<uint64_t> out;
    for (const StreamEvent& e : events)
        out.push_back(e.id);
    return out;
}

std::vector<StreamEvent> drain(EventLog::Client& client) {
    std::vector<StreamEvent> events;
    EXPECT_TRUE(client.next(events, std::chrono::milliseconds(0)));
    return events;
}

TEST(EventLog, aReconnectingClientGetsTheKeptEventsAfterTheLastItSaw) {
    EventLog log(5, 100);
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(log.publish(QByteArray::number(i)), uint64_t(i));
    struct Case {
        const char* what;
        std::optional<uint64_t> lastSeen;
        std::vector<uint64_t> replayed;
        uint64_t replayFrom;
    };
    // Events 4 to 8 are kept.
    const Case cases[] = {
        {"a new client", std::nullopt, {}, 8},
        {"one that saw everything", 8, {}, 8},
        {"one that missed two", 6, {7, 8}, 6},
        {"one that saw up to the oldest kept", 4, {5, 6, 7, 8}, 4},
        {"one older than every kept event", 1, {4, 5, 6, 7, 8}, 3},
        {"one from before a restart, ahead of the log", 500, {}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t replayFrom = 0;
        const auto client = log.attach(c.lastSeen ? &*c.lastSeen : nullptr, replayFrom);
        EXPECT_EQ(replayFrom, c.replayFrom);
        EXPECT_EQ(ids(drain(*client)), c.replayed);
        log.detach(client);
    }
    // A service started later numbers from higher: a client of the one before gets every event.
    EventLog later(5, 100, 1000);
    later.publish("a");
    later.publish("b");
    const uint64_t beforeRestart = 8;
    uint64_t laterFrom = 0;
    EXPECT_EQ(ids(drain(*later.attach(&beforeRestart, laterFrom))), (std::vector<uint64_t>{1000, 1001}));

    // An attached client gets what is published next, with the next numbers.
    uint64_t replayFrom = 0;
    const auto client = log.attach(nullptr, replayFrom);
    log.publish("nine");
    const std::vector<StreamEvent> next = drain(*client);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].id, 9u);
    EXPECT_EQ(next[0].json, QByteArray("nine"));
}

TEST(EventLog, aClientThatFallsBehindIsCutOffAndCountedWhileOthersFollow) {
    EventLog log(100, 3);
    uint64_t from = 0;
    const auto slow = log.attach(nullptr, from);
    const auto fast = log.attach(nullptr, from);
    for (int i = 0; i < 10; ++i) {
        log.publish("e");
        EXPECT_EQ(drain(*fast).size(), 1u);
    }
    std::vector<StreamEvent> events;
    EXPECT_FALSE(slow->next(events, std::chrono::milliseconds(0))) << "its stream ends";
    EXPECT_EQ(log.dropped(), 1u);
    EXPECT_EQ(log.clients(), 2u);
    // Closing ends every stream, a waiting one at once.
    std::thread closer([&log] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log.close();
    });
    EXPECT_FALSE(fast->next(events, std::chrono::seconds(60)));
    closer.join();
}

// Each client holds one of the server's threads: beyond the most allowed, a client is turned
// away until one goes.
TEST(EventLog, noMoreClientsThanAllowedAreAttached) {
    EventLog log(100, 10, 1, 2);
    uint64_t from = 0;
    const auto first = log.attach(nullptr, from);
    const auto second = log.attach(nullptr, from);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(log.attach(nullptr, from), nullptr);
    log.detach(first);
    const auto third = log.attach(nullptr, from);
    ASSERT_TRUE(third);
    log.publish("e");
    EXPECT_EQ(drain(*third).size(), 1u);
}

}  // namespace
