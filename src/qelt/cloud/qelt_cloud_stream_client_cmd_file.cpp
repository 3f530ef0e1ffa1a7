// File commands of the cloud: list a directory, fetch a file, put a file. Every path is a board
// path confined to the roots "/data" and "/var/log": resolved first (links, "." and ".."), then
// checked, so neither ".." nor a symbolic link leads out of a root. A path holding a control
// character is refused before anything is resolved: a NUL would cut it short at the system call.
// An upload never replaces a log file or the database the station holds open, nor the credentials
// of its link.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/escape.h"
#include "log/logger.h"
#include "log/open_log_files.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/qelt_device.h"
#include "qelt/rate_limited_log.h"
#include "stl/filesystem.h"
#include "stl/host_path.h"
#include "stl/stream/fstream.h"

namespace qelt {

namespace {

namespace fs = std::filesystem;
using cloud_command::maskedDump;
using cloud_command::optional;

constexpr uint64_t kDefaultDownloadLimit = 4294967295ull; // [bytes]
// A private key announces itself in its first line; this much is read to find it.
constexpr std::size_t kKeySniffBytes = 256; // [bytes]

std::vector<std::string> const& boardRoots()
{
    static std::vector<std::string> const roots = {"/data", "/var/log"};
    return roots;
}

// The station's own paths (roots, host root, key files) may be missing; that is no fault to log.
std::string resolvedOrText(std::string const& path)
{
    char* const resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string text(resolved);
    std::free(resolved);
    return text;
}

// The board path of a resolved path: the host root (tests, development runs) taken off.
std::string boardPathOf(std::string const& resolved)
{
    std::string const root = stl::filesystem::hostRoot();
    if (root.empty()) {
        return resolved;
    }
    std::string const real = resolvedOrText(root);
    if (resolved == real) {
        return "/";
    }
    if (resolved.size() > real.size() && resolved.compare(0, real.size(), real) == 0 && resolved[real.size()] == '/') {
        return resolved.substr(real.size());
    }
    return resolved;
}

// C0 controls, DEL, and C1 controls as UTF-8 writes them (0xc2 0x80 .. 0xc2 0x9f).
bool hasControlCharacter(std::string const& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        auto const next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            return true;
        }
    }
    return false;
}

bool resolve(std::string const& boardPath, std::string& resolved)
{
    if (boardPath.empty()) {
        return false;
    }
    fs::path out;
    if (!stl::filesystem::realPath(stl::filesystem::hostPath(boardPath), out)) {
        return false;
    }
    resolved = out.string();
    return true;
}

