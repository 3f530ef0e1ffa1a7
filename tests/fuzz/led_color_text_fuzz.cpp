// Fuzz target of the LED settings' colour text reader: any text is read without a throw or crash;
// a colour other than black comes only from six hexadecimal digits after at most one "#", and
// writing it back gives exactly those digits in upper case.
//
// Input: the colour text as a client sends it.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/logger.h"
#include "qelt/http/qelt_http_service_impl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;
    if (size > 4096) {
        return 0;
    }
    std::string const text(reinterpret_cast<char const*>(data), size);
    stl::color::RGB const rgb = Impl::hexToRgb(text);
    std::string const back = Impl::rgbToHex(rgb);
    if (back.size() != 7 || back[0] != '#') {
        std::abort();
    }
    if (rgb == stl::color::RGB()) {
        return 0;
    }
    std::string const digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    if (digits.size() < 6) {
        std::abort();
    }
    for (std::size_t i = 0; i < 6; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            std::toupper(static_cast<unsigned char>(digits[i])) != back[i + 1]) {
            std::abort();
        }
    }
    return 0;
}
