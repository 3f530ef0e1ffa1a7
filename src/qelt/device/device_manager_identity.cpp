// Station identity: serial number, platform, model, firmware version, board serial, hardware code.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_device.h"
#include "stl/filesystem.h"
#include "stl/host_path.h"

namespace qelt {

namespace {

constexpr char kCertPath[] = "/data/cert/client/device.crt";
constexpr char kPlatformPath[] = "/etc/qelt/machine_platform";
constexpr char kPlatformFallbackPath[] = "/data/config/machine_platform";
constexpr char kUpdateChannelPath[] = "/data/config/update_channel";
constexpr char kModelPath[] = "/etc/qelt/machine_model";
constexpr char kModelFallbackPath[] = "/data/config/machine_model";
constexpr char kVersionPath[] = "/data/config/machine_version";
constexpr char kCpuInfoPath[] = "/proc/cpuinfo";
constexpr char kSerialPrefix[] = "station-";

constexpr std::size_t kBoardFileLimit = 64 * 1024;     // a one-line setting file [bytes]
constexpr std::size_t kCpuInfoLimit = 4 * 1024 * 1024; // /proc/cpuinfo of a many-core machine [bytes]
constexpr std::size_t kCertificateLimit = 1024 * 1024; // one PEM certificate [bytes]

// Up to the first line feed, with trailing blanks, carriage returns and line feeds removed (a tab
// stays).
std::string firstLine(std::string const& text)
{
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

// The first line of the file at `path` (already mapped); empty optional when it is no readable
// regular file.
stl::Optional<std::string> firstLineOf(std::string const& path)
{
    std::string text;
    if (stl::filesystem::readRegularFile(path, kBoardFileLimit, text) != stl::ErrorE::Ok) {
        return stl::Optional<std::string>();
    }
    return stl::Optional<std::string>(firstLine(text));
}

stl::Optional<std::string> readFirstLine(char const* boardPath)
{
    return firstLineOf(stl::filesystem::hostPath(boardPath));
}

bool blank(std::string const& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The value of the first "Serial ... : value" line; "" without one.
std::string cpuSerial()
{
    std::string text;
    if (stl::filesystem::readRegularFile(stl::filesystem::hostPath(kCpuInfoPath), kCpuInfoLimit, text) !=
        stl::ErrorE::Ok) {
        return std::string();
    }
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 6, "Serial") != 0) {
            continue;
        }
        std::size_t const colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        std::size_t const first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        std::size_t const last = value.find_last_not_of(" \t\r\n");
        value = last == std::string::npos ? std::string() : value.substr(0, last + 1);
        return value;
    }
    return std::string();
}

} // namespace

stl::String loadSerialNumberFromCert(std::filesystem::path const& path)
{
    std::string const text = path.string();
    std::string pem;
    if (stl::filesystem::readRegularFile(path, kCertificateLimit, pem) != stl::ErrorE::Ok) {
        LOG_ERROR("[DeviceInfo] Could not open certificate file: {}", text);
        return stl::String();
    }
    BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = memory != nullptr ? PEM_read_bio_X509(memory, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(memory);
    if (certificate == nullptr) {
        LOG_ERROR("[DeviceInfo] Could not read certificate: {}", text);
        return stl::String();
    }
    stl::String result;
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (subject == nullptr) {
        LOG_ERROR("[DeviceInfo] Could not get subject name from certificate: {}", text);
        X509_free(certificate);
        return result;
    }
    int index = -1;
    for (int next = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); next >= 0;
         next = X509_NAME_get_index_by_NID(subject, NID_commonName, next)) {
        index = next; // the last common name wins
    }
    if (index < 0) {
        LOG_ERROR("[DeviceInfo] Certificate has no CN field: {}", text);
        X509_free(certificate);
        return result;
    }
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (data == nullptr) {
        LOG_ERROR("[DeviceInfo] Could not read CN entry data: {}", text);
        X509_free(certificate);
        return result;
    }
    unsigned char const* bytes = ASN1_STRING_get0_data(data);
    int const length = ASN1_STRING_length(data);
    if (bytes == nullptr || length <= 0) {
        LOG_ERROR("[DeviceInfo] CN entry empty: {}", text);
        X509_free(certificate);
        return result;
    }
    std::string name(reinterpret_cast<char const*>(bytes), static_cast<std::size_t>(length));
    X509_free(certificate);
    std::size_t const prefix = std::strlen(kSerialPrefix);
    if (name.size() > prefix && name.compare(0, prefix, kSerialPrefix) == 0) {
        name = name.substr(prefix);
    }
    return stl::String(name.c_str());
}

