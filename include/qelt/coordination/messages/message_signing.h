#pragma once
// The signature of a coordination message: ML-DSA-65 under the group key over the message's
// signing form, the compact JSON text of the whole message object without "signature" (keys in
// ascending byte order at every level). Both sides take the form from a parsed object, so the
// signature depends on the values only, not on the order or spacing in which a peer wrote them.

#include <string>

#include <nlohmann/json.hpp>

namespace qelt::coordination {

class PQAuthenticator;

// The compact text of `message` without its "signature" member. Throws what the JSON layer throws
// for a text that is not UTF-8 (a message built by serialize() never holds one).
std::string signingForm(nlohmann::json const& message);

// Puts a fresh "nonce" into `message` and then "signature": the base64 signature of its signing
// form, or "" when the authenticator holds no private key or signing fails. Takes the
// authenticator's lock.
void signMessage(PQAuthenticator& authenticator, nlohmann::json& message);

// Whether "signature" of `message` is a valid signature of its signing form under the
// authenticator's public key; false without a key, without a string "signature" or when it does
// not decode. Takes the authenticator's lock.
bool verifyMessageSignature(PQAuthenticator& authenticator, nlohmann::json const& message);

} // namespace qelt::coordination
