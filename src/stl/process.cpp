#include "stl/process.h"

#include <cstdlib>

#include <unistd.h>

#include "stl/stream.h"
#include "stl/thread.h"

namespace stl::proces {

int32_t getPid()
{
    return static_cast<int32_t>(::getpid());
}

void terminate(int32_t status)
{
    std::exit(status & 0xFF);
}

void panic()
{
    stl::cout << "*** SYSTEM PANICKED! ***" << stl::string::toString(stl::endl);
    stl::cout.flush();
    for (;;) {
        stl::thread::sleepFor(500);
    }
}

} // namespace stl::proces
