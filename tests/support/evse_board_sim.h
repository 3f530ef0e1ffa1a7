#pragma once
// EVSE controller boards on the far end of a pseudo-terminal, speaking the board protocol byte
// for byte: identification (vendor strings), configuration, main control in V2, V3 and V4, the
// service commands (set Wh total, address range query). Several boards may share the line, as on
// a real RS485 bus; each answers the requests addressed to its EVSE id.
//
//     qelt::test::EvseBoardSim sim;                 // one board, EVSE id 1, firmware 7.23.3, V3
//     sim.update(1, [](auto& b) { b.protocolV4 = true; b.status.vehicle = 1; });
//     uart.open(sim.path(), ...);                   // the station's side
//     sim.pushFault(1, EvseBoardSim::Fault::Silent); // the next request to board 1 goes unanswered
//
// Like a USB RS485 adapter, the line echoes every request back by default. The simulator has a
// checksum of its own, so it does not share a mistake with the code it tests.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelt::test {

class EvseBoardSim {
public:
    using Bytes = std::vector<unsigned char>;

    // Raw wire values of a main control answer (the units of the protocol).
    struct Status {
        uint8_t vehicle = 0;   // raw state of the vehicle, 0 not connected
        uint8_t charging = 0;  // raw state of charging, 0 not charging
        uint8_t warnings = 0;  // byte 10
        uint8_t warnings2 = 0; // V4 byte 11
        uint8_t errors = 0;    // V2/V3 byte 11
        uint8_t errors1 = 0;   // V4 byte 13
        uint8_t errors2 = 0;   // V4 byte 14
        uint16_t voltage[3] = {920, 920, 920}; // [0.25 V] (230 V)
        uint16_t voltageN = 0;                 // [0.25 V]
        uint16_t current[3] = {0, 0, 0};       // [0.1 A]
        uint32_t sessionEnergy = 0; // V2/V3 [Wh], V4 [0.1 Wh]
        uint32_t totalEnergy = 0;   // [Wh]
        uint8_t socket = 0;
        int8_t evseTemperature = 25;     // [deg C]
        int8_t externalTemperature = 20; // [deg C]
        uint8_t emergencyStop = 0;
        uint8_t ppResistance = 6;
        uint8_t inputAdapter = 0;
        uint8_t powerFactor[3] = {100, 100, 100}; // [0.01]
        uint16_t frequency[3] = {500, 500, 500};  // [0.1 Hz]
        uint64_t lastRfid = 0; // V3 carries the low 32 bits
        uint8_t rfidCount = 0;
        uint16_t externalCurrent[3] = {0, 0, 0}; // [0.1 A]
        uint16_t externalVoltage[3] = {0, 0, 0}; // [0.25 V], V4
        uint8_t externalPowerFactor[3] = {0, 0, 0};
        uint32_t extImportSessionEnergy = 0; // [0.1 Wh], V4
        uint32_t extImportTotalEnergy = 0;   // [Wh], V4
        uint32_t extSessionEnergy = 0;       // [0.1 Wh], V4
        uint32_t extTotalEnergy = 0;         // [Wh], V4
        uint8_t cpPwm = 0;
        int8_t cpHigh = 120; // [0.1 V]
        int8_t cpLow = -120; // [0.1 V]
    };

    struct Board {
        uint32_t evseId = 1;
        // Vendor strings by request code; code 0 is the firmware version. A code the board's
        // firmware does not know yet (16 below 7.7.0, 17/18 below 7.9.5, 19 below 7.23.3) or
        // that has no text is rejected (status 0).
        std::map<uint16_t, std::string> strings;
        // Main control requests the board answers from firmware 5.0.0 on (below it only V2).
        bool protocolV3 = true;
        bool protocolV4 = false;
        Status status;
        // Configuration confirmations [grid, Wh measurement, EVSE type]; 0xFF echoes the request's.
        uint8_t configConfirm[3] = {0xFF, 0xFF, 0xFF};
        uint8_t setWhConfirm = 1;
        uint32_t whTotalSet = 0; // last value of a set-Wh-total command
    };

    // How the next answer of a board goes wrong; each request consumes one fault.
    enum class Fault {
        Silent,     // no answer at all
        Late,       // answer after `param` ms
        Short,      // only the first `param` bytes
        BadCrc,     // checksum off by one
        WrongId,    // packet id's second byte changed
        WrongLength,// length field `param`
        WrongEvseId,// EVSE id + 1
        Garbage,    // `param` bytes of 0xA5 instead of an answer
        NoEcho,     // this request is not echoed; the answer follows after `param` ms
        Raw         // the bytes of pushRawAnswer instead of the answer
    };

    // One board with EVSE id 1, firmware "7.23.3", hardware "2.1", 3-phase, max "3x32".
    EvseBoardSim();
    ~EvseBoardSim();
    EvseBoardSim(EvseBoardSim const&) = delete;
    EvseBoardSim& operator=(EvseBoardSim const&) = delete;

    // The terminal the station opens (a /dev/pts path).
    std::string const& path() const { return m_path; }

    // A board with the default identity; replaces one with the same id.
    void addBoard(uint32_t evseId);
    void removeBoard(uint32_t evseId);
    // Change a board under the simulator's lock.
    void update(uint32_t evseId, std::function<void(Board&)> const& change);
    Board board(uint32_t evseId) const;
    void setFirmware(uint32_t evseId, std::string const& version);

    void setEcho(bool on);
    void pushFault(uint32_t evseId, Fault fault, int param = 0);
    // The next request to the board is answered with exactly these bytes (consumes a fault slot).
    void pushRawAnswer(uint32_t evseId, Bytes const& bytes);

    // Every well-formed request received (checksum correct), oldest first.
    std::vector<Bytes> requests() const;
    std::size_t requestCount() const;
    void clearRequests();
    // Called on the simulator's thread with every well-formed request, before it is answered.
    void onRequest(std::function<void(Bytes const&)> hook);

    // The checksum of the protocol, written independently of the station's.
    static uint32_t crc(unsigned char const* data, std::size_t length);
    // Frame with id, EVSE id, payload and checksum.
    static Bytes frame(uint16_t packetId, uint32_t evseId, Bytes const& payload);
    // The answer a board gives to a main control request of that letter ('U', 'T', 'S').
    static Bytes statusAnswer(char letter, uint32_t evseId, Status const& status);

private:
    struct PendingFault {
        Fault fault;
        int param;
        Bytes raw;
    };

    void run();
    void handle(Bytes const& request);
    void answer(Board const& board, Bytes reply, bool echoed);
    Bytes answerFor(Board& board, Bytes const& request, bool& ok);
    void writeAll(Bytes const& bytes);

    int m_master = -1;
    int m_slave = -1; // kept open so the line stays up while the station reopens it
    std::string m_path;
    mutable std::mutex m_mutex;
    std::map<uint32_t, Board> m_boards;
    std::map<uint32_t, std::deque<PendingFault>> m_faults;
    std::vector<Bytes> m_requests;
    std::function<void(Bytes const&)> m_onRequest;
    bool m_echo = true;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace qelt::test
