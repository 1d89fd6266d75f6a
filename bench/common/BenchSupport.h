#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// Inputs and child processes the benches share.
namespace qvbench {

std::vector<uint8_t> randomBytes(size_t length, uint32_t seed);
// A code image with an ordinary running address (bytes 4-7).
std::vector<uint8_t> codeImage(size_t length, uint32_t seed);
bool writeFile(const std::string& path, const std::vector<uint8_t>& data);
// Starts argv with its standard output and error in outputPath (appended to, or replaced); its
// process id, or -1 when it could not be started.
pid_t startChild(const std::vector<std::string>& args, const std::string& outputPath, bool append);
// Runs argv to its end with its output in outputPath; the wall time in seconds, or a negative
// value when it did not exit with 0.
double runChild(const std::vector<std::string>& args, const std::string& outputPath);
// Makes the bench's scratch folder /tmp/qv310-bench-NAME-XXXXXX its virtual programmer directory
// (XDG_RUNTIME_DIR) and working directory, with a Flash.ini that names spiFlashId, so that the
// bench neither sees nor disturbs other programmers. Returns the folder, or an empty string (with
// the reason on standard error) when it could not be made.
std::string enterScratchFolder(const std::string& name, uint32_t spiFlashId);
// Prints the machine's load average.
void printLoad();

}  // namespace qvbench
