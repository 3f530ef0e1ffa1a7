#pragma once
// A TWN4 card reader on the far end of a pseudo-terminal: the framed command protocol with a card
// field, a boot loader that takes an image block by block, or the ASCII line mode in which the
// reader only types the UIDs of cards.
//
//     qelt::test::SerialPty pty;
//     root.link("/dev/ttyACM0", pty.slavePath());
//     qelt::test::TWN4Simulator reader(pty);          // framed protocol, answering at once
//     reader.setCard(4, {0x04, 0xA1, 0xB2});          // a DESFire card in the field
//     ...
//     reader.typeLine("0a1b2c3d\r\n");                // ASCII mode: a card typed as text
//
// The simulator frames and checks its answers itself, independently of the station's code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_pty.h"

namespace qelt::test {

class TWN4Simulator {
public:
    enum class ModeE { Framed, Ascii, Silent };

    explicit TWN4Simulator(SerialPty& pty, ModeE mode = ModeE::Framed);
    ~TWN4Simulator();
    TWN4Simulator(TWN4Simulator const&) = delete;
    TWN4Simulator& operator=(TWN4Simulator const&) = delete;

    // The frame of `payload` as a TWN4 sends it.
    static std::vector<uint8_t> frame(std::vector<uint8_t> const& payload);

    void setMode(ModeE mode) { m_mode = mode; }
    void setVersion(std::string version);
    // Version answered after a reset that followed a boot-loader write.
    void setVersionAfterFlash(std::string version);
    // Tag type and UID of the card in the field; an empty UID empties the field.
    void setCard(uint8_t tagType, std::vector<uint8_t> uid);
    // The boot loader never confirms the block written at `address` (a failed write).
    void dropBlockAt(uint32_t address) { m_dropBlockAt = static_cast<int64_t>(address); }
    // Delay before each answer [ms], to widen the window in which exchanges could interleave.
    void setAnswerDelayMs(int ms) { m_answerDelayMs = ms; }
    // Bytes sent before every answer frame (line noise).
    void setNoise(std::vector<uint8_t> noise);
    // APDU answers: by default the APDU reversed followed by 90 00.
    void setApduHandler(std::function<std::vector<uint8_t>(std::vector<uint8_t> const&)> handler);

    // Raw text from the reader (ASCII mode).
    void typeLine(std::string const& text);

    // Received command payloads in order.
    std::vector<std::vector<uint8_t>> commands() const;
    std::size_t commandCount(std::vector<uint8_t> const& prefix) const;
    bool inBootloader() const { return m_bootloader; }
    // Image bytes written through the boot loader (address order).
    std::vector<uint8_t> flashedImage() const;
    std::vector<uint32_t> blockAddresses() const;
    int beeperVolume() const { return m_beeper; }

private:
    void run();
    void handle(std::vector<uint8_t> const& payload);
    void answer(std::vector<uint8_t> const& payload);

    SerialPty& m_pty;
    std::atomic<ModeE> m_mode;
    std::atomic<int> m_answerDelayMs{0};
    std::atomic<int64_t> m_dropBlockAt{-1};
    std::atomic<bool> m_bootloader{false};
    std::atomic<int> m_beeper{-1};
    mutable std::mutex m_mutex;
    std::string m_version{"TWN4/B1.08/CCL4.03/PRS1.04"};
    std::string m_versionAfterFlash;
    uint8_t m_tagType = 0;
    std::vector<uint8_t> m_uid;
    std::vector<uint8_t> m_noise;
    std::function<std::vector<uint8_t>(std::vector<uint8_t> const&)> m_apdu;
    std::vector<std::vector<uint8_t>> m_commands;
    std::map<uint32_t, std::vector<uint8_t>> m_blocks;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace qelt::test
