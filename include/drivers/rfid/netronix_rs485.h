#pragma once
// Netronix D4R and NANO US card readers, polled slaves of an RS485 bus.
//
// configureHardwareCustom() attaches the reader to its bus; from then on the bus worker configures it
// (configuration, transponder type, buzzer; retried every interval until all three are answered) and
// polls it every interval for a card. Every poll reports the card's UID or, when the field is empty,
// a card removal, on the bus worker's thread. A successful write marks the reader online, a missing
// answer marks it offline; the status callback hears of changes only.
//
// Card UID text: the card number (5 bytes) as upper-case hex, less its most significant byte and the
// leading zeros after it. An answer is awaited at most 3 s for its first two bytes and at most 3 s
// more for the rest, so a silent reader holds the bus worker for no longer than that per exchange.
//
//     NetronixD4R_RS485 reader(bus, stl::time::Millis(200), 1);
//     reader.cardReadCallback = ...;
//     reader.configureHardwareCustom();
//     ...                      // the owner detaches it from the bus before destroying it

#include <cstdint>
#include <vector>

#include "drivers/board/rs485.h"
#include "drivers/board/rs485_slave_base.h"
#include "drivers/rfid/netronix_base.h"

namespace stl {
namespace driver {
namespace rfid {

template <typename ModelBase>
class NetronixRS485Reader : public ModelBase, public stl::driver::board::RS485SlaveBase {
public:
    static constexpr std::size_t kAnswerBufferSize = 128;
    static constexpr int64_t kAnswerWaitMs = 3000;

    NetronixRS485Reader(stl::driver::board::RS485& bus, stl::time::Millis const& pollInterval, uint8_t address);
    // Detaches from the bus and waits for the worker to let go, so the worker never calls into a
    // reader that is being destroyed.
    ~NetronixRS485Reader() override;

    stl::ErrorE configureHardwareCustom() override;
    void deinitHardwareCustom() override {}
    stl::ErrorE configureHardware() override;
    void deinitHardware() override {}
    stl::ErrorE poll() override;

    bool push(std::vector<uint8_t> const& packet);
    bool pull(std::vector<uint8_t>& answer);
    void processReadCardPacketResponse(std::vector<uint8_t> const& answer);

    uint8_t address() const { return m_address; }
    uint32_t buzzerVolume() const { return m_buzzerVolume; }

private:
    void setConnection(RFIDConnectionStateE state);

    uint8_t m_address;
    uint32_t m_buzzerVolume = 100;
};

class NetronixD4R_RS485 final : public NetronixRS485Reader<NetronixD4RBase> {
public:
    using NetronixRS485Reader::NetronixRS485Reader;
};

class NetronixNANOUS_RS485 final : public NetronixRS485Reader<NetronixNANOUSBase> {
public:
    using NetronixRS485Reader::NetronixRS485Reader;
};

extern template class NetronixRS485Reader<NetronixD4RBase>;
extern template class NetronixRS485Reader<NetronixNANOUSBase>;

} // namespace rfid
} // namespace driver
} // namespace stl