stl::Version readMachineVersionFile(stl::String const& path, bool* parsed)
{
    if (parsed != nullptr) {
        *parsed = false;
    }
    stl::Optional<std::string> const line = firstLineOf(stl::filesystem::hostPath(std::string(path.c_str())));
    if (!line.hasValue()) {
        return stl::Version(0, 0, 0);
    }
    stl::Version version;
    if (!version.parse(stl::String(line->c_str()))) {
        return stl::Version(0, 0, 0);
    }
    if (parsed != nullptr) {
        *parsed = true;
    }
    return version;
}

stl::String buildHardwareConfig(device::DeviceModelE model, uint64_t sockets, uint64_t type1Cables, uint64_t type2Cables)
{
    static char const* const kCodes[] = {"", "TRV", "PLN", "DST", "TRVL", "MRL", "KST", "TRVM", "NMR", "TRVF"};
    uint32_t const value = static_cast<uint32_t>(model);
    if (value < 1 || value > 9) {
        return stl::String();
    }
    std::string code = kCodes[value];
    auto group = [&code](uint64_t count, char const* letters) {
        if (count == 0) {
            return;
        }
        if (count > 1) {
            code += std::to_string(count);
        }
        code += letters;
    };
    group(sockets, "Z");
    group(type1Cables, "T1");
    group(type2Cables, "T2");
    return stl::String(code.c_str());
}

