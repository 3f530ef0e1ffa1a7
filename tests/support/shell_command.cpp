#include "support/shell_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace qelt::test {

std::string ShellResult::text() const
{
    std::string all;
    for (std::string const& line : lines) {
        all += line + "\n";
    }
    return all;
}

ShellResult runShell(std::string const& command)
{
    ShellResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::string text;
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    int const status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.lines.push_back(line);
    }
    return result;
}

} // namespace qelt::test
