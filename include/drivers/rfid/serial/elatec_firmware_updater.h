#pragma once
// Brings a TWN4 reader that speaks the framed protocol to the station's target firmware.
//
// The image comes from the local firmware folder or, failing that, from the firmware server
// (downloaded by curl with a fixed argument vector into a private temporary file). Either image is
// flashed only when it is not empty, at most kMaxImageSize bytes long and its SHA-256 equals the
// value configured for the target version; without a configured value it is refused. A refused
// local image leaves the download to try. The update holds the port's exchange lock from the boot loader
// entry to the version read-back, so no other user of the port exchanges with the boot loader.
//
//     ElatecFirmwareUpdater updater(reader.protocol());
//     updater.setFirmwareServer("https://firmware.example.com");
//     updater.setImageSha256("2.0.0", "<64 hex digits>");
//     updater.checkAndUpdate("");     // empty: the reader is asked for its version first

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drivers/rfid/serial/twn4_protocol.h"
#include "stl/string.h"

namespace stl {
namespace driver {
namespace rfid {

class ElatecFirmwareUpdater {
public:
    static constexpr char kTargetVersion[] = "2.0.0";
    static constexpr std::size_t kBlockSize = 256; // [bytes]
    // Longest image accepted from disk or the server [bytes].
    static constexpr std::size_t kMaxImageSize = 4 * 1024 * 1024;

    // Pauses of the update [ms].
    struct Timing {
        int64_t afterBootloaderMs = 500;
        int64_t afterResetMs = 2000;
        int64_t downloadLimitMs = 75000; // curl's own limit is 60 s; this ends a stuck one
    };

    explicit ElatecFirmwareUpdater(TWN4Protocol& protocol) : m_protocol(protocol) {}

    // Base URL of the firmware server; a bare host name means "https://" + host. Empty: no download.
    void setFirmwareServer(stl::String const& server);
    // The expected SHA-256 (64 hex digits) of the image of `version`.
    void setImageSha256(std::string const& version, std::string const& sha256Hex);
    void setTiming(Timing const& timing) { m_timing = timing; }

    static std::filesystem::path localImagePath(); // board path of the target version's image
    std::string downloadUrl() const;

    bool flashFirmware(std::vector<uint8_t> const& image);
    // Read and verified.
    bool loadLocalFirmware(std::vector<uint8_t>& image);
    // Downloaded and verified.
    bool downloadFirmware(std::vector<uint8_t>& image);
    // How an update ended: done, not needed, or the step it stopped at.
    enum class UpdateResultE {
        Updated,           // flashed, and the reader reports the target version
        AlreadyCurrent,    // the target version already runs: nothing done
        NoImage,           // no verified image, local or downloaded: the reader untouched
        BootloaderFailed,  // the reader did not enter its boot loader
        FlashFailed,       // a block was not taken: no reset sent, the reader may stay in its boot loader
        VersionUnreadable, // flashed and reset, but the version could not be read back
        VersionMismatch,   // flashed and reset, but another version runs
    };

    // `currentVersion` empty: asked from the reader. The target version already running: nothing.
    UpdateResultE checkAndUpdate(stl::String const& currentVersion);

    static std::string sha256Hex(std::vector<uint8_t> const& bytes);

private:
    // Not empty, not too long, and the configured SHA-256 of the target version; the image is
    // emptied when refused. `origin` names it in the log ("local", "downloaded").
    bool verifyImage(std::vector<uint8_t>& image, char const* origin) const;
    // curl with a fixed argument vector into `file`; its exit status, or -1.
    int runDownload(std::string const& url, std::string const& file) const;

    TWN4Protocol& m_protocol;
    std::string m_server;
    std::map<std::string, std::string> m_sha256; // version -> lower-case hex
    Timing m_timing;
};

} // namespace rfid
} // namespace driver
} // namespace stl
