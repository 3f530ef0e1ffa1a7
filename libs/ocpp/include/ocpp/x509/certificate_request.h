#pragma once
// A certificate signing request (PKCS#10) over a subject and a private key (OpenSSL 3.0).

#include <string>

#include "ocpp/x509/private_key.h"
#include "ocpp/x509/sha2.h"

namespace ocpp::x509 {

class CertificateRequest {
public:
    // Empty fields are left out of the subject.
    struct Subject {
        std::string country;
        std::string state;
        std::string location;
        std::string organization;
        std::string organizationUnit;
        std::string commonName;
        std::string emailAddress;
    };

    CertificateRequest(Subject const& subject, PrivateKey const& key, Sha2::Type digest = Sha2::Type::SHA256);

    bool isValid() const { return !m_pem.empty(); }
    std::string const& pem() const { return m_pem; }

private:
    std::string m_pem;
};

} // namespace ocpp::x509
