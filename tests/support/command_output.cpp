/*
 * Runs shell commands through popen and judges them by their exit status; command_lines and
 * needed_output both build on command_output, one splitting its text, the other turning false into
 * a test failure.
 */
#include "command_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace corvane::test {

bool command_output(const std::string &command, std::string &out) {
    out.clear();
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; death by
    // signal counts as failure.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool command_lines(const std::string &command, std::vector<std::string> &lines) {
    lines.clear();
    std::string text;
    if (!command_output(command, text)) return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return true;
}

std::string needed_output(const std::string &command) {
    std::string out;
    if (!command_output(command, out)) ADD_FAILURE() << command << " did not run or did not exit with 0";
    return out;
}

}  // namespace corvane::test
