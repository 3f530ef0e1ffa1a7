#pragma once
// The fuzzer's bytes read as the fields of a frame a target builds: each read takes the next bytes,
// and reads past the end give zeros, so every input builds a frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelt::fuzz {

class FuzzInput {
public:
    FuzzInput(uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}

    uint8_t u8() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    uint16_t u16le()
    {
        uint16_t const low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u32le()
    {
        uint32_t const low = u16le();
        return low | (static_cast<uint32_t>(u16le()) << 16);
    }
    // The next `count` bytes, zero-padded when the input ends first.
    std::vector<uint8_t> bytes(std::size_t count)
    {
        std::vector<uint8_t> out(count, 0);
        for (uint8_t& b : out) {
            b = u8();
        }
        return out;
    }
    // Everything not read yet.
    std::vector<uint8_t> rest()
    {
        std::vector<uint8_t> out(m_data + m_offset, m_data + m_size);
        m_offset = m_size;
        return out;
    }
    std::size_t remaining() const { return m_size - m_offset; }

private:
    uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

} // namespace qelt::fuzz
