#pragma once
// Watches the USB bus for a TWN4 that enumerated as a keyboard (HID) instead of a serial device and
// switches it into its configuration mode with a HID feature report, so that it can be reflashed.
//
// The station runtime calls scan() on every check pass, then startFlash() while status().state is 1;
// the station status carries "elatec_flash" (ElatecHidFlashStatus::serialize()) while the state is
// not 0. sysfs and /dev are board paths (host-path helper); the device folders are walked in
// process, without following links below the device.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "stl/mutex.h"
#include "stl/string.h"

namespace stl {
namespace driver {
namespace rfid {

struct ElatecHidFlashStatus {
    enum StateE : uint32_t {
        Idle = 0,           // or the reader is in serial (CDC) mode
        KeyboardFound = 1,  // product 0x0410
        EnteringConfig = 2, // sending the configuration-mode command
        WaitingConfig = 3,  // command sent, waiting for re-enumeration
        ConfigFound = 4,    // product 0x000A, or the boot loader (0x0310, 0x0320)
        Error = 7,
    };

    uint32_t state = Idle;
    stl::String message;
    uint32_t progress = 0;
    stl::String product;    // "0410", "0420" or "000a"
    stl::String hidrawPath; // "/dev/hidrawN" or empty
    stl::String ttyPath;    // "/dev/ttyACMN" or empty

    // {"state", "message", "progress"}.
    nlohmann::json serialize() const;
};

class ElatecHidFlasher {
public:
    static constexpr uint32_t kVendorId = 0x09D8;

    static ElatecHidFlasher& instance();

    ElatecHidFlashStatus status() const;

    // First line without trailing blanks, CR and LF; empty when unreadable. `path` is a host path.
    static std::string readSysfsFile(std::string const& path);
    // "/dev/ttyACMn" / "/dev/hidrawN" of a device folder (board path); empty when none.
    static std::string findTtyForDevice(std::string const& deviceDir);
    static std::string findHidrawForDevice(std::string const& deviceDir);

    void scan();
    void startFlash();

private:
    ElatecHidFlasher() = default;
    // With the lock held.
    void enterConfigMode();

    mutable stl::Mutex m_lock{"ElatecHidFlasher"};
    ElatecHidFlashStatus m_status;
    stl::String m_deviceDir;
};

} // namespace rfid
} // namespace driver
} // namespace stl
