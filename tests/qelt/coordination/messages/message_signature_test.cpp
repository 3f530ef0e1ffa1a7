// A signed message as it travels: signed by one station, written as text, read by another in
// whatever key order and spacing the sender's JSON layer used, and verified under the group key.
// Any value changed on the way makes the signature fail.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mldsa/key_codec.h"
#include "qelt/coordination/messages/group_limit_messages.h"
#include "qelt/coordination/messages/message_signing.h"
#include "qelt/coordination/messages/station_messages.h"
#include "qelt/coordination/pq_authenticator.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;

struct GroupKey {
    std::string privatePem;
    std::string publicPem;
};

GroupKey groupKey(uint8_t salt)
{
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) {
        seed[i] = static_cast<uint8_t>(salt + i);
    }
    mldsa::PrivateKey key;
    EXPECT_TRUE(mldsa::privateKeyFromSeed(seed, 32, key));
    return {mldsa::writePrivateKeyPem(key), mldsa::writePublicKeyPem(key.publicKey)};
}

stl::String str(std::string const& text)
{
    return stl::String(text.c_str(), text.size());
}

// The value written with object keys in descending order and blanks and line breaks around every
// token, as another JSON layer might write it.
std::string reordered(json const& value)
{
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (auto it = value.begin(); it != value.end(); ++it) {
            keys.push_back(it.key());
        }
        std::string out = "{ \n";
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            out += (key == keys.rbegin() ? "  " : " ,\n  ") + json(*key).dump() + " :\t" + reordered(value.at(*key));
        }
        return out + "\n}";
    }
    if (value.is_array()) {
        std::string out = "[ ";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += (i == 0 ? "" : " , ") + reordered(value.at(i));
        }
        return out + " ]";
    }
    return value.dump();
}

// One change to `value`, of the same kind.
json changed(json const& value)
{
    switch (value.type()) {
    case json::value_t::boolean:
        return !value.get<bool>();
    case json::value_t::number_unsigned:
        return value.get<uint64_t>() + 1;
    case json::value_t::number_integer:
        return value.get<int64_t>() + 1;
    case json::value_t::number_float:
        return value.get<double>() + 0.5;
    case json::value_t::string:
        return value.get<std::string>() + "x";
    case json::value_t::array: {
        json out = value;
        out.push_back(1);
        return out;
    }
    default:
        return json("x");
    }
}

// Paths to every scalar and list of a message, nested ones included ("signature" aside).
void leaves(json const& value, json::json_pointer const& at, std::vector<json::json_pointer>& out)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (at.empty() && it.key() == "signature") {
                continue;
            }
            leaves(it.value(), at / it.key(), out);
        }
        return;
    }
    out.push_back(at);
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            leaves(value.at(i), at / i, out);
        }
    }
}

json heartbeat()
{
    HeartbeatMessage message;
    message.station_id = "S1";
    message.timestamp = 1773043503000ull;
    message.energy_group_id = 18446744073709551615ull;
    return message.serialize();
}

json allocation()
{
    GroupPowerAllocationMessage message;
    message.station_id = "Z\xC3\xBCrich\n";
    message.timestamp = 1773043503000ull;
    message.total_available_amps = 6.1f;
    StationPowerAllocation entry;
    entry.station_id = "S2";
    entry.allocated_amps = 16.0f;
    GroupChargingPointStatus cp;
    cp.internal_id = 7;
    cp.name = "Bay";
    entry.charging_points = {cp};
    message.allocations = {entry};
    message.nodes = json::parse(R"([{"meter_id":1,"children":[]}])");
    return message.serialize();
}

} // namespace

// Signed, written, read back in another key order and spacing: the signature verifies, with the
// private key and with the public key alone; a nonce of 32 lower-case hex digits was added.
TEST(MessageSignature, RoundTripThroughReorderedText)
{
    GroupKey const key = groupKey(3);
    PQAuthenticator signer;
    PQAuthenticator verifier;
    ASSERT_TRUE(signer.loadKeyFromString(str(key.privatePem)));
    ASSERT_TRUE(verifier.loadKeyFromString(str(key.publicPem)));

    for (json message : {heartbeat(), allocation()}) {
        signMessage(signer, message);
        std::string const nonce = message.at("nonce").get<std::string>();
        EXPECT_EQ(nonce.size(), 32u);
        EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
        EXPECT_EQ(message.at("signature").get<std::string>().size(), 4412u);

        json const received = json::parse(reordered(message));
        EXPECT_TRUE(verifyMessageSignature(verifier, received)) << reordered(message);
        EXPECT_TRUE(verifyMessageSignature(signer, received));
    }
}

// Every value of the message, nested ones included, is covered by the signature.
TEST(MessageSignature, AnyChangedValueFails)
{
    GroupKey const key = groupKey(4);
    PQAuthenticator signer;
    ASSERT_TRUE(signer.loadKeyFromString(str(key.privatePem)));
    json message = allocation();
    signMessage(signer, message);
    ASSERT_TRUE(verifyMessageSignature(signer, message));

    std::vector<json::json_pointer> paths;
    leaves(message, json::json_pointer(), paths);
    ASSERT_GT(paths.size(), 20u);
    for (json::json_pointer const& path : paths) {
        json tampered = message;
        tampered[path] = changed(message[path]);
        EXPECT_FALSE(verifyMessageSignature(signer, json::parse(reordered(tampered)))) << path.to_string();
    }
    json added = message;
    added["extra"] = 1;
    EXPECT_FALSE(verifyMessageSignature(signer, added));
}

// Another group key, no key, a missing or undecodable signature: nothing verifies. A sender
// without a private key sends an empty signature.
TEST(MessageSignature, WithoutTheGroupKeyNothingVerifies)
{
    PQAuthenticator signer;
    PQAuthenticator stranger;
    PQAuthenticator keyless;
    ASSERT_TRUE(signer.loadKeyFromString(str(groupKey(5).privatePem)));
    ASSERT_TRUE(stranger.loadKeyFromString(str(groupKey(6).privatePem)));

    json message = heartbeat();
    signMessage(signer, message);
    EXPECT_FALSE(verifyMessageSignature(stranger, message));
    EXPECT_FALSE(verifyMessageSignature(keyless, message));

    json unsigned_ = heartbeat();
    signMessage(keyless, unsigned_);
    EXPECT_EQ(unsigned_.at("signature"), "");
    EXPECT_FALSE(verifyMessageSignature(signer, unsigned_));

    for (json const& signature : {json(), json(5), json("not base64!")}) {
        json bad = message;
        if (signature.is_null()) {
            bad.erase("signature");
        } else {
            bad["signature"] = signature;
        }
        EXPECT_FALSE(verifyMessageSignature(signer, bad)) << signature.dump();
    }
}
