// Links the station's libraries and ends at once: the cost of loading them, for comparison with
// the station's own start and stop.

#include "stl/version.h"

int main()
{
    // one call into the library, so the linker keeps it
    return stl::Version(3, 0, 0).toString().empty() ? 1 : 0;
}
