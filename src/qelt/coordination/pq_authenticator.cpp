#include "qelt/coordination/pq_authenticator.h"

#include <string_view>

#include <openssl/rand.h>

#include "log/logger.h"
#include "mldsa/key_codec.h"
#include "mldsa/mldsa65.h"

namespace qelt::coordination {

PQAuthenticator::PQAuthenticator() {
    m_available = mldsa::selfTest();
    if (m_available)
        LOG_INFO("[PQAuth] {} available", PQ_SIG_ALGORITHM);
    else
        LOG_CRITICAL("[PQAuth] {} not available \u2014 OpenSSL 3.5+ with PQ provider required", PQ_SIG_ALGORITHM);
}

PQAuthenticator::~PQAuthenticator() { cleanupLocked(); }

void PQAuthenticator::cleanupLocked() {
    m_privateKey.reset(); // its buffers wipe themselves
    m_publicKey.reset();
    m_hasPrivateKey = false;
}

void PQAuthenticator::cleanup() {
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    cleanupLocked();
}

bool PQAuthenticator::hasPublicKey() {
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return hasPublicKeyLocked();
}

bool PQAuthenticator::hasPrivateKey() {
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return hasPrivateKeyLocked();
}

bool PQAuthenticator::loadKeyFromString(stl::String const& pem) {
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    cleanupLocked();
    std::string_view const text(pem.c_str(), pem.length());
    if (m_available) {
        auto key = std::make_unique<mldsa::PrivateKey>();
        if (mldsa::readPrivateKeyPem(text, *key)) {
            m_publicKey = std::make_unique<std::vector<uint8_t>>(key->publicKey);
            m_privateKey = std::move(key);
            m_hasPrivateKey = true;
            return true;
        }
        auto publicKey = std::make_unique<std::vector<uint8_t>>();
        if (mldsa::readPublicKeyPem(text, *publicKey)) {
            m_publicKey = std::move(publicKey);
            return true;
        }
    }
    LOG_ERROR("[PQAuth] Failed to load key from string");
    return false;
}

void PQAuthenticator::generateKeyPair() {
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    cleanupLocked();
    if (!m_available) {
        LOG_ERROR("[PQAuth] Failed to create {} key context", PQ_SIG_ALGORITHM);
        return;
    }
    auto key = std::make_unique<mldsa::PrivateKey>();
    key->seed = mldsa::SecretBytes(mldsa::kSeedBytes);
    key->expanded = mldsa::SecretBytes(mldsa::kPrivateKeyBytes);
    key->publicKey.assign(mldsa::kPublicKeyBytes, 0);
    if (!mldsa::generateKeyPair(key->seed.data(), key->publicKey.data(), key->expanded.data())) {
        LOG_ERROR("[PQAuth] Failed to generate {} key pair", PQ_SIG_ALGORITHM);
        return;
    }
    m_publicKey = std::make_unique<std::vector<uint8_t>>(key->publicKey);
    m_privateKey = std::move(key);
    m_hasPrivateKey = true;
    LOG_INFO("[PQAuth] Generated {} key pair", PQ_SIG_ALGORITHM);
}

bool PQAuthenticator::signData(uint8_t const* data, std::size_t length, std::vector<uint8_t>& signature) {
    if (!hasPrivateKeyLocked() || (data == nullptr && length > 0)) return false;
    signature.assign(mldsa::kSignatureBytes, 0);
    if (!mldsa::sign(m_privateKey->expanded.data(), data, length, nullptr, 0, nullptr, false, signature.data())) {
        signature.clear();
        return false;
    }
    return true;
}

bool PQAuthenticator::verifyData(uint8_t const* data, std::size_t length, std::vector<uint8_t> const& signature) {
    if (m_publicKey == nullptr || (data == nullptr && length > 0)) return false;
    return mldsa::verify(m_publicKey->data(), data, length, nullptr, 0, signature.data(), signature.size());
}

stl::String PQAuthenticator::signChallenge(stl::String const& challenge) {
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!hasPrivateKeyLocked()) return stl::String();
    std::vector<uint8_t> const bytes = base64Decode(challenge);
    if (bytes.empty()) return stl::String();
    std::vector<uint8_t> signature;
    if (!signData(bytes.data(), bytes.size(), signature)) return stl::String();
    return base64Encode(signature.data(), signature.size());
}

bool PQAuthenticator::verifyResponse(stl::String const& challenge, stl::String const& signature) {
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_publicKey == nullptr) return false;
    std::vector<uint8_t> const bytes = base64Decode(challenge);
    std::vector<uint8_t> const sig = base64Decode(signature);
    if (bytes.empty() || sig.empty()) return false;
    return verifyData(bytes.data(), bytes.size(), sig);
}

stl::String PQAuthenticator::generateChallenge() {
    uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        LOG_ERROR("[PQAuth] Failed to generate random challenge");
        return stl::String();
    }
    return base64Encode(bytes, sizeof bytes);
}

stl::String PQAuthenticator::generateNonce() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return stl::String();
    static char const kHex[] = "0123456789abcdef";
    char text[33];
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    text[32] = '\0';
    return stl::String(text);
}

stl::String PQAuthenticator::base64Encode(uint8_t const* data, std::size_t length) {
    std::string const text = mldsa::base64Encode(data, length);
    return stl::String(text.c_str(), text.size());
}

std::vector<uint8_t> PQAuthenticator::base64Decode(stl::String const& text) {
    return mldsa::base64Decode(std::string_view(text.c_str(), text.length()));
}

} // namespace qelt::coordination
