// The output of the shell commands that host tests compare with.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

// What command writes on its standard output; false when it could not run
// or did not exit with 0.
bool command_output(const std::string &command, std::string &out);

// The same in lines (lines is emptied first).
bool command_lines(const std::string &command, std::vector<std::string> &lines);

// The output of a command the test needs: when it cannot run or does not
// exit with 0, a failure of the test naming it.
std::string needed_output(const std::string &command);

}  // namespace corvane::test
