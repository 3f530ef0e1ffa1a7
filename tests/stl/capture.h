#pragma once
// Captures standard output: of this process for a scope, or of a block of code run in a forked
// child, for code that ends the process (assertions) or changes process-wide state.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

// Redirects file descriptor 1 into a scratch file for its scope.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        m_file = std::tmpfile();
        if (m_file != nullptr) {
            ::dup2(::fileno(m_file), STDOUT_FILENO);
        }
    }
    StdoutCapture(StdoutCapture const&) = delete;
    StdoutCapture& operator=(StdoutCapture const&) = delete;
    ~StdoutCapture()
    {
        restore();
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }

    // Everything written so far; ends the capture.
    std::string text()
    {
        restore();
        std::string out;
        if (m_file == nullptr) {
            return out;
        }
        std::rewind(m_file);
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) {
            out.append(buf, n);
        }
        return out;
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

struct ChildResult {
    bool exited = false; // ended through exit, not by a signal
    int status = -1;     // exit status when exited
    std::string out;     // everything written to standard output
};

template <typename F>
ChildResult runInChild(F&& body)
{
    ChildResult result;
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) {
        return result;
    }
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(::fileno(capture), STDOUT_FILENO);
        body();
        std::fflush(stdout);
        ::_exit(0);
    }
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
        result.exited = WIFEXITED(wstatus);
        result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
    }
    std::rewind(capture);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) {
        result.out.append(buf, n);
    }
    std::fclose(capture);
    return result;
}

} // namespace testsupport
