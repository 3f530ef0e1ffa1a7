#pragma once
// The envelope every coordination message shares: who sent it, when, for which groups, its nonce
// and its signature. Messages travel between stations as JSON objects whose "type" carries the
// wire name of the message type.
//
// serialize() writes the envelope keys (never "signature"; "nonce" only when set) and then the
// type's own keys; the JSON layer keeps object keys in ascending byte order at every level, so
// the text of a message does not depend on the order in which its keys were set. deserialize()
// reads into the object as it is: an absent key keeps the field's current value, a key of the
// wrong kind ends the read with false (the fields read before it keep their new values). It also
// reads "signature", so a received message carries the signature it came with.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/coordination/message_type.h"
#include "stl/string.h"

namespace qelt::coordination {

class CoordinationMessageBase {
public:
    CoordinationMessageBase() = default;
    CoordinationMessageBase(CoordinationMessageBase const&) = default;
    CoordinationMessageBase& operator=(CoordinationMessageBase const&) = default;
    virtual ~CoordinationMessageBase() = default;

    virtual nlohmann::json serialize() const;
    // False for a value that is no object or a key of the wrong kind; never throws.
    virtual bool deserialize(nlohmann::json const& value);

    MessageTypeE type = MessageTypeE::UNKNOWN;
    stl::String station_id;          // sender's station id (its serial number)
    uint64_t timestamp = 0;          // sender's UTC time when the message was built [ms since the epoch]
    uint64_t topological_group_id = 0;
    uint64_t energy_group_id = 0;
    stl::String nonce;               // 32 lower-case hexadecimal digits once signed
    stl::String signature;           // base64 ML-DSA-65 signature; "" from a sender without a key

protected:
    explicit CoordinationMessageBase(MessageTypeE messageType) : type(messageType) {}
};

} // namespace qelt::coordination
