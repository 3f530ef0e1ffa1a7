// libFuzzer target: a simulated charging point's configuration entry, as the factory reads it from
// the "charging_points" section or a creation request.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/cp/manufacturer/simulator/simulator_config.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024; // [bytes]
constexpr int kMaxDepth = 64;

// Deepest bracket nesting outside strings.
bool nestingWithin(std::string const& text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxInput) {
        return 0;
    }
    std::string const text(reinterpret_cast<char const*>(data), size);
    if (!nestingWithin(text, kMaxDepth)) {
        return 0;
    }
    nlohmann::json const entry = nlohmann::json::parse(text, nullptr, false);
    if (entry.is_discarded()) {
        return 0;
    }
    qelt::cp::simulator::SimulatorCPConfig config;
    stl::String message;
    qelt::cp::simulator::readSimulatorCPConfig(entry, config, message);
    qelt::cp::simulator::SimulatorFactory::instance().canCreate(entry);
    return 0;
}
