#pragma once
// A Netronix card reader on an RS485 line played on the far end of a pseudo-terminal: it answers
// the configuration packets and the read-card poll at its own address, with or without a card.
//
//     qelt::test::SerialPty line;
//     qelt::test::NetronixSimulator reader(line, 0x01);
//     reader.setCardNumber({0x78, 0x56, 0x34, 0x12, 0x00});   // bytes 5..9 of the answer
//     reader.setSilent(true);                                 // nothing answers any more
//
// The packets and their CRC are built here independently of the station's code.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "serial_pty.h"

namespace qelt::test {

class NetronixSimulator {
public:
    NetronixSimulator(SerialPty& pty, uint8_t address);
    ~NetronixSimulator();
    NetronixSimulator(NetronixSimulator const&) = delete;
    NetronixSimulator& operator=(NetronixSimulator const&) = delete;

    // CRC-16/XMODEM, most significant byte first, appended.
    static std::vector<uint8_t> withCrc(std::vector<uint8_t> bytes);

    // Card number bytes as sent (least significant first); none: the field is empty.
    void setCardNumber(std::optional<std::vector<uint8_t>> number);
    void setStatus(uint8_t status) { m_status = status; }
    void setSilent(bool silent) { m_silent = silent; }
    // A fixed answer for every read-card poll instead of the built one.
    void setRawAnswer(std::optional<std::vector<uint8_t>> answer);

    // Requests received at the reader's address, whole.
    std::vector<std::vector<uint8_t>> requests() const;
    int readCardPolls() const { return m_polls; }

private:
    void run();

    SerialPty& m_pty;
    uint8_t m_address;
    std::atomic<uint8_t> m_status{0xFF};
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_polls{0};
    mutable std::mutex m_mutex;
    std::optional<std::vector<uint8_t>> m_card;
    std::optional<std::vector<uint8_t>> m_raw;
    std::vector<std::vector<uint8_t>> m_requests;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace qelt::test
