#include "netronix_simulator.h"

namespace qelt::test {

NetronixSimulator::NetronixSimulator(SerialPty& pty, uint8_t address)
    : m_pty(pty), m_address(address), m_thread([this] { run(); })
{
}

NetronixSimulator::~NetronixSimulator()
{
    m_stop = true;
    m_thread.join();
}

std::vector<uint8_t> NetronixSimulator::withCrc(std::vector<uint8_t> bytes)
{
    uint32_t crc = 0;
    for (uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            bool const feedback = (((crc >> 15) & 1u) ^ ((byte >> bit) & 1u)) != 0;
            crc = (crc << 1) & 0xFFFFu;
            if (feedback) {
                crc ^= 0x1021u;
            }
        }
    }
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    return bytes;
}

void NetronixSimulator::setCardNumber(std::optional<std::vector<uint8_t>> number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_card = std::move(number);
}

void NetronixSimulator::setRawAnswer(std::optional<std::vector<uint8_t>> answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raw = std::move(answer);
}

std::vector<std::vector<uint8_t>> NetronixSimulator::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void NetronixSimulator::run()
{
    while (!m_stop) {
        std::vector<uint8_t> head = m_pty.receive(2, 5);
        if (head.size() < 2) {
            continue;
        }
        std::size_t const length = head[1];
        if (length < 5) {
            continue;
        }
        std::vector<uint8_t> const rest = m_pty.receive(length - 2, 200);
        head.insert(head.end(), rest.begin(), rest.end());
        if (head.size() != length || head[0] != m_address) {
            continue;
        }
        std::vector<uint8_t> answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(head);
            if (head[2] == 0x12) {
                ++m_polls;
                if (m_raw) {
                    answer = *m_raw;
                } else if (m_card) {
                    std::vector<uint8_t> packet{m_address, 13, 0x13, 0x00, 0x00};
                    packet.insert(packet.end(), m_card->begin(), m_card->end());
                    packet.push_back(m_status.load());
                    answer = withCrc(packet);
                } else {
                    answer = withCrc({m_address, 7, 0x13, 0x00, 0x00});
                }
            } else {
                // Configuration packets: a short acknowledgement.
                answer = withCrc({m_address, 6, static_cast<uint8_t>(head[2] + 1), 0x00});
            }
        }
        if (!m_silent) {
            m_pty.send(answer);
        }
    }
}

} // namespace qelt::test
