// Sixteen threads of a fresh process take the time at the same moment, as the runs of a gang do
// at their first event. Exits 1 when any of them got an empty text.
//
//   qv_time_race_child           one fresh process: this one
//   qv_time_race_child N         N fresh processes, each forked from this one before it ever took
//                                the time (on POSIX; each is as fresh for the first use as a new
//                                program, at a fraction of the cost of starting one); exits 1
//                                when any of them got an empty text, naming the try. Under
//                                ThreadSanitizer, whose runtime has a thread of its own and so
//                                cannot start threads in a forked child, each is this program
//                                started anew instead.
#include "engine/Events.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif

namespace {

int raceOnce() {
    std::atomic<bool> go{false};
    std::atomic<int> empty{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            if (qv::engine::utcNow().isEmpty())
                ++empty;
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    return empty.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return raceOnce();
#ifdef _WIN32
    return 2;
#else
    const int tries = std::atoi(argv[1]);
    if (tries <= 0)
        return 2;
    for (int i = 0; i < tries; ++i) {
#ifdef QV_THREAD_SANITIZER
        pid_t child = 0;
        char* const once[] = {argv[0], nullptr};
        if (::posix_spawn(&child, argv[0], nullptr, nullptr, once, environ) != 0) {
            std::perror("posix_spawn");
            return 2;
        }
#else
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 2;
        }
        if (child == 0)
            ::_exit(raceOnce());
#endif
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            std::fprintf(stderr, "try %d did not end normally\n", i);
            return 2;
        }
        if (WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "an empty time in try %d\n", i);
            return 1;
        }
    }
    return 0;
#endif
}
