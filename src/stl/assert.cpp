#include "stl/assert.h"

#include "stl/process.h"
#include "stl/stream.h"

namespace stl {

namespace {

[[noreturn]] void fail(char const* file, unsigned long line, char const* message)
{
    // Straight to the console, not through the logger: the logger may be what broke.
    cout << "[assert] " << (file != nullptr ? file : "<null>") << ":" << line;
    if (message != nullptr) {
        cout << " - " << message;
    }
    cout << string::toString(endl);
    cout.flush();
    proces::terminate(-1);
}

} // namespace

bool _Assert(bool condition, char const* file, unsigned long line)
{
    if (condition) {
        return true;
    }
    fail(file, line, nullptr);
}

bool _Assert(bool condition, char const* file, unsigned long line, char const* message)
{
    if (condition) {
        return true;
    }
    fail(file, line, message != nullptr ? message : "<null>");
}

} // namespace stl
