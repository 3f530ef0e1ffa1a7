#include "twn4_simulator.h"

#include <algorithm>
#include <chrono>

namespace qelt::test {

TWN4Simulator::TWN4Simulator(SerialPty& pty, ModeE mode) : m_pty(pty), m_mode(mode), m_thread([this] { run(); }) {}

TWN4Simulator::~TWN4Simulator()
{
    m_stop = true;
    m_thread.join();
}

std::vector<uint8_t> TWN4Simulator::frame(std::vector<uint8_t> const& payload)
{
    std::vector<uint8_t> out{0x02, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    uint8_t check = out[1] ^ out[2];
    for (uint8_t b : payload) {
        out.push_back(b);
        check ^= b;
    }
    out.push_back(check);
    return out;
}

void TWN4Simulator::setVersion(std::string version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = std::move(version);
}

void TWN4Simulator::setVersionAfterFlash(std::string version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_versionAfterFlash = std::move(version);
}

void TWN4Simulator::setCard(uint8_t tagType, std::vector<uint8_t> uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tagType = tagType;
    m_uid = std::move(uid);
}

void TWN4Simulator::setNoise(std::vector<uint8_t> noise)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noise = std::move(noise);
}

void TWN4Simulator::setApduHandler(std::function<std::vector<uint8_t>(std::vector<uint8_t> const&)> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apdu = std::move(handler);
}

void TWN4Simulator::typeLine(std::string const& text) { m_pty.send(std::vector<uint8_t>(text.begin(), text.end())); }

std::vector<std::vector<uint8_t>> TWN4Simulator::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::size_t TWN4Simulator::commandCount(std::vector<uint8_t> const& prefix) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_commands.begin(), m_commands.end(), [&](auto const& c) {
        return c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin());
    }));
}

std::vector<uint8_t> TWN4Simulator::flashedImage() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint8_t> image;
    for (auto const& [address, data] : m_blocks) {
        if (image.size() < address + data.size()) {
            image.resize(address + data.size());
        }
        std::copy(data.begin(), data.end(), image.begin() + address);
    }
    return image;
}

std::vector<uint32_t> TWN4Simulator::blockAddresses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint32_t> out;
    for (auto const& entry : m_blocks) {
        out.push_back(entry.first);
    }
    return out;
}

void TWN4Simulator::answer(std::vector<uint8_t> const& payload)
{
    int const delay = m_answerDelayMs.load();
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes = m_noise;
    }
    std::vector<uint8_t> const framed = frame(payload);
    bytes.insert(bytes.end(), framed.begin(), framed.end());
    m_pty.send(bytes);
}

void TWN4Simulator::handle(std::vector<uint8_t> const& payload)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(payload);
    }
    if (payload.size() < 2 || m_mode.load() != ModeE::Framed) {
        return;
    }
    uint16_t const command = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    std::vector<uint8_t> reply;
    switch (command) {
    case 0x0004: {
        std::lock_guard<std::mutex> lock(m_mutex);
        reply.assign(m_version.begin(), m_version.end());
        break;
    }
    case 0x0407:
        m_beeper = payload.size() > 2 ? payload[2] : -1;
        reply = {0x01};
        break;
    case 0x0100: {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_uid.empty()) {
            reply = {0x00};
        } else {
            reply.push_back(m_tagType);
            reply.insert(reply.end(), m_uid.begin(), m_uid.end());
        }
        break;
    }
    case 0x0112: {
        std::vector<uint8_t> const apdu(payload.begin() + 2, payload.end());
        std::function<std::vector<uint8_t>(std::vector<uint8_t> const&)> handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_apdu;
        }
        if (handler) {
            reply = handler(apdu);
        } else {
            reply.assign(apdu.rbegin(), apdu.rend());
            reply.push_back(0x90);
            reply.push_back(0x00);
        }
        break;
    }
    case 0x0001:
        m_bootloader = true;
        reply = {0x01};
        break;
    case 0x0003: {
        if (!m_bootloader || payload.size() < 6) {
            reply = {0x00};
            break;
        }
        uint32_t const address = static_cast<uint32_t>(payload[2]) | (static_cast<uint32_t>(payload[3]) << 8) |
                                 (static_cast<uint32_t>(payload[4]) << 16) | (static_cast<uint32_t>(payload[5]) << 24);
        if (static_cast<int64_t>(address) == m_dropBlockAt.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks[address] = std::vector<uint8_t>(payload.begin() + 6, payload.end());
        reply = {0x01};
        break;
    }
    case 0x0000: {
        // Reset: no answer; a flashed reader comes back with its new version.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bootloader && !m_blocks.empty() && !m_versionAfterFlash.empty()) {
            m_version = m_versionAfterFlash;
        }
        m_bootloader = false;
        return;
    }
    default:
        reply = {0x00};
        break;
    }
    answer(reply);
}

void TWN4Simulator::run()
{
    while (!m_stop) {
        std::vector<uint8_t> const start = m_pty.receive(1, 5);
        if (start.empty() || start[0] != 0x02) {
            continue;
        }
        std::vector<uint8_t> const length = m_pty.receive(2, 500);
        if (length.size() < 2) {
            continue;
        }
        std::size_t const n = static_cast<std::size_t>((length[0] << 8) | length[1]);
        std::vector<uint8_t> const rest = m_pty.receive(n + 1, 500);
        if (rest.size() < n + 1) {
            continue;
        }
        uint8_t check = length[0] ^ length[1];
        for (std::size_t i = 0; i < n; ++i) {
            check ^= rest[i];
        }
        if (check != rest[n]) {
            continue;
        }
        handle(std::vector<uint8_t>(rest.begin(), rest.begin() + static_cast<long>(n)));
    }
}

} // namespace qelt::test
