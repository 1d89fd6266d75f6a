/*
 * Helpers the benches share: repeatable random inputs, writing files, a private scratch folder
 * that becomes both the programmer directory and the working directory, and starting or timing
 * child processes with their output captured in one file.
 */
#include "common/BenchSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvbench {

// The same length and seed always give the same bytes: each is the low 8 bits of one mt19937 draw.
std::vector<uint8_t> randomBytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    std::mt19937 rng(seed);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

std::vector<uint8_t> codeImage(size_t length, uint32_t seed) {
    std::vector<uint8_t> data = randomBytes(length, seed);
    const uint8_t running[4] = {0x01, 0x01, 0x00, 0x00};
    // length must be at least 8: the copy is not checked.
    std::memcpy(data.data() + 4, running, 4);
    return data;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // True when the stream took the whole write without error.
    return bool(out);
}

std::string enterScratchFolder(const std::string& name, uint32_t spiFlashId) {
    std::string pattern = "/tmp/qv310-bench-" + name + "-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created folder's path.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return std::string();
    }
    ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    {
        std::ofstream flash(pattern + "/Flash.ini");
        char line[64];
        // The id is written as six upper-case hex digits, zero-padded.
        std::snprintf(line, sizeof line, "[FLASH]\n0x%06X,1024,4096,BENCH32M,\n", unsigned(spiFlashId));
        flash << line;
    }
    if (::chdir(pattern.c_str()) != 0) {
        std::perror("chdir");
        return std::string();
    }
    return pattern;
}

pid_t startChild(const std::vector<std::string>& args, const std::string& outputPath, bool append) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptor 1 is opened on outputPath and 2 duplicated from it, so both streams
    // land in one file; mode 0600 applies only when the file is created.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // argv[0] is used as the program path itself: posix_spawn does no PATH search.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

double runChild(const std::vector<std::string>& args, const std::string& outputPath) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = startChild(args, outputPath, false);
    if (pid < 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The time spans the spawn as well as the run.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // An exit by signal or with a non-zero status gives minus the elapsed seconds.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -seconds;
}

void printLoad() {
    // When /proc/loadavg cannot be read, the line is printed empty.
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    std::printf("load average: %s\n", line.c_str());
}

}  // namespace qvbench