// File names need not be UTF-8; the cloud link only carries UTF-8.
std::string validUtf8(std::string const& text)
{
    return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

void invalidArgument(CloudStreamComAdapter& reply, char const* command)
{
    reply._sendErrorResponse(std::string("Invalid arguments for ") + command, stl::ErrorE::InvalidArgument);
}

// The station's own private keys never leave it: the configured client key and anything that
// reads as a PEM private key.
bool isPrivateKey(std::string const& resolved, CloudStreamClientConfig const& config, stl::stream::FStream& file)
{
    if (!config.key_path.empty() && resolved == resolvedOrText(stl::filesystem::hostPath(config.key_path.c_str()))) {
        return true;
    }
    fs::path const path(resolved);
    std::string const name = path.filename().string();
    if (!config.private_key_dir.empty() &&
        path.parent_path().string() == resolvedOrText(stl::filesystem::hostPath(config.private_key_dir.c_str())) &&
        name.size() > 8 && name.compare(name.size() - 8, 8, ".key.pem") == 0) {
        return true;
    }
    char head[kKeySniffBytes];
    std::size_t const got = file.read(head, sizeof(head));
    file.seek(0, stl::stream::StreamBase::SeekModeE::Begin);
    std::string const text(head, got);
    std::size_t const begin = text.find("-----BEGIN ");
    if (begin == std::string::npos || text.find_first_not_of(" \t\r\n") != begin) {
        return false;
    }
    std::size_t const lineEnd = text.find('\n', begin);
    return text.substr(begin, lineEnd == std::string::npos ? std::string::npos : lineEnd - begin).find("PRIVATE KEY") !=
           std::string::npos;
}

// The files the station's link to the cloud stands on: the configured CA chain, client
// certificate and client key, in both forms the connect step may take them (direct paths, or
// "<dir>/<serial>.cert.pem" and "<dir>/<serial>.key.pem"). Host paths.
std::vector<std::string> credentialPaths(CloudStreamClientConfig const& config, std::string const& serial)
{
    std::vector<std::string> paths;
    for (stl::String const* path : {&config.cert_chain_path, &config.cert_path, &config.key_path}) {
        if (!path->empty()) {
            paths.push_back(stl::filesystem::hostPath(std::string(path->c_str())));
        }
    }
    if (!serial.empty()) {
        paths.push_back(stl::filesystem::hostPath(std::string(config.cert_dir.c_str()) + "/" + serial + ".cert.pem"));
        paths.push_back(
            stl::filesystem::hostPath(std::string(config.private_key_dir.c_str()) + "/" + serial + ".key.pem"));
    }
    return paths;
}

// Whether the upload target `filePath` (resolved directory and file name; `existing` its status
// when a file is there) is one of the credential files: by name, the directory resolved as the
// target's was, so a missing credential cannot be put in place either; or as the same file.
bool isCredential(std::string const& filePath, struct stat const* existing, std::vector<std::string> const& credentials)
{
    for (std::string const& credential : credentials) {
        fs::path const path(credential);
        if ((fs::path(resolvedOrText(path.parent_path().string())) / path.filename()).string() == filePath) {
            return true;
        }
        struct stat info {};
        if (existing != nullptr && ::stat(credential.c_str(), &info) == 0 && info.st_dev == existing->st_dev &&
            info.st_ino == existing->st_ino) {
            return true;
        }
    }
    return false;
}

// Refused uploads are the cloud's doing: their lines are bounded.
RateLimitedLog& uploadRefusals()
{
    static RateLimitedLog log;
    return log;
}

// Opens the directory `resolved` one component at a time without following a symbolic link
// anywhere, so a link put in place after the check cannot redirect the write. -1 on failure.
int openDirectoryNoFollow(std::string const& resolved)
{
    int fd = ::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    for (fs::path const& part : fs::path(resolved).relative_path()) {
        std::string const name = part.string();
        if (name.empty()) {
            continue;
        }
        int const next = ::openat(fd, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
        ::close(fd);
        if (next < 0) {
            return -1;
        }
        fd = next;
    }
    return fd;
}

std::string temporaryName()
{
    static std::random_device device;
    char text[48];
    std::snprintf(text, sizeof(text), ".upload-%d-%08x.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned>(device()));
    return text;
}

std::size_t writeAll(int fd, std::vector<uint8_t> const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

bool CloudStreamClient::pathAllowed(std::string const& resolvedPath)
{
    for (std::string const& root : boardRoots()) {
        std::string const allowed = resolvedOrText(stl::filesystem::hostPath(root));
        if (resolvedPath == allowed ||
            (resolvedPath.size() > allowed.size() && resolvedPath.compare(0, allowed.size(), allowed) == 0 &&
             resolvedPath[allowed.size()] == '/')) {
            return true;
        }
    }
    return false;
}

void CloudStreamClient::processDevFileListCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_INFO("Processing file_list:\n{}", maskedDump(request));
    auto const it = request.find("args");
    if (it == request.end()) {
        LOG_ERROR("File list command does not contain args");
        reply._sendErrorResponse("Missing parameter file_list/args", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* const pathValue = optional(*it, "path");
    if (pathValue == nullptr) {
        LOG_ERROR("File list command does not contain path");
        reply._sendErrorResponse("Missing parameter file_list/args.path", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* const depthValue = optional(*it, "max_depth");
    if (depthValue == nullptr) {
        LOG_ERROR("File list command does not contain max_depth");
        reply._sendErrorResponse("Missing parameter file_list/args.max_depth", stl::ErrorE::MissingArgument);
        return;
    }
    std::string const path = pathValue->get<std::string>();
    if (depthValue->is_number() && !depthValue->is_number_unsigned()) {
        // A negative or fractional depth is no depth at all.
        invalidArgument(reply, "file_list");
        return;
    }
    uint64_t const depth = depthValue->get<uint64_t>();
    std::string resolved;
    if (hasControlCharacter(path) || !resolve(path, resolved)) {
        LOG_ERROR("Invalid path: {}", logging::escaped(path));
        reply._sendErrorResponse("Invalid path", stl::ErrorE::FilesystemError);
        return;
    }
    if (!pathAllowed(resolved)) {
        LOG_ERROR("Path not allowed: {}", logging::escaped(path));
        reply._sendErrorResponse("Path not allowed", stl::ErrorE::FilesystemError);
        return;
    }
    std::vector<stl::filesystem::FileInfo> entries;
    int32_t const maxDepth = depth > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(depth);
    if (!stl::filesystem::listFiles(resolved, true, maxDepth, entries)) {
        reply._sendErrorResponse("Could not list files", stl::ErrorE::FilesystemError);
        return;
    }
    // A listing describes a link by what it points to; a link whose target lies outside the roots
    // (or cannot be resolved any more) is told as a link only, not even its target's size or kind.
    auto const leavesRoots = [](fs::path const& entry) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(entry, error))) {
            return false;
        }
        fs::path target;
        return !stl::filesystem::realPath(entry, target) || !pathAllowed(target.string());
    };
    nlohmann::json list = nlohmann::json::array();
    for (stl::filesystem::FileInfo const& entry : entries) {
        std::string const shown = validUtf8(boardPathOf(entry.path.string()));
        if (leavesRoots(entry.path)) {
            list.push_back({{"path", shown}, {"size", 0}, {"depth", entry.depth}, {"is_dir", false}, {"is_link", true}});
            continue;
        }
        list.push_back({{"path", shown},
                        {"size", entry.size},
                        {"depth", entry.depth},
                        {"is_dir", entry.isDirectory}});
    }
    nlohmann::json const answer = {{"cmd", "file_list"}, {"data", {{"file_list", std::move(list)}}}};
    LOG_INFO("Sending file list: {}", answer.dump());
    reply._sendResponse(answer, stl::ErrorE::Ok);
}

void CloudStreamClient::processDevFileGetCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_INFO("Processing file_download:\n{}", maskedDump(request));
    auto const it = request.find("args");
    if (it == request.end()) {
        LOG_ERROR("File download command does not contain args");
        reply._sendErrorResponse("Missing parameter file_download/args", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* const pathValue = optional(*it, "path");
    if (pathValue == nullptr) {
        LOG_ERROR("File download command does not contain path");
        reply._sendErrorResponse("Missing parameter file_download/args.path", stl::ErrorE::MissingArgument);
        return;
    }
    std::string const path = pathValue->get<std::string>();
    uint64_t limit = kDefaultDownloadLimit;
    nlohmann::json const* const maxSize = optional(*it, "max_size");
    if (maxSize != nullptr && maxSize->is_number_unsigned()) {
        limit = maxSize->get<uint64_t>();
    }
    std::string resolved;
    if (hasControlCharacter(path) || !resolve(path, resolved)) {
        reply._sendErrorResponse("Invalid path", stl::ErrorE::FilesystemError);
        return;
    }
    if (!pathAllowed(resolved)) {
        reply._sendErrorResponse("Path not allowed", stl::ErrorE::FilesystemError);
        return;
    }
    stl::stream::FStream file;
    struct stat info {};
    // Non-blocking, so a FIFO at the name cannot hold the worker; only regular files are sent.
    if (!file.tryOpen(resolved, stl::stream::FStream::Read | stl::stream::FStream::NonBlock) ||
        ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reply._sendErrorResponse("Failed to open file", stl::ErrorE::FilesystemError);
        return;
    }
    if (isPrivateKey(resolved, config(), file)) {
        LOG_WARN("[CLOUD] Refusing file_download of a private key: {}", logging::escaped(boardPathOf(resolved)));
        reply._sendErrorResponse("Path not allowed", stl::ErrorE::FilesystemError);
        return;
    }
    bool begun = false;
    stl::ErrorE const sent = m_transport.sendFileResponse(reply.streamId(), file, limit, 0, &begun);
    if (sent != stl::ErrorE::Ok) {
        if (sent == stl::ErrorE::ConnectionError) {
            LOG_ERROR("Connection error during sending file data: {}", stlErrorToString(sent));
        } else {
            LOG_ERROR("Failed to send file data: {}", stlErrorToString(sent));
        }
        // The cloud must not wait for the rest of a file that will not come. Once frames of the
        // file went out, their stream was ended with the error already; a JSON answer behind them
        // would only repeat sequence numbers the cloud holds.
        if (!begun) {
            reply._sendErrorResponse("Failed to send file data", sent);
        }
        return;
    }
    LOG_INFO("File downloaded successfully: {} ({} bytes)", logging::escaped(boardPathOf(resolved)), file.size());
}

void CloudStreamClient::processDevFilePutCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_INFO("Processing file_upload:\n{}", maskedDump(request));
    auto const it = request.find("args");
    if (it == request.end()) {
        LOG_ERROR("File upload command does not contain args");
        reply._sendErrorResponse("Missing parameter file_upload/args", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* targetValue = optional(*it, "path");
    if (targetValue == nullptr) {
        targetValue = optional(*it, "filename");
    }
    if (targetValue == nullptr) {
        LOG_ERROR("File upload command does not contain path");
        reply._sendErrorResponse("Missing parameter file_upload/args.path", stl::ErrorE::MissingArgument);
        return;
    }
    std::string const target = targetValue->get<std::string>();
    uint64_t expected = 0;
    nlohmann::json const* const sizeValue = optional(*it, "size");
    if (sizeValue != nullptr && sizeValue->is_number_unsigned()) {
        expected = sizeValue->get<uint64_t>();
    }
    if (!reply.hasAttachment()) {
        LOG_ERROR("File upload command has no binary data");
        reply._sendErrorResponse("No file data received", stl::ErrorE::MissingArgument);
        return;
    }
    std::vector<uint8_t> const& bytes = reply.attachment();
    LOG_INFO("Received {} bytes of file data (expected {})", bytes.size(), expected);

    if (hasControlCharacter(target)) {
        LOG_ERROR("Invalid path: {}", logging::escaped(target));
        reply._sendErrorResponse("Invalid path", stl::ErrorE::FilesystemError);
        return;
    }
    fs::path const targetPath(target);
    std::string const parentText = targetPath.parent_path().string();
    std::string parent;
    if (!resolve(parentText, parent)) {
        LOG_ERROR("Parent directory does not exist: {}", logging::escaped(parentText));
        reply._sendErrorResponse("Parent directory does not exist", stl::ErrorE::FilesystemError);
        return;
    }
    if (!pathAllowed(parent)) {
        LOG_ERROR("Path not allowed: {}", logging::escaped(target));
        reply._sendErrorResponse("Path not allowed", stl::ErrorE::FilesystemError);
        return;
    }
    std::string const name = targetPath.filename().string();
    std::string const filePath = (fs::path(parent) / name).string();
    std::string const shown = boardPathOf(filePath);
    auto failCreate = [&]() {
        LOG_ERROR("Failed to open file for writing: {}", logging::escaped(shown));
        reply._sendErrorResponse("Failed to create file", stl::ErrorE::FilesystemError);
    };
    if (name.empty() || name == "." || name == "..") {
        failCreate();
        return;
    }
    int const dir = openDirectoryNoFollow(parent);
    if (dir < 0) {
        failCreate();
        return;
    }
    // Only a regular file is replaced; a link, directory or device at the name stays as it is.
    struct stat existing {};
    bool const exists = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        ::close(dir);
        failCreate();
        return;
    }
    // Neither a log file the station holds open (the writer would go on into the replaced file,
    // out of sight: the audit trail among them), nor its open database or a file SQLite keeps
    // beside it (every later write would be lost, and the file left is no database), nor the
    // client credentials of this very link (a wrong key cuts the station off the cloud until
    // someone repairs it on site).
    std::string const serial =
        m_deviceManager != nullptr ? std::string(m_deviceManager->deviceGet().info.serial_number.get().c_str()) : "";
    char const* const refusal =
        exists && logging::isOpenLogFile(existing.st_dev, existing.st_ino)     ? "log file"
        : logging::isOpenDatabaseFile(filePath, exists ? &existing : nullptr) ? "database"
        : isCredential(filePath, exists ? &existing : nullptr, credentialPaths(config(), serial))
            ? "link credential"
            : nullptr;
    if (refusal != nullptr) {
        ::close(dir);
        uploadRefusals().refuse(refusal, "cloud", [&](std::string const& more) {
            LOG_WARN("[CLOUD] Refusing file_upload over the station's {}: {}{}", refusal, logging::escaped(shown), more);
        });
        reply._sendErrorResponse("Path not allowed", stl::ErrorE::FilesystemError);
        return;
    }
    // The bytes go to a new file that replaces the old one only once complete, so a failed upload
    // leaves the previous content.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = temporaryName();
        fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        ::close(dir);
        failCreate();
        return;
    }
    ::fchmod(fd, 0640);
    std::size_t const written = writeAll(fd, bytes);
    bool const synced = written == bytes.size() && ::fdatasync(fd) == 0;
    bool const closed = ::close(fd) == 0;
    if (written != bytes.size() || !synced || !closed) {
        ::unlinkat(dir, temporary.c_str(), 0);
        ::close(dir);
        LOG_ERROR("Failed to write all data: wrote {} of {} bytes", synced && closed ? written : 0, bytes.size());
        reply._sendErrorResponse("Failed to write complete file", stl::ErrorE::WriteError);
        return;
    }
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, temporary.c_str(), 0);
        ::close(dir);
        failCreate();
        return;
    }
    ::fsync(dir);
    ::close(dir);
    LOG_INFO("File uploaded successfully: {} ({} bytes)", logging::escaped(shown), written);
    reply._sendResponse({{"data", {{"path", validUtf8(shown)}, {"size", written}}}}, stl::ErrorE::Ok);
}

} // namespace qelt
