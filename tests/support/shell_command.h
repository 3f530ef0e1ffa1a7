#pragma once
// A command line run through the shell, for tests that drive outside tools (mbpoll, pymodbus).

#include <string>
#include <vector>

namespace qelt::test {

struct ShellResult {
    int status = -1;                // exit status; -1 when the command did not exit normally
    std::vector<std::string> lines; // standard output and standard error together, line by line
    std::string text() const;       // the lines, each ended by "\n"
};

ShellResult runShell(std::string const& command);

} // namespace qelt::test
