// The cloud link's transport at full load.
//
// BM_Crc32c/<form>        CRC-32C of 1 MiB: the bit-by-bit definition (0), the sliced table (1)
//                         and the CPU's instruction (2, skipped without one); bytes/s is MB/s.
// BM_ChunkAndReassemble   a 16 MiB message cut into 64 KiB frames and put together again.
// BM_GarbageFlood         4 MiB that hold no header, in receive calls of 65592 bytes, through the
//                         frame receiver with the station's log hook installed and the process
//                         logger at info level; bytes/s is how fast a flood of garbage is skipped.
// BM_TlsTransfer64MiB     64 MiB in 64 KiB frames over loopback TLS to the test cloud (Node, `ws`),
//                         until the cloud has the whole message, beside the same bytes over a bare
//                         TLS socket to the same Node process kind; counters: ws_MiBps, bare_MiBps
//                         and ratio (ws / bare). Needs node and tests/peers/node_modules.
// BM_UploadsHeldBehindAnAnswer/<max file MiB>
//                         40 complete file_upload requests of 16 MiB that the test cloud sends
//                         while it holds back the answer the station waits for, none taken from
//                         the queue, with the link's max file size at the argument; counters:
//                         queued (requests waiting), held_MiB (the incoming budget's use),
//                         budget_MiB (its limit) and rss_MiB (the peak resident memory of the
//                         process above its level before, 0 where /proc does not give it).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

#include "log/logger.h"
#include "qelt/cloud/cloud_stream_websocket.h"
#include "qelt/cloud/crc32c.h"
#include "qelt/cloud/wire_log.h"
#include "qelt/cloud/ws_chunked_sender.h"
#include "qelt/cloud/ws_connection.h"
#include "qelt/cloud/ws_frame_receiver.h"
#include "qelt/cloud/ws_stream.h"
#include "qelt/cloud/test_cloud_peer.h"
#include "qelt/network/qelt_service.h"
#include "plain_allocator.h"

