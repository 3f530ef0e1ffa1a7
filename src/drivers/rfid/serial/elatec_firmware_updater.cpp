#include "drivers/rfid/serial/elatec_firmware_updater.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>

#include <openssl/evp.h>

#include "log/logger.h"
#include "stl/host_path.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace rfid {

namespace {

std::string lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Reads at most kMaxImageSize bytes; false when the file is longer or a read fails.
bool readImage(std::ifstream& in, std::vector<uint8_t>& image)
{
    image.clear();
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        std::streamsize const got = in.gcount();
        if (got <= 0) {
            break;
        }
        if (image.size() + static_cast<std::size_t>(got) > ElatecFirmwareUpdater::kMaxImageSize) {
            return false;
        }
        image.insert(image.end(), buffer, buffer + got);
    }
    return !in.bad();
}

// A private folder with one file in it, removed with the object.
class PrivateTempFile {
public:
    PrivateTempFile()
    {
        char dirTemplate[] = "/tmp/rfid-fw-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) {
            return;
        }
        m_dir = dirTemplate;
        std::string fileTemplate = m_dir + "/image-XXXXXX";
        int const fd = mkostemp(&fileTemplate[0], O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        ::close(fd);
        m_file = fileTemplate;
    }
    ~PrivateTempFile()
    {
        if (!m_file.empty()) {
            ::unlink(m_file.c_str());
        }
        if (!m_dir.empty()) {
            ::rmdir(m_dir.c_str());
        }
    }
    PrivateTempFile(PrivateTempFile const&) = delete;
    PrivateTempFile& operator=(PrivateTempFile const&) = delete;

    std::string const& path() const { return m_file; }

private:
    std::string m_dir;
    std::string m_file;
};

} // namespace

void ElatecFirmwareUpdater::setFirmwareServer(stl::String const& server)
{
    std::string text(server.c_str(), server.length());
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    if (!text.empty() && text.find("://") == std::string::npos) {
        text = "https://" + text;
    }
    m_server = text;
}

void ElatecFirmwareUpdater::setImageSha256(std::string const& version, std::string const& sha256Hex)
{
    m_sha256[version] = lower(sha256Hex);
}

std::filesystem::path ElatecFirmwareUpdater::localImagePath()
{
    return std::filesystem::path("/data/firmware/firmware/rfid/elatec/twn4/firmware-elatec-twn4-v" +
                                 std::string(kTargetVersion) + ".bin");
}

std::string ElatecFirmwareUpdater::downloadUrl() const
{
    return m_server + "/rfid/elatec/twn4" + "/firmware-elatec-twn4-v" + kTargetVersion + ".bin";
}

std::string ElatecFirmwareUpdater::sha256Hex(std::vector<uint8_t> const& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0F];
    }
    return out;
}

bool ElatecFirmwareUpdater::flashFirmware(std::vector<uint8_t> const& image)
{
    std::size_t const blocks = (image.size() + kBlockSize - 1) / kBlockSize;
    LOG_INFO("RFID FW: flashing {} bytes in {} blocks", image.size(), blocks);
    for (std::size_t block = 0; block < blocks; ++block) {
        std::size_t const offset = block * kBlockSize;
        std::size_t const length = std::min(kBlockSize, image.size() - offset);
        if (!m_protocol.writeBootloaderBlock(static_cast<uint32_t>(offset), image.data() + offset, length)) {
            LOG_ERROR("RFID FW: block write failed at offset {}", offset);
            return false;
        }
        std::size_t const written = block + 1;
        if (written % 10 == 0 || written == blocks) {
            LOG_INFO("RFID FW: flashed {}/{} blocks", written, blocks);
        }
    }
    LOG_INFO("RFID FW: all {} blocks written", blocks);
    return true;
}

bool ElatecFirmwareUpdater::loadLocalFirmware(std::vector<uint8_t>& image)
{
    std::string const path = localImagePath().string();
    std::ifstream in(stl::filesystem::hostPath(path), std::ios::binary);
    if (!in) {
        LOG_INFO("RFID FW: no local firmware at {}, will try CDN", path);
        return false;
    }
    if (!readImage(in, image)) {
        LOG_ERROR("RFID FW: failed to read local firmware file {}", path);
        return false;
    }
    LOG_INFO("RFID FW: loaded {} bytes from local file {}", image.size(), path);
    return verifyImage(image, "local");
}

