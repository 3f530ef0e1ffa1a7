#pragma once
// An X.509 certificate, or a chain of them, from PEM text (OpenSSL 3.0).
//
//     ocpp::x509::Certificate cert(pemText);         // the first certificate is the subject one
//     if (!cert.isValid()) { ... }
//     cert.subjectString();                           // "C=CZ, O=Operator, CN=CP-1"
//     cert.verify(trustedRoots);                      // chain through the PEM's further certificates
//
// A text with several PEM blocks is a chain: the first block is the certificate, the others its
// issuers (certificateChain() gives all of them). A text with anything but PEM certificate blocks
// around whitespace is invalid.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "ocpp/x509/sha2.h"

namespace ocpp::x509 {

class Certificate {
public:
    Certificate() = default;
    explicit Certificate(std::string const& pem);
    explicit Certificate(std::filesystem::path const& path);
    Certificate(Certificate const& other);
    Certificate& operator=(Certificate const& other);
    Certificate(Certificate&& other) noexcept;
    Certificate& operator=(Certificate&& other) noexcept;
    ~Certificate();

    bool isValid() const { return m_cert != nullptr; }
    // The PEM text it was read from (the whole chain).
    std::string const& pem() const { return m_pem; }
    // Every certificate of the text, the subject one first.
    std::vector<Certificate> const& certificateChain() const { return m_chain; }

    std::string subjectString() const;
    std::string issuerString() const;
    // Common name of the subject; empty when it has none.
    std::string commonName() const;
    // Serial number as lowercase hexadecimal without leading zeros ("0" for zero).
    std::string serialNumberHexString() const;
    std::time_t validityFrom() const;
    std::time_t validityTo() const;
    bool isSelfSigned() const;
    bool isCa() const;

    // DER of the issuer name, and of the subject public key's bit string (what OCPP's
    // issuerNameHash and issuerKeyHash are digests of).
    std::vector<uint8_t> issuerNameDer() const;
    std::vector<uint8_t> publicKeyBits() const;

    // Verifies the certificate, through the further certificates of its own text, against the
    // trusted roots (at the current process time, stl::time). False for an invalid certificate or
    // without any valid root.
    bool verify(std::vector<Certificate> const& trustedRoots) const;

    // Verifies a signature of `data` made with the certificate's key (SHA-256 digest); `signature`
    // raw bytes.
    bool verifySignature(std::vector<uint8_t> const& data, std::vector<uint8_t> const& signature) const;

    // The same over the whole content of a stream (a firmware file), read in pieces.
    bool verifySignature(std::istream& data, std::vector<uint8_t> const& signature) const;

    // The OpenSSL X509 of the subject certificate (owned by this object).
    void* native() const { return m_cert; }

private:
    void load(std::string const& pem);
    void release();

    std::string m_pem;
    void* m_cert = nullptr; // X509
    std::vector<Certificate> m_chain;
};

} // namespace ocpp::x509