namespace {

using namespace qelt::ws;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> randomBytes(std::size_t n)
{
    std::mt19937_64 gen(42);
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t const v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

void BM_Crc32c(benchmark::State& state)
{
    std::vector<uint8_t> const data = randomBytes(1024 * 1024);
    detail::Crc32cFunction function = &detail::crc32cBitwise;
    if (state.range(0) == 1) {
        function = &detail::crc32cSliced;
    } else if (state.range(0) == 2) {
        function = detail::crc32cHardware();
        if (function == nullptr) {
            state.SkipWithError("no CRC-32C instruction on this CPU");
            return;
        }
    }
    if (function(0, data.data(), data.size()) != detail::crc32cBitwise(0, data.data(), data.size())) {
        state.SkipWithError("result differs from the bitwise form");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(function(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc32c)->Arg(0)->Arg(1)->Arg(2);

void BM_ChunkAndReassemble(benchmark::State& state)
{
    std::vector<uint8_t> const data = randomBytes(16u * 1024 * 1024);
    for (auto _ : state) {
        WSChunkedSender sender;
        sender.prepare(7, qelt::DataTypeE::Binary, data.data(), data.size(), flags::Response, kPriorityFile, true);
        WSStream stream(7);
        while (sender.hasMore()) {
            std::vector<uint8_t> const frame = sender.getNextChunk();
            WSMessageHeader h;
            util::deserializeHeader(frame.data(), h);
            stream.processChunk(h, frame.data() + kHeaderSize);
        }
        if (stream.state() != WSStream::StateE::Complete) {
            state.SkipWithError("message did not complete");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ChunkAndReassemble)->Unit(benchmark::kMillisecond);

void BM_GarbageFlood(benchmark::State& state)
{
    constexpr std::size_t kPiece = 65592; // one receive call of the websocket library [bytes]
    logging::setLevel(spdlog::level::info);
    qelt::wire::setLogger(&qelt::network::QELTService::wireLog);
    std::vector<uint8_t> const garbage(4 * 1024 * 1024, 0x55);
    WSFrameReceiver receiver;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < garbage.size(); at += kPiece) {
            receiver.feed(garbage.data() + at, std::min(kPiece, garbage.size() - at),
                          [&frames](uint8_t const*, std::size_t) { ++frames; });
        }
    }
    receiver.clear();
    qelt::wire::setLogger(nullptr);
    if (frames != 0) {
        state.SkipWithError("garbage made a frame");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * garbage.size()));
}
BENCHMARK(BM_GarbageFlood)->Unit(benchmark::kMillisecond);

constexpr std::size_t kTransfer = 64u * 1024 * 1024; // [bytes]

// Whether the test cloud can run with `certs`; skips the benchmark when not.
bool testCloudReady(benchmark::State& state, qelt::test::CloudCerts const& certs)
{
    if (!qelt::test::TestCloud::unavailableReason().empty()) {
        state.SkipWithError("node or tests/peers/node_modules missing");
        return false;
    }
    if (!certs.ok()) {
        state.SkipWithError("certificates could not be made");
        return false;
    }
    return true;
}

double bareTlsSeconds(qelt::test::CloudCerts const& certs, std::vector<uint8_t> const& data)
{
    qelt::test::TestCloud sink;
    nlohmann::json options = certs.serverOptions();
    options["sink"] = {{"bytes", data.size()}};
    int const port = sink.start(options);
    if (port == 0) {
        return -1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, certs.caPath().c_str(), nullptr);
    SSL_CTX_use_certificate_file(ctx, certs.clientCert().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, certs.clientKey().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double seconds = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            auto const started = Clock::now();
            bool ok = true;
            for (std::size_t at = 0; at < data.size() && ok; at += kMaxSendPayload) {
                ok = SSL_write(ssl, data.data() + at, static_cast<int>(kMaxSendPayload)) > 0;
            }
            char answer = 0;
            if (ok && SSL_read(ssl, &answer, 1) == 1) {
                seconds = std::chrono::duration<double>(Clock::now() - started).count();
            }
        }
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return seconds;
}

double websocketSeconds(qelt::test::CloudCerts const& certs, std::vector<uint8_t> const& data)
{
    qelt::test::TestCloud cloud;
    nlohmann::json options = certs.serverOptions();
    options["reportPayload"] = false;
    int const port = cloud.start(options);
    if (port == 0) {
        return -1;
    }
    WSConnection connection;
    if (connection.connect(certs.linkConfig(port)) != stl::ErrorE::Ok) {
        return -1;
    }
    auto const started = Clock::now();
    WSChunkedSender sender;
    sender.prepare(99, qelt::DataTypeE::Binary, data.data(), data.size(), flags::Response | flags::File, kPriorityFile, true);
    while (sender.hasMore()) {
        std::vector<uint8_t> const frame = sender.getNextChunk();
        while (connection.send(frame.data(), frame.size(), kPriorityFile) == stl::ErrorE::OpWouldBlock) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::optional<nlohmann::json> const message = cloud.next("message", std::chrono::seconds(120));
    if (!message || message->value("binaryLength", 0u) + message->value("totalSize", 0u) == 0) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_TlsTransfer64MiB(benchmark::State& state)
{
    qelt::test::CloudCerts certs;
    if (!testCloudReady(state, certs)) {
        return;
    }
    std::vector<uint8_t> const data = randomBytes(kTransfer);
    double wsTotal = 0;
    double bareTotal = 0;
    for (auto _ : state) {
        double const ws = websocketSeconds(certs, data);
        double const bare = bareTlsSeconds(certs, data);
        if (ws <= 0 || bare <= 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
        wsTotal += ws;
        bareTotal += bare;
        state.SetIterationTime(ws);
    }
    double const mib = static_cast<double>(kTransfer) / (1024.0 * 1024.0) * static_cast<double>(state.iterations());
    state.counters["ws_MiBps"] = mib / wsTotal;
    state.counters["bare_MiBps"] = mib / bareTotal;
    state.counters["ratio"] = bareTotal / wsTotal;
}
BENCHMARK(BM_TlsTransfer64MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr uint64_t kMiB = 1024 * 1024;

void BM_UploadsHeldBehindAnAnswer(benchmark::State& state)
{
    constexpr uint32_t kUploads = 40;
    constexpr uint64_t kFile = 16 * kMiB;
    qelt::test::CloudCerts certs;
    if (!testCloudReady(state, certs)) {
        return;
    }
    double queued = 0;
    double heldMiB = 0;
    double budgetMiB = 0;
    double rssMiB = 0;
    for (auto _ : state) {
        qelt::test::TestCloud cloud;
        nlohmann::json options = certs.serverOptions();
        options["reportPayload"] = false;
        int const port = cloud.start(options);
        CloudStreamWebSocket link;
        WSClientConfig config = certs.linkConfig(port);
        config.maxFileSize = static_cast<uint32_t>(static_cast<uint64_t>(state.range(0)) * kMiB);
        link.setConfig(config);
        if (port == 0 || link.connect() != stl::ErrorE::Ok || !cloud.next("open")) {
            state.SkipWithError("the link to the test cloud did not open");
            return;
        }
        uint64_t const rssBefore = qelt::test::vmFigure("VmRSS");
        bool const peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
        auto const started = Clock::now();
        std::optional<nlohmann::json> request;
        if (link.sendRequest({{"cmd", "identify"}}) == stl::ErrorE::Ok) {
            request = cloud.next("message", std::chrono::seconds(20));
        }
        if (!request) {
            state.SkipWithError("the request did not reach the test cloud");
            return;
        }
        for (uint32_t i = 0; i < kUploads; ++i) {
            cloud.command({{"cmd", "send"}, {"streamId", 1000 + i}, {"flags", flags::Request},
                           {"json", {{"cmd", "file_upload"}, {"args", {{"path", "/data/u" + std::to_string(i)}}}}},
                           {"binaryFill", kFile}});
        }
        cloud.command({{"cmd", "send"}, {"streamId", request->value("streamId", 0u)}, {"flags", flags::Response},
                       {"json", {{"accepted", true}}}});
        nlohmann::json response;
        uint32_t status = 0;
        if (link.recvResponseWait(response, status, 300000) != stl::ErrorE::Ok) {
            state.SkipWithError("the held answer did not come");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        queued = static_cast<double>(link.queuedIncoming());
        heldMiB = static_cast<double>(link.incomingBudget().used()) / kMiB;
        budgetMiB = static_cast<double>(link.incomingBudget().limit()) / kMiB;
        uint64_t const peak = qelt::test::vmFigure("VmHWM");
        rssMiB = peakReset && peak > rssBefore ? static_cast<double>(peak - rssBefore) / kMiB : 0;
    }
    state.counters["queued"] = queued;
    state.counters["held_MiB"] = heldMiB;
    state.counters["budget_MiB"] = budgetMiB;
    state.counters["rss_MiB"] = rssMiB;
}
BENCHMARK(BM_UploadsHeldBehindAnAnswer)->Arg(16)->Arg(1024)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
