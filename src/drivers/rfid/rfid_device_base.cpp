#include "drivers/rfid/rfid_device_base.h"

#include <cstddef>
#include <cstdint>

#include "log/logger.h"

namespace stl {
namespace driver {
namespace rfid {
namespace {

stl::String const rfidConnTypeLUT[] = {"unknown", "serial", "rs485", "virtual"};
stl::String const rfidManuLUT[] = {"unknown", "netronix", "elatec", "virtual"};
stl::String const rfidModelLUT[] = {"unknown", "d4r", "twn4", "nano_us", "virtual"};

template <typename E, std::size_t N>
stl::String const& rowOf(stl::String const (&table)[N], E value)
{
    uint64_t const index = static_cast<uint64_t>(value);
    return index < N ? table[index] : table[0];
}

template <typename E, std::size_t N>
E valueOf(stl::String const (&table)[N], stl::String const& text, char const* what)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text.ciCompare(table[i]) == 0) {
            return static_cast<E>(i);
        }
    }
    LOG_WARN("Invalid {} \"{}\"", what, text);
    return static_cast<E>(0);
}

} // namespace

stl::String const& rfidConnectionTypeToString(ConnectionTypeE value) { return rowOf(rfidConnTypeLUT, value); }
stl::String const& rfidManufacturerToString(ManufacturerE value) { return rowOf(rfidManuLUT, value); }
stl::String const& rfidModelToString(ModelE value) { return rowOf(rfidModelLUT, value); }

ConnectionTypeE stringToRFIDConnectionType(stl::String const& text)
{
    return valueOf<ConnectionTypeE>(rfidConnTypeLUT, text, "connection type");
}

ManufacturerE stringToRFIDManufacturer(stl::String const& text)
{
    return valueOf<ManufacturerE>(rfidManuLUT, text, "manufacturer");
}

ModelE stringToRFIDModel(stl::String const& text) { return valueOf<ModelE>(rfidModelLUT, text, "model"); }

void RFIDReaderBase::reportConnectionState(RFIDConnectionStateE state)
{
    m_connectionState.store(state);
    if (statusCallback != nullptr) {
        statusCallback(state, callbackUser);
    }
}

void RFIDReaderBase::reportCard(stl::String const& uid) const
{
    if (cardReadCallback != nullptr) {
        cardReadCallback(uid, callbackUser);
    }
}

void RFIDReaderBase::reportCardRemoved() const
{
    if (cardRemovedCallback != nullptr) {
        cardRemovedCallback(callbackUser);
    }
}

} // namespace rfid
} // namespace driver
} // namespace stl
