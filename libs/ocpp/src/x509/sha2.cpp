#include "ocpp/x509/sha2.h"

#include <openssl/evp.h>

namespace ocpp::x509 {

namespace {

EVP_MD const* digestOf(Sha2::Type type)
{
    switch (type) {
    case Sha2::Type::SHA256:
        return EVP_sha256();
    case Sha2::Type::SHA384:
        return EVP_sha384();
    case Sha2::Type::SHA512:
        return EVP_sha512();
    }
    return EVP_sha256();
}

} // namespace

std::string toHex(std::vector<uint8_t> const& bytes)
{
    static char const kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

Sha2::Sha2(Type type) : m_type(type), m_ctx(EVP_MD_CTX_new()) {}

Sha2::~Sha2() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

bool Sha2::restart()
{
    m_result.clear();
    m_started = m_ctx != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), digestOf(m_type), nullptr) == 1;
    return m_started;
}

bool Sha2::compute(void const* data, std::size_t size)
{
    return restart() && update(data, size) && finalize();
}

bool Sha2::update(void const* data, std::size_t size)
{
    if (!m_started && !restart()) {
        return false;
    }
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size) == 1;
}

bool Sha2::finalize()
{
    if (!m_started) {
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    m_started = false;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &length) != 1) {
        return false;
    }
    m_result.assign(digest, digest + length);
    return true;
}

std::string Sha2::resultString() const { return toHex(m_result); }

} // namespace ocpp::x509
