#include "qelt/ocpp/ocpp_file_transfer.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "log/logger.h"
#include "stl/system.h"

namespace qelt {

namespace {

constexpr char kArchiveName[] = "diag.zip";
constexpr char kFirmwareName[] = "firmware.tar.gz";

} // namespace

OcppFileTransfer::~OcppFileTransfer()
{
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool OcppFileTransfer::isAllowedTransferUrl(std::string const& url, std::string& scheme)
{
    static constexpr char const* kSchemes[] = {"https://", "http://", "ftps://", "ftp://"};
    scheme.clear();
    for (char const* candidate : kSchemes) {
        if (url.compare(0, std::char_traits<char>::length(candidate), candidate) == 0) {
            scheme = candidate;
            break;
        }
    }
    if (scheme.empty()) {
        return false;
    }
    for (char const c : url) {
        unsigned char const b = static_cast<unsigned char>(c);
        if (b <= 0x1F || b == 0x7F) {
            return false;
        }
        switch (c) {
        case ' ': case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '}': case '|':
            return false;
        default:
            break;
        }
    }
    return true;
}

int OcppFileTransfer::runNoShell(std::vector<std::string> const& argv, unsigned int limitSec)
{
    if (argv.empty()) {
        return -1;
    }
    std::string output;
    std::string errorOutput;
    int32_t exitCode = -1;
    stl::ErrorE const result =
        stl::system::executeProgramWithOutput(argv, limitSec * 1000u, output, errorOutput, exitCode);
    if (result == stl::ErrorE::OperationTimedOut) {
        LOG_WARN("OCPP: '{}' did not finish within {} s and was stopped", argv[0], limitSec);
        return -1;
    }
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("OCPP: fork() failed while spawning '{}'", argv[0]);
        return -1;
    }
    if (exitCode != 0) {
        LOG_WARN("OCPP: '{}' ended with status {}: {}", argv[0], exitCode, errorOutput.substr(0, 200));
    }
    return exitCode < 0 ? -1 : exitCode;
}

bool OcppFileTransfer::transfer(std::vector<std::string> argv, std::string url)
{
    std::string scheme;
    if (!isAllowedTransferUrl(url, scheme)) {
        return false;
    }
    std::vector<std::string> args = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--fail", // an HTTP error answer is a failed transfer
                                     // The URL is the central system's text, taken literally:
                                     // "[1-5]" or "{a,b}" must not become several transfers.
                                     "--globoff",
                                     // Only the schemes checked above, also after a redirect.
                                     "--proto",
                                     "=http,https,ftp,ftps",
                                     "--proto-redir",
                                     "=http,https,ftp,ftps",
                                     "--connect-timeout",
                                     std::to_string(kConnectTimeoutSec),
                                     "--max-time",
                                     std::to_string(kTransferLimitSec)};
    if (scheme == "ftps://") {
        // Explicit TLS on the FTP control connection.
        args.push_back("--ssl-reqd");
        url.replace(0, scheme.size(), "ftp://");
    }
    args.insert(args.end(), argv.begin(), argv.end());
    args.push_back(url);
    return runNoShell(args, kTransferLimitSec + kConnectTimeoutSec) == 0;
}

bool OcppFileTransfer::upload(std::string const& file, std::string const& url)
{
    return transfer({"-T", file}, url);
}

bool OcppFileTransfer::download(std::string const& url, std::string const& file)
{
    bool const ok = transfer({"-o", file}, url);
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(file, ec); // no partial download stays behind
    }
    return ok;
}

std::string OcppFileTransfer::scratchDirectory()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dir.empty()) {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
        std::string pattern = (base / "qelt-ocpp-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            LOG_ERROR("OCPP: cannot create a private transfer directory in {}", base.string());
            return {};
        }
        m_dir = pattern;
    }
    return m_dir + "/";
}

std::string OcppFileTransfer::makeArchive(std::vector<std::string> const& files)
{
    std::string const dir = scratchDirectory();
    if (dir.empty()) {
        return {};
    }
    std::string const archive = dir + kArchiveName;
    std::error_code ec;
    std::filesystem::remove(archive, ec); // zip would add to an existing archive
    std::vector<std::string> argv = {"zip", "-q", "-j", archive};
    argv.insert(argv.end(), files.begin(), files.end());
    int const code = runNoShell(argv, kZipLimitSec);
    LOG_DEBUG("OCPP: diagnostics zip exit code {}", code);
    if (code != 0 || !std::filesystem::is_regular_file(archive, ec)) {
        std::filesystem::remove(archive, ec);
        return {};
    }
    return archive;
}

std::string OcppFileTransfer::firmwarePath()
{
    std::string const dir = scratchDirectory();
    if (dir.empty()) {
        return {};
    }
    std::string const path = dir + kFirmwareName;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return path;
}

void OcppFileTransfer::discard(std::string const& path)
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dir = m_dir;
    }
    if (dir.empty() || path.compare(0, dir.size() + 1, dir + "/") != 0 ||
        path.find("/..", dir.size()) != std::string::npos) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

} // namespace qelt
