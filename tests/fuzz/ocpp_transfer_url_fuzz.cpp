// Fuzz target of the OCPP transfer URL check: any bytes as the URL of an upload or a download.
//
// Properties: an accepted URL begins with the scheme reported, one of "https://", "http://",
// "ftps://" or "ftp://", and holds no control character, space or any of "\"<>\\^`{}|"; a refused
// URL reports no scheme only when it begins with none of them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qelt/ocpp/ocpp_file_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    std::string const url(reinterpret_cast<char const*>(data), size);
    std::string scheme;
    bool const allowed = qelt::OcppFileTransfer::isAllowedTransferUrl(url, scheme);
    bool const known = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0 || url.rfind("ftps://", 0) == 0 ||
                       url.rfind("ftp://", 0) == 0;
    if (known == scheme.empty() || (!scheme.empty() && url.rfind(scheme, 0) != 0)) {
        std::abort();
    }
    if (allowed) {
        for (unsigned char const c : url) {
            if (c <= 0x1F || c == 0x7F || std::string(" \"<>\\^`{}|").find(static_cast<char>(c)) != std::string::npos) {
                std::abort();
            }
        }
    } else if (known && url.find_first_of(std::string(" \"<>\\^`{}|\x7f", 11)) == std::string::npos) {
        bool control = false;
        for (unsigned char const c : url) {
            control = control || c <= 0x1F;
        }
        if (!control) {
            std::abort(); // refused without a reason
        }
    }
    return 0;
}
