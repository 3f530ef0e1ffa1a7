#include "drivers/rfid/serial/elatec_firmware_updater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "serial_pty.h"
#include "twn4_simulator.h"

namespace {

using stl::driver::board::UART;
using stl::driver::board::UARTConfig;
using stl::driver::rfid::ElatecFirmwareUpdater;
using stl::driver::rfid::TWN4Protocol;
using Bytes = std::vector<uint8_t>;

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
char const kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of 300 bytes "x", as sha256sum gives it.
char const kLocalSha256[] = "0d4e2ca9e9cbced7a7a5380eb29e1a3783b9b6d0db72de36a1051038e1c1fbc7";
char const kImagePath[] = "/rfid/elatec/twn4/firmware-elatec-twn4-v2.0.0.bin";

// A one-file HTTP server on 127.0.0.1.
class FileServer {
public:
    explicit FileServer(std::string body) : m_body(std::move(body))
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_socket, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FileServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int requests() const { return m_requests; }

private:
    void run()
    {
        while (!m_stop) {
            pollfd pfd{m_socket, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            int const client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            ++m_requests;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t const n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            bool const found = request.rfind(std::string("GET ") + kImagePath + " ", 0) == 0;
            std::string const body = found ? m_body : "not found";
            std::string const response = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                         "\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + body;
            ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string m_body;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct UpdaterFixture : ::testing::Test {
    UpdaterFixture()
    {
        // Downloads go straight to the loopback server, never through a proxy.
        for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            unsetenv(name);
        }
        root.link("/dev/ttyACM0", pty.slavePath());
        EXPECT_TRUE(port.open("/dev/ttyACM0", UART::kBusOpenMode, UARTConfig{9600, 0, 0, 0}));
        updater.setTiming(ElatecFirmwareUpdater::Timing{0, 0, 20000});
        reader.setVersion("1.9.0");
        reader.setVersionAfterFlash("2.0.0");
    }
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    qelt::test::TWN4Simulator reader{pty};
    UART port;
    TWN4Protocol protocol{port};
    ElatecFirmwareUpdater updater{protocol};
};

// An image goes out in 256-byte blocks at addresses 256k; progress is logged after every 10th block
// and after the last.
TEST_F(UpdaterFixture, BlocksAndProgress)
{
    struct Case {
        std::size_t size;
        std::vector<uint32_t> addresses;
        std::size_t progressLines;
        char const* lastProgress;
    };
    Case const cases[] = {
        {1000, {0, 256, 512, 768}, 1, "RFID FW: flashed 4/4 blocks"},
        {2560, {0, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304}, 1, "RFID FW: flashed 10/10 blocks"},
        {2561, {}, 2, "RFID FW: flashed 11/11 blocks"},
    };
    ASSERT_TRUE(protocol.enterBootloader());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        qelt::test::LogCapture log(spdlog::level::info);
        Bytes image(c.size);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<uint8_t>(i * 7 + c.size);
        }
        ASSERT_TRUE(updater.flashFirmware(image));
        EXPECT_EQ(reader.flashedImage(), image);
        if (!c.addresses.empty()) {
            EXPECT_EQ(reader.blockAddresses(), c.addresses);
        }
        EXPECT_EQ(log.count("RFID FW: flashed "), c.progressLines);
        EXPECT_TRUE(log.hasMessage(c.lastProgress));
    }
    // The last block of 1000 bytes carries 232.
    auto const commands = reader.commands();
    EXPECT_EQ(commands[4].size(), 6u + 232u);
}

// A downloaded image whose SHA-256 matches the configured value is flashed, the reader reset and
// its new version read back.
TEST_F(UpdaterFixture, VerifiedDownloadIsFlashed)
{
    FileServer server("abc");
    EXPECT_EQ(ElatecFirmwareUpdater::sha256Hex(Bytes{'a', 'b', 'c'}), kAbcSha256);
    updater.setFirmwareServer(stl::String(server.base().c_str()));
    updater.setImageSha256("2.0.0", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    qelt::test::LogCapture log(spdlog::level::info);
    EXPECT_EQ(updater.checkAndUpdate(stl::String("")), ElatecFirmwareUpdater::UpdateResultE::Updated);
    EXPECT_TRUE(log.hasMessage("RFID FW: version mismatch — reader=1.9.0, target=2.0.0"));
    EXPECT_TRUE(log.hasMessage("RFID FW: downloaded 3 bytes"));
    EXPECT_EQ(reader.flashedImage(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(reader.commandCount({0x00, 0x00}), 1u);
    EXPECT_TRUE(log.hasMessage("RFID FW: update successful — now running 2.0.0")) << log.text();
    EXPECT_EQ(server.requests(), 1);
}

// A downloaded image without a configured SHA-256, or with another one, never reaches the reader.
TEST_F(UpdaterFixture, UnverifiedDownloadIsRefused)
{
    FileServer server("abd");
    updater.setFirmwareServer(stl::String(server.base().c_str()));
    {
        qelt::test::LogCapture log(spdlog::level::info);
        updater.checkAndUpdate(stl::String("1.9.0"));
        EXPECT_TRUE(log.hasMessage("RFID FW: no SHA-256 configured for firmware 2.0.0, downloaded image refused"));
        EXPECT_TRUE(log.hasMessage("RFID FW: firmware download failed, aborting update"));
    }
    updater.setImageSha256("2.0.0", kAbcSha256);
    {
        qelt::test::LogCapture log(spdlog::level::info);
        updater.checkAndUpdate(stl::String("1.9.0"));
        EXPECT_TRUE(log.has("does not match the configured " + std::string(kAbcSha256)));
    }
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(reader.commandCount({0x00, 0x01}), 0u);
    EXPECT_TRUE(reader.flashedImage().empty());
}

// A failed download (404, no server setting) aborts before the boot loader.
TEST_F(UpdaterFixture, FailedDownloadAborts)
{
    qelt::test::LogCapture log(spdlog::level::info);
    updater.checkAndUpdate(stl::String("1.9.0"));
    EXPECT_TRUE(log.hasMessage("RFID FW: no firmware server configured"));
    FileServer server("abc");
    updater.setFirmwareServer(stl::String((server.base() + "/other").c_str()));
    updater.setImageSha256("2.0.0", kAbcSha256);
    EXPECT_EQ(updater.checkAndUpdate(stl::String("1.9.0")), ElatecFirmwareUpdater::UpdateResultE::NoImage);
    EXPECT_TRUE(log.hasMessage("RFID FW: curl download failed (exit 22)")) << log.text();
    EXPECT_EQ(reader.commandCount({0x00, 0x01}), 0u);
}

// A reader already at the target version is left alone (and says so): no download, no boot loader.
TEST_F(UpdaterFixture, SameVersionIsSkipped)
{
    FileServer server("abc");
    updater.setFirmwareServer(stl::String(server.base().c_str()));
    updater.setImageSha256("2.0.0", kAbcSha256);
    reader.setVersion("2.0.0");
    qelt::test::LogCapture log(spdlog::level::info);
    EXPECT_EQ(updater.checkAndUpdate(stl::String("")), ElatecFirmwareUpdater::UpdateResultE::AlreadyCurrent);
    EXPECT_TRUE(log.hasMessage("RFID FW: reader already at target version 2.0.0"));
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(reader.commandCount({0x00, 0x01}), 0u);
}

// The station's own image on disk with the configured SHA-256 is used without a download; a reader
// that comes back with another version is a warning, not an error.
TEST_F(UpdaterFixture, LocalImageAndUnexpectedVersionAfter)
{
    std::filesystem::path const local(root.path(ElatecFirmwareUpdater::localImagePath().string()));
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << std::string(300, 'x');
    updater.setImageSha256("2.0.0", kLocalSha256);
    reader.setVersionAfterFlash("1.9.1");
    qelt::test::LogCapture log(spdlog::level::info);
    EXPECT_EQ(updater.checkAndUpdate(stl::String("")), ElatecFirmwareUpdater::UpdateResultE::VersionMismatch);
    EXPECT_TRUE(log.hasMessage("RFID FW: loaded 300 bytes from local file " + ElatecFirmwareUpdater::localImagePath().string()));
    EXPECT_EQ(reader.flashedImage(), Bytes(300, 'x'));
    EXPECT_TRUE(log.has("warning RFID FW: version after update is 1.9.1 (expected 2.0.0)"));
}

// A local image is held to the same checks as a download before the boot loader is entered: an
// empty or oversized file, no configured SHA-256 or another one never reaches the reader; without a
// server the update then ends, with one the verified download is flashed instead.
TEST_F(UpdaterFixture, LocalImageIsVerified)
{
    struct Case {
        char const* name;
        std::size_t size;   // bytes of "x" in the local file
        char const* sha256; // configured; null: none
        std::string refusal;
    };
    Case const cases[] = {
        {"empty", 0, kLocalSha256, "RFID FW: local image of 0 bytes refused"},
        {"oversized", ElatecFirmwareUpdater::kMaxImageSize + 1, kLocalSha256,
         "RFID FW: failed to read local firmware file"},
        {"no sha", 300, nullptr, "RFID FW: no SHA-256 configured for firmware 2.0.0, local image refused"},
        {"other sha", 300, kAbcSha256,
         "RFID FW: local image SHA-256 " + std::string(kLocalSha256) + " does not match the configured " + kAbcSha256},
    };
    std::filesystem::path const local(root.path(ElatecFirmwareUpdater::localImagePath().string()));
    std::filesystem::create_directories(local.parent_path());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(local, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
        ElatecFirmwareUpdater fresh{protocol};
        fresh.setTiming(ElatecFirmwareUpdater::Timing{0, 0, 20000});
        if (c.sha256 != nullptr) {
            fresh.setImageSha256("2.0.0", c.sha256);
        }
        qelt::test::LogCapture log(spdlog::level::info);
        fresh.checkAndUpdate(stl::String("1.9.0"));
        EXPECT_TRUE(log.has(c.refusal)) << log.text();
        EXPECT_TRUE(log.hasMessage("RFID FW: firmware download failed, aborting update"));
        EXPECT_EQ(reader.commandCount({0x00, 0x01}), 0u);
        EXPECT_TRUE(reader.flashedImage().empty());
    }

    FileServer server("abc");
    updater.setFirmwareServer(stl::String(server.base().c_str()));
    updater.setImageSha256("2.0.0", kAbcSha256);
    std::ofstream(local, std::ios::binary | std::ios::trunc) << std::string(300, 'x');
    qelt::test::LogCapture log(spdlog::level::info);
    updater.checkAndUpdate(stl::String("1.9.0"));
    EXPECT_TRUE(log.has("does not match the configured " + std::string(kAbcSha256)));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(reader.flashedImage(), (Bytes{'a', 'b', 'c'}));
}

} // namespace
