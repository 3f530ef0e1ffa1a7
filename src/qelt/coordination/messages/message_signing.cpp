#include "qelt/coordination/messages/message_signing.h"

#include <cstdint>
#include <vector>

#include "qelt/coordination/pq_authenticator.h"
#include "stl/mutex.h"

namespace qelt::coordination {

using nlohmann::json;

std::string signingForm(json const& message)
{
    if (!message.is_object() || message.find("signature") == message.end()) {
        return message.dump();
    }
    json copy = message;
    copy.erase("signature");
    return copy.dump();
}

void signMessage(PQAuthenticator& authenticator, json& message)
{
    stl::String const nonce = authenticator.generateNonce();
    message["nonce"] = std::string(nonce.c_str(), nonce.length());
    std::string const form = signingForm(message);
    stl::String signature;
    {
        stl::LockGuard<stl::Mutex> lock(authenticator.mutex());
        std::vector<uint8_t> bytes;
        if (authenticator.hasPrivateKeyLocked() &&
            authenticator.signData(reinterpret_cast<uint8_t const*>(form.data()), form.size(), bytes)) {
            signature = PQAuthenticator::base64Encode(bytes.data(), bytes.size());
        }
    }
    message["signature"] = std::string(signature.c_str(), signature.length());
}

bool verifyMessageSignature(PQAuthenticator& authenticator, json const& message)
{
    if (!message.is_object()) {
        return false;
    }
    auto const it = message.find("signature");
    if (it == message.end() || !it->is_string()) {
        return false;
    }
    std::string const& text = it->get_ref<std::string const&>();
    std::vector<uint8_t> const signature = PQAuthenticator::base64Decode(stl::String(text.c_str(), text.size()));
    if (signature.empty()) {
        return false;
    }
    std::string const form = signingForm(message);
    stl::LockGuard<stl::Mutex> lock(authenticator.mutex());
    return authenticator.hasPublicKeyLocked() &&
           authenticator.verifyData(reinterpret_cast<uint8_t const*>(form.data()), form.size(), signature);
}

} // namespace qelt::coordination
