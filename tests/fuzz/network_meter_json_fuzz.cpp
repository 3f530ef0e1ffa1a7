// Answer bodies of the HTTP network meters: any bytes either give a reading or throw (the
// drivers turn that into an offline report); nothing crashes, recurses without bound or reads
// outside the document.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "drivers/energymeter/shelly_3em.h"
#include "drivers/energymeter/shelly_3em_63_g3.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    using namespace stl::driver::energymeter;
    std::string const body(reinterpret_cast<char const*>(data), size);
    try {
        (void)Shelly3EM_Network::parse(body);
    } catch (std::exception const&) {
    }
    try {
        (void)Shelly3EM633G_Network::parse(body);
    } catch (std::exception const&) {
    }
    return 0;
}
