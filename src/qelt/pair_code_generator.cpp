#include "qelt/pair_code_generator.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "log/logger.h"
#include "stl/assert.h"

namespace qelt {

PairCodeGenerator::PairCodeGenerator() : m_window(stl::time::Millis(kWindowMs)) {}

void PairCodeGenerator::renewPairCode()
{
    std::string code;
    code.reserve(kCodeLength);
    while (code.size() < kCodeLength) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) {
            continue; // the generator is not ready; try again rather than fall back to a weak one
        }
        // 250 is the largest multiple of 10 below 256: rejecting the rest keeps the digits uniform
        if (byte >= 250) {
            continue;
        }
        code.push_back(static_cast<char>('0' + byte % 10));
    }
    m_code = stl::String(code.c_str());
    LOG_INFO("Generated pair code:");
}

void PairCodeGenerator::activate()
{
    renewPairCode();
    m_windowStart = stl::time::getUpTime();
    m_window.reset();
}

void PairCodeGenerator::deactivate()
{
    m_window.stop();
}

bool PairCodeGenerator::active() const
{
    m_window.check();
    return m_window.isRunning();
}

bool PairCodeGenerator::check(char const* code)
{
    STL_ASSERT(code != nullptr);
    if (!active()) {
        LOG_INFO("Pairing not active");
        return false;
    }
    std::size_t const length = std::strlen(code);
    if (length != m_code.size() || length == 0 || CRYPTO_memcmp(code, m_code.c_str(), length) != 0) {
        return false;
    }
    LOG_INFO("Pair code matched");
    m_window.stop();
    return true;
}

} // namespace qelt
