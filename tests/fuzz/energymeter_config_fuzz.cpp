// Fuzz target of the "energymeters" section reader: any element a hand-edited config.json, the HTTP
// API or a station document import may leave there is read without a crash and without reaching a
// name table with a value outside its enumeration, and what is read writes back to a section entry
// that reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/qelt_energymeter_manager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

namespace {

void readWriteRead(nlohmann::json const& element)
{
    qelt::EnergymeterSet const first = qelt::EnergymeterManager::readConfigEntry(element);
    nlohmann::json const written = qelt::EnergymeterManager::writeConfigEntry(first);
    (void)written.dump();
    nlohmann::json const again = qelt::EnergymeterManager::writeConfigEntry(
        qelt::EnergymeterManager::readConfigEntry(written));
    if (again != written) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 16 * 1024) {
        return 0;
    }
    nlohmann::json const section = nlohmann::json::parse(data, data + size, nullptr, false);
    if (section.is_discarded()) {
        return 0;
    }
    readWriteRead(section);
    if (section.is_array()) {
        for (nlohmann::json const& element : section) {
            readWriteRead(element);
        }
    }
    return 0;
}
