#pragma once
// Runs a program (a real child process) to its end and collects what it wrote.
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
    int status = -1;  // the exit code, or 128 + the signal number; -1: not started
    std::string out;
    std::string err;
};

// Runs args[0] (a path) with the argument vector args, collecting both output streams.
ProgramResult RunProgram(const std::vector<std::string>& args);

}  // namespace testsupport
