#pragma once
// SHA-256, SHA-384 and SHA-512 digests (OpenSSL 3.0 EVP).
//
//     ocpp::x509::Sha2 sha(ocpp::x509::Sha2::Type::SHA256);
//     sha.compute(text.data(), text.size());
//     std::string hex = sha.resultString();   // lowercase hexadecimal

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ocpp::x509 {

class Sha2 {
public:
    enum class Type { SHA256, SHA384, SHA512 };

    explicit Sha2(Type type = Type::SHA256);
    Sha2(Sha2 const&) = delete;
    Sha2& operator=(Sha2 const&) = delete;
    ~Sha2();

    // One digest over `data` (the earlier state is dropped); false on a library failure.
    bool compute(void const* data, std::size_t size);
    // Incremental: update() any number of times, then finalize().
    bool update(void const* data, std::size_t size);
    bool finalize();

    std::vector<uint8_t> const& result() const { return m_result; }
    std::string resultString() const;

private:
    bool restart();

    Type m_type;
    void* m_ctx = nullptr; // EVP_MD_CTX
    bool m_started = false;
    std::vector<uint8_t> m_result;
};

// Lowercase hexadecimal of bytes.
std::string toHex(std::vector<uint8_t> const& bytes);

} // namespace ocpp::x509
