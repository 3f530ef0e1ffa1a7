#pragma once
// Runs one benchmark case in a child process of its own and returns what the child wrote: each
// case then starts from a fresh process (singletons, threads, sockets) whatever the one before left.

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qelt::bench {

// `child(fd)` runs in the forked child and writes its result line to `fd`; the child then ends.
template <typename Child>
std::string outputOfChild(Child child)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return "error pipe";
    }
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

} // namespace qelt::bench
