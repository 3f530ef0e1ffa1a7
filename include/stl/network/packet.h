#pragma once
// A byte frame under construction: bytes and integer fields in the frame's byte order, whatever
// the host's order is.
//
//     stl::network::Packet<stl::EndianE::Little> frame;
//     frame.push_back(slaveAddress);
//     frame <<= static_cast<uint16_t>(registerAddress);   // low byte first
//     bus.send(frame);                                    // a std::vector<unsigned char>

#include <cstdint>
#include <cstring>
#include <vector>

#include "stl/endian.h"

namespace stl {
namespace network {

template <stl::EndianE Order>
class Packet : public std::vector<unsigned char> {
public:
    using std::vector<unsigned char>::vector;

    Packet& operator<<=(uint16_t const& value) { return appendField(value); }
    Packet& operator<<=(uint32_t const& value) { return appendField(value); }

private:
    template <typename T>
    Packet& appendField(T value)
    {
        T const ordered = stl::Endian::hostSync(Order, value);
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &ordered, sizeof(T));
        insert(end(), bytes, bytes + sizeof(T));
        return *this;
    }
};

} // namespace network
} // namespace stl
