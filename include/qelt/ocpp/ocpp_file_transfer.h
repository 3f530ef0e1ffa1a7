#pragma once
// File transfers of the OCPP 1.6 charge point: uploads and downloads with the curl program and
// diagnostics archives with the zip program, both started without a shell, and the private
// scratch directory that holds the archives and the downloaded firmware.
//
//     OcppFileTransfer transfer;
//     std::string const archive = transfer.makeArchive({databasePath}); // empty when zip failed
//     transfer.upload(archive, "ftp://127.0.0.1/diag/");
//
// The scratch directory is made with mkdtemp (0700) on first use and removed with everything in
// it when the object goes. URLs are checked before any program starts.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qelt {

class OcppFileTransfer {
public:
    // Time limits of one curl run [s]; zip gets kZipLimitSec.
    static constexpr unsigned int kConnectTimeoutSec = 30;
    static constexpr unsigned int kTransferLimitSec = 600;
    static constexpr unsigned int kZipLimitSec = 120;

    OcppFileTransfer() = default;
    OcppFileTransfer(OcppFileTransfer const&) = delete;
    OcppFileTransfer& operator=(OcppFileTransfer const&) = delete;
    ~OcppFileTransfer();

    // True for an "https://", "http://", "ftps://" or "ftp://" URL (case-sensitive) without control
    // characters, space or any of "\"<>\\^`{}|"; `scheme` is the prefix that matched.
    static bool isAllowedTransferUrl(std::string const& url, std::string& scheme);

    // Runs curl; true when it exits with 0. False without starting it for a refused URL.
    bool upload(std::string const& file, std::string const& url);
    bool download(std::string const& url, std::string const& file);

    // A fresh zip archive of `files` in the scratch directory (an earlier archive is removed
    // first); empty when it could not be made.
    std::string makeArchive(std::vector<std::string> const& files);
    // The scratch directory with a trailing "/" (empty when it cannot be made).
    std::string scratchDirectory();
    // A path for the next firmware download (an earlier download is removed first).
    std::string firmwarePath();
    // Removes `path` when it lies in the scratch directory.
    void discard(std::string const& path);

private:
    static int runNoShell(std::vector<std::string> const& argv, unsigned int limitSec);
    bool transfer(std::vector<std::string> argv, std::string url);

    std::mutex m_mutex;
    std::string m_dir; // the mkdtemp directory; empty until first used
};

} // namespace qelt