bool ElatecFirmwareUpdater::verifyImage(std::vector<uint8_t>& image, char const* origin) const
{
    if (image.empty() || image.size() > kMaxImageSize) {
        LOG_ERROR("RFID FW: {} image of {} bytes refused (1 to {} bytes expected)", origin, image.size(),
                  kMaxImageSize);
        image.clear();
        return false;
    }
    auto const expected = m_sha256.find(kTargetVersion);
    if (expected == m_sha256.end() || expected->second.empty()) {
        LOG_ERROR("RFID FW: no SHA-256 configured for firmware {}, {} image refused", kTargetVersion, origin);
        image.clear();
        return false;
    }
    std::string const actual = sha256Hex(image);
    if (actual != expected->second) {
        LOG_ERROR("RFID FW: {} image SHA-256 {} does not match the configured {}, image refused", origin, actual,
                  expected->second);
        image.clear();
        return false;
    }
    return true;
}

int ElatecFirmwareUpdater::runDownload(std::string const& url, std::string const& file) const
{
    std::vector<std::string> args{"curl",         "-sf", "--connect-timeout", "15",  "--max-time", "60",
                                  "--proto",      "=https,http", "--max-filesize", std::to_string(kMaxImageSize),
                                  "-o",           file,  url};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    pid_t const pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int const devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            ::close(fd);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    int status = 0;
    for (int64_t waited = 0;; waited += 10) {
        pid_t const done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0) {
            return -1;
        }
        if (waited >= m_timing.downloadLimitMs) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        stl::thread::sleepFor(10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ElatecFirmwareUpdater::downloadFirmware(std::vector<uint8_t>& image)
{
    if (m_server.empty()) {
        LOG_ERROR("RFID FW: no firmware server configured");
        return false;
    }
    std::string const url = downloadUrl();
    LOG_INFO("RFID FW: downloading from {}", url);
    PrivateTempFile file;
    if (file.path().empty()) {
        LOG_ERROR("RFID FW: cannot create a temporary file for the download");
        return false;
    }
    int const status = runDownload(url, file.path());
    if (status != 0) {
        LOG_ERROR("RFID FW: curl download failed (exit {})", status);
        return false;
    }
    std::ifstream in(file.path(), std::ios::binary);
    if (!in) {
        LOG_ERROR("RFID FW: downloaded file not readable");
        return false;
    }
    if (!readImage(in, image)) {
        LOG_ERROR("RFID FW: failed to read downloaded firmware");
        return false;
    }
    LOG_INFO("RFID FW: downloaded {} bytes", image.size());
    return verifyImage(image, "downloaded");
}

ElatecFirmwareUpdater::UpdateResultE ElatecFirmwareUpdater::checkAndUpdate(stl::String const& currentVersion)
{
    stl::String current = currentVersion;
    if (current.empty() && !m_protocol.getVersionString(current)) {
        current.clear();
    }
    if (current == kTargetVersion) {
        LOG_INFO("RFID FW: reader already at target version {}", kTargetVersion);
        return UpdateResultE::AlreadyCurrent;
    }
    LOG_WARN("RFID FW: version mismatch — reader={}, target={}", current, kTargetVersion);
    std::vector<uint8_t> image;
    if (!loadLocalFirmware(image) && !downloadFirmware(image)) {
        LOG_ERROR("RFID FW: firmware download failed, aborting update");
        return UpdateResultE::NoImage;
    }
    // From here on the boot loader owns the port: no search or APDU may come in between.
    std::lock_guard<std::recursive_mutex> exchange(m_protocol.exchangeLock());
    if (!m_protocol.enterBootloader()) {
        LOG_ERROR("RFID FW: failed to enter bootloader mode");
        return UpdateResultE::BootloaderFailed;
    }
    stl::thread::sleepFor(m_timing.afterBootloaderMs);
    if (!flashFirmware(image)) {
        LOG_ERROR("RFID FW: flashing failed — reader may be in broken state");
        return UpdateResultE::FlashFailed;
    }
    m_protocol.systemReset();
    stl::thread::sleepFor(m_timing.afterResetMs);
    stl::String after;
    if (!m_protocol.getVersionString(after)) {
        LOG_WARN("RFID FW: could not read version after update");
        return UpdateResultE::VersionUnreadable;
    }
    if (after != kTargetVersion) {
        LOG_WARN("RFID FW: version after update is {} (expected {})", after, kTargetVersion);
        return UpdateResultE::VersionMismatch;
    }
    LOG_INFO("RFID FW: update successful — now running {}", after);
    return UpdateResultE::Updated;
}

} // namespace rfid
} // namespace driver
} // namespace stl
