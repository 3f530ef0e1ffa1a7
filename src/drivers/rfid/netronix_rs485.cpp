#include "drivers/rfid/netronix_rs485.h"

#include <algorithm>

#include "drivers/rfid/netronix_packet.h"
#include "log/logger.h"
#include "stl/mask.h"
#include "stl/thread.h"
#include "stl/timer.h"

namespace stl {
namespace driver {
namespace rfid {

namespace {

constexpr int64_t kReadPauseMs = 10;
[[maybe_unused]] constexpr int64_t kDetachWaitMs = 5000;

} // namespace

template <typename ModelBase>
NetronixRS485Reader<ModelBase>::NetronixRS485Reader(stl::driver::board::RS485& bus,
                                                    stl::time::Millis const& pollInterval, uint8_t address)
    : ModelBase(ConnectionTypeE::RS485), RS485SlaveBase(bus, pollInterval), m_address(address)
{
}

template <typename ModelBase>
NetronixRS485Reader<ModelBase>::~NetronixRS485Reader()
{
    if (attached() && bus() != nullptr) {
        bus()->detachSlave(this);
        // Real time: the worker detaches within one pass; a stopped clock must not hold this up.
        for (int64_t waited = 0; attached() && waited < kDetachWaitMs; waited += 5) {
            stl::thread::sleepFor(5);
        }
    }
}

template <typename ModelBase>
stl::ErrorE NetronixRS485Reader<ModelBase>::configureHardwareCustom()
{
    bus()->attachSlave(this);
    return stl::ErrorE::Ok;
}

template <typename ModelBase>
void NetronixRS485Reader<ModelBase>::setConnection(RFIDConnectionStateE state)
{
    if (this->connectionState() != state) {
        this->reportConnectionState(state);
    }
}

template <typename ModelBase>
bool NetronixRS485Reader<ModelBase>::push(std::vector<uint8_t> const& packet)
{
    LOG_DEBUG("RFID to push:");
    LOG_DEBUG("Packet: {} bytes", packet.size());
    std::size_t const written = write(packet.data(), packet.size());
    if (written == packet.size()) {
        LOG_DEBUG("RFID push: {}", written);
        setConnection(RFIDConnectionStateE::Online);
        return true;
    }
    LOG_ERROR("Data write error [{}] expected [{}]", written, packet.size());
    setConnection(RFIDConnectionStateE::Offline);
    return false;
}

template <typename ModelBase>
bool NetronixRS485Reader<ModelBase>::pull(std::vector<uint8_t>& answer)
{
    answer.assign(kAnswerBufferSize, 0);
    stl::timer::Countdown countdown{stl::time::Millis(kAnswerWaitMs)};
    countdown.reset();
    std::size_t received = 0;
    while (received < 2) {
        std::size_t const take = std::min<std::size_t>(2 - received, available());
        if (take > 0) {
            received += read(answer.data() + received, take);
        }
        if (received >= 2) {
            break;
        }
        countdown.check();
        if (!countdown.isRunning()) {
            answer.clear();
            setConnection(RFIDConnectionStateE::Offline);
            return false;
        }
        stl::thread::sleepFor(kReadPauseMs);
    }
    countdown.reset();
    std::size_t const total = answer[1];
    if (total < 2 || total > kAnswerBufferSize) {
        answer.clear();
        setConnection(RFIDConnectionStateE::Offline);
        return false;
    }
    while (received < total) {
        std::size_t const ask = std::min<std::size_t>(total - received, available());
        std::size_t const got = ask > 0 ? read(answer.data() + received, ask) : 0;
        received += got;
        if (got < ask) {
            LOG_ERROR("Data read error [{}] expected [{}]", got, ask);
            answer.clear();
            setConnection(RFIDConnectionStateE::Offline);
            return false;
        }
        if (received >= total) {
            break;
        }
        stl::thread::sleepFor(kReadPauseMs);
        countdown.check();
        if (!countdown.isRunning()) {
            break;
        }
    }
    answer.resize(received);
    setConnection(RFIDConnectionStateE::Online);
    LOG_DEBUG("RFID pull:");
    LOG_DEBUG("Packet: {} bytes", answer.size());
    return !answer.empty();
}

template <typename ModelBase>
void NetronixRS485Reader<ModelBase>::processReadCardPacketResponse(std::vector<uint8_t> const& answer)
{
    using KindE = netronix::ReadCardAnswer::KindE;
    netronix::ReadCardAnswer const decoded = netronix::decodeReadCardAnswer(m_address, answer.data(), answer.size());
    switch (decoded.kind) {
    case KindE::Ignored:
        break;
    case KindE::NoCard:
        this->reportCardRemoved();
        break;
    case KindE::BadCRC:
        LOG_WARN("[rfid] Invalid packet response CRC [{} x {}]", decoded.first, decoded.second);
        break;
    case KindE::BadAddress:
        LOG_WARN("[rfid] Unexpected packet response id [{} x {}]", decoded.first, decoded.second);
        break;
    case KindE::BadSize:
        LOG_WARN("[rfid] Invalid packet response size [{} x {}]", decoded.first, decoded.second);
        break;
    case KindE::BadCommand:
        LOG_WARN("[rfid] Invalid packet response command [{} x {}]", decoded.first, decoded.second);
        break;
    case KindE::NotSuccessful:
        LOG_WARN("[rfid] Command [{} x {}] not successful [{}]", decoded.first, decoded.second, decoded.third);
        break;
    case KindE::Card:
        if (this->cardReadCallback != nullptr && !decoded.uid.empty()) {
            LOG_INFO("NETRONIX READ CARD UID: {}", stl::maskSecret(decoded.uid));
            this->reportCard(decoded.uid);
        } else {
            LOG_WARN("NETRONIX READ CARD UID: <EMPTY> \"{}\"", stl::maskSecret(decoded.uid));
        }
        break;
    }
}

template <typename ModelBase>
stl::ErrorE NetronixRS485Reader<ModelBase>::configureHardware()
{
    std::vector<uint8_t> answer;
    LOG_INFO("[rfid] Setting RFID hardware configuration .. ");
    bool ok = push(netronix::createConfigPacket(m_address)) && pull(answer);
    if (ok) {
        LOG_INFO("[rfid] Setting RFID transponder type .. ");
        ok = push(netronix::createSetTransponderTypePacket(m_address)) && pull(answer);
    }
    if (ok) {
        LOG_INFO("[rfid] Setting RFID buzzer configuration .. ");
        LOG_DEBUG("[rfid] Buzzer volume set to {} [{}]", std::min<uint32_t>(m_buzzerVolume, 100), 0);
        ok = push(netronix::createBuzzerVolumeConfigPacket(m_address)) && pull(answer);
    }
    if (!ok) {
        LOG_ERROR("FAIL");
        return stl::ErrorE::BusError;
    }
    LOG_INFO("RFID hardware configured");
    setOnline(true);
    return stl::ErrorE::Ok;
}

template <typename ModelBase>
stl::ErrorE NetronixRS485Reader<ModelBase>::poll()
{
    std::vector<uint8_t> packet = netronix::createReadCardPacket(m_address);
    if (!push(packet) || !pull(packet)) {
        return stl::ErrorE::BusError;
    }
    processReadCardPacketResponse(packet);
    return stl::ErrorE::Ok;
}

template class NetronixRS485Reader<NetronixD4RBase>;
template class NetronixRS485Reader<NetronixNANOUSBase>;

} // namespace rfid
} // namespace driver
} // namespace stl
