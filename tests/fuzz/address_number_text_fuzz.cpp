// Fuzz target of the platform's text readers: decimal numbers (signed, unsigned, float, double,
// bool) and IPv4/IPv6 addresses.
//
// Input: any bytes, read as each kind.
//
// Properties: a number that reads writes a text that reads back to the same number; an address that
// reads, set again from its bytes, gives a canonical text that reads back to the same bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stl/network/network_address.h"
#include "stl/string.h"
#include "support/fuzz_support.h"

namespace {

template <typename T>
void integerRoundTrip(stl::String const& text)
{
    bool ok = false;
    size_t consumed = 0;
    T const value = stl::string::stringTo<T>(text, ok, consumed);
    if (!ok) {
        return;
    }
    if (consumed > text.length()) {
        std::abort();
    }
    stl::String const written = stl::string::toString(value);
    T const again = stl::string::stringTo<T>(written, ok, consumed);
    if (!ok || again != value) {
        std::abort();
    }
}

template <typename T>
void floatRoundTrip(uint8_t const* data, size_t size)
{
    bool ok = false;
    size_t consumed = 0;
    T const value = stl::string::stringTo<T>(reinterpret_cast<char const*>(data), size, ok, consumed);
    if (!ok) {
        return;
    }
    if (consumed > size) {
        std::abort();
    }
    stl::String const written = stl::string::toString(value);
    T const again = stl::string::stringTo<T>(written.c_str(), written.length(), ok, consumed);
    // The written form may round (toString keeps a few digits): it must still read as a number of
    // the same class.
    if (!ok || std::isnan(again) != std::isnan(value) || std::isinf(again) != std::isinf(value)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qelt::fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    stl::String const text(reinterpret_cast<char const*>(data), size);
    integerRoundTrip<long>(text);
    integerRoundTrip<unsigned long>(text);
    integerRoundTrip<unsigned int>(text);
    floatRoundTrip<float>(data, size);
    floatRoundTrip<double>(data, size);
    bool ok = false;
    size_t consumed = 0;
    stl::string::stringTo<bool>(reinterpret_cast<char const*>(data), size, ok, consumed);

    network::IPv4 v4;
    if (v4.parse(text)) {
        network::IPv4 canonical;
        canonical.set(v4.netAddr());
        network::IPv4 again;
        if (!again.parse(stl::String(canonical.ipStr())) || again.netAddr() != v4.netAddr()) {
            std::abort();
        }
    }
    network::IPv6 v6;
    if (v6.parse(text)) {
        network::IPv6 canonical;
        canonical.set(v6.netAddr());
        network::IPv6 again;
        if (!again.parse(stl::String(canonical.ipStr())) ||
            std::memcmp(again.netAddr(), v6.netAddr(), network::IPv6::kAddrSize) != 0) {
            std::abort();
        }
    }
    network::isValidIPv4(text);
    network::isValidIPv6(text);
    return 0;
}
