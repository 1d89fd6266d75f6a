#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Inputs and child processes the benches share.
namespace qvbench {

std::vector<uint8_t> randomBytes(size_t length, uint32_t seed);
// A code image with an ordinary running address (bytes 4-7).
std::vector<uint8_t> codeImage(size_t length, uint32_t seed);
bool writeFile(const std::string& path, const std::vector<uint8_t>& data);
// Runs argv to its end with its output in outputPath; the wall time in seconds, or a negative
// value when it did not exit with 0.
double runChild(const std::vector<std::string>& args, const std::string& outputPath);
// Prints the machine's load average.
void printLoad();

}  // namespace qvbench