stl::ErrorE DeviceManager::infoLoad()
{
    // 1. serial number
    stl::String serial;
    char const* fromEnv = std::getenv("QELT_MACHINE_SERIAL");
    if (fromEnv != nullptr && fromEnv[0] != '\0') {
        serial = stl::String(fromEnv);
        LOG_INFO("[DeviceManager] Machine ID (from QELT_MACHINE_SERIAL): \"{}\"", serial.c_str());
    } else {
        std::string const certPath = stl::filesystem::hostPath(kCertPath);
        std::error_code error;
        bool const present = std::filesystem::exists(certPath, error);
        if (error) {
            LOG_ERROR("[DeviceManager] Device certificate cannot be reached: {} ({})", kCertPath, error.message());
        } else if (!present) {
            // A development machine or a board before provisioning has none; one that is there but
            // cannot be read is reported as an error by the reader.
            LOG_WARN("[DeviceManager] Device certificate not found: {}", kCertPath);
        } else {
            serial = loadSerialNumberFromCert(certPath);
        }
        if (serial.empty()) {
            LOG_WARN("[DeviceManager] Could not extract machine ID from certificate: {}", kCertPath);
        }
        LOG_INFO("[DeviceManager] Machine ID (from cert CN): \"{}\"", serial.c_str());
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_deviceInfo.serial_number.set(serial);
    }

    // 2. platform
    char const* platformPath = kPlatformPath;
    stl::Optional<std::string> platform = readFirstLine(platformPath);
    if (!platform.hasValue()) {
        platformPath = kPlatformFallbackPath;
        platform = readFirstLine(platformPath);
    }
    if (!platform.hasValue()) {
        LOG_WARN("[DeviceManager] Machine platform file not found: {} or {}", kPlatformPath, kPlatformFallbackPath);
    } else {
        {
            stl::LockGuard<stl::Mutex> lock(m_lock);
            m_deviceInfo.platform.set(stl::String(platform->c_str()));
        }
        LOG_DEBUG("[DeviceManager] Machine platform: \"{}\" (from {})", *platform, platformPath);
    }

    // 3. update channel
    stl::Optional<std::string> const channel = readFirstLine(kUpdateChannelPath);
    if (!channel.hasValue()) {
        LOG_DEBUG("[DeviceManager] Update channel file not found: {} — defaulting to stable", kUpdateChannelPath);
    } else {
        stl::String value;
        {
            stl::LockGuard<stl::Mutex> lock(m_lock);
            if (!blank(*channel)) {
                m_deviceInfo.update_channel.set(stl::String(channel->c_str()));
            }
            value = m_deviceInfo.update_channel.get();
        }
        LOG_DEBUG("[DeviceManager] Update channel: \"{}\"", value.c_str());
    }

    // 4. model
    char const* modelPath = kModelPath;
    stl::Optional<std::string> modelLine = readFirstLine(modelPath);
    if (!modelLine.hasValue()) {
        modelPath = kModelFallbackPath;
        modelLine = readFirstLine(modelPath);
    }
    if (!modelLine.hasValue()) {
        LOG_WARN("[DeviceManager] Machine model file not found: {} or {}", kModelPath, kModelFallbackPath);
    } else {
        LOG_DEBUG("[DeviceManager] Machine model: \"{}\" (from {})", *modelLine, modelPath);
        device::DeviceModelE const model = device::stringToDeviceModel(stl::String(modelLine->c_str()));
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (model == device::DeviceModelE::Unknown) {
            LOG_WARN("[DeviceManager] Machine model \"{}\" not in enum LUT — keeping default {}", *modelLine,
                     device::deviceModelToString(m_deviceInfo.model.get()).c_str());
        } else {
            m_deviceInfo.model.set(model);
        }
    }

    // 5. firmware version
    bool parsed = false;
    stl::Version const version = readMachineVersionFile(stl::String(kVersionPath), &parsed);
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_deviceInfo.fw_version.set(version);
    }
    if (!parsed) {
        LOG_WARN("[DeviceManager] Machine version file missing or unparseable: {} — defaulting to 0.0.0", kVersionPath);
    } else {
        LOG_DEBUG("[DeviceManager] Machine version: \"{}.{}.{}\"", version.major(), version.minor(), version.revision());
    }

    // 6. - 10. board serial, with the stored one as fallback and kept up to date
    std::string boardSerial = cpuSerial();
    nlohmann::json const section = ConfigManager::instance().getSection("device");
    bool const storedIsText = section.is_object() && section.contains("rpi_serial") && section.at("rpi_serial").is_string();
    std::string const stored = storedIsText ? section.at("rpi_serial").get<std::string>() : std::string();
    if (boardSerial.empty()) {
        if (storedIsText) {
            boardSerial = stored;
            LOG_INFO("[DeviceManager] /proc/cpuinfo has no Serial line; using persisted RPi serial \"{}\"", boardSerial);
        } else {
            LOG_WARN("[DeviceManager] RPi serial unavailable (no /proc/cpuinfo Serial line and no config fallback)");
        }
    }
    bool const persist = !boardSerial.empty() && boardSerial != stored;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_deviceInfo.rpi_serial.set(stl::String(boardSerial.c_str()));
    }
    LOG_INFO("[DeviceManager] RPi serial: \"{}\"", boardSerial);
    if (persist) {
        stl::ErrorE result = stl::ErrorE::Ok;
        {
            ConfigManager::SectionEdit device = ConfigManager::instance().edit("device");
            if (!device->is_object()) {
                *device = nlohmann::json::object();
            }
            (*device)["rpi_serial"] = boardSerial;
            result = device.saveIfDirty();
        }
        if (result != stl::ErrorE::Ok) {
            LOG_WARN("[DeviceManager] Could not persist RPi serial to config.json ({})", static_cast<int>(result));
        }
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE DeviceManager::recomputeHwConfig()
{
    uint64_t sockets = 0;
    uint64_t type1 = 0;
    uint64_t type2 = 0;
    cp::GeneralCPManager& chargingPoints = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : chargingPoints.getIds()) {
        cp::general::DeveloperConfig settings;
        if (chargingPoints.developerGetConfig(id, settings) != stl::ErrorE::Ok) {
            continue;
        }
        std::string const outlet = settings.outlet_type.get().c_str();
        std::string const standard = settings.outlet_standard.get().c_str();
        if (outlet == "socket" || outlet == "socket_with_lock") {
            ++sockets;
        } else if (outlet == "cable") {
            ++(standard == "type2" ? type2 : type1);
        }
    }
    stl::String code;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        code = buildHardwareConfig(m_deviceInfo.model.get(), sockets, type1, type2);
        m_deviceInfo.hw_config.set(code);
    }
    LOG_INFO("[DeviceManager] hardware_configuration: \"{}\"", code.c_str());
    return stl::ErrorE::Ok;
}

} // namespace qelt
