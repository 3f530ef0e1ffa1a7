// One board exchange (send the request, drain its echo, receive the answer) through the board
// device on a pseudo-terminal whose far end answers like a board behind a USB RS485 adapter.
//
// BM_Exchange/<request>/<answer>/<baud>  request of 16 or 24 bytes, answer of 36, 64 or 128 bytes.
//   With a baud rate the far end paces the echo and the answer as that line would (10 bits per
//   byte); baud 0 answers at once, which leaves the link's own cost (polling steps, copies).
//   Counter wire_ms: the bytes-on-the-wire time of request plus answer at that rate.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"

namespace {

using qelt::EVSEFrame;

// Reads one request of `requestSize` bytes, echoes it and writes `answer`, both paced at `baud`.
class PacedBoard {
public:
    PacedBoard(std::size_t requestSize, EVSEFrame answer, unsigned baud)
        : m_requestSize(requestSize), m_answer(std::move(answer)), m_baud(baud)
    {
        char name[128] = {};
        openpty(&m_master, &m_slave, name, nullptr, nullptr);
        termios tio{};
        tcgetattr(m_slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        m_path = name;
        m_thread = std::thread([this] { run(); });
    }
    ~PacedBoard()
    {
        m_stop = true;
        m_thread.join();
        close(m_master);
        close(m_slave);
    }
    std::string const& path() const { return m_path; }

private:
    void paced(unsigned char const* data, std::size_t length)
    {
        constexpr std::size_t kChunk = 8;
        for (std::size_t done = 0; done < length; done += kChunk) {
            std::size_t const n = std::min(kChunk, length - done);
            if (m_baud != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(n * 10 * 1000000 / m_baud));
            }
            (void)!write(m_master, data + done, n);
        }
    }

    void run()
    {
        std::vector<unsigned char> request;
        while (!m_stop) {
            pollfd pfd{m_master, POLLIN, 0};
            if (poll(&pfd, 1, 5) <= 0) {
                continue;
            }
            unsigned char chunk[256];
            ssize_t const n = read(m_master, chunk, sizeof(chunk));
            if (n <= 0) {
                continue;
            }
            request.insert(request.end(), chunk, chunk + n);
            if (request.size() >= m_requestSize) {
                paced(request.data(), m_requestSize); // the adapter hears the request as it goes out
                paced(m_answer.data(), m_answer.size());
                request.clear();
            }
        }
    }

    std::size_t m_requestSize;
    EVSEFrame m_answer;
    unsigned m_baud;
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_Exchange(benchmark::State& state)
{
    logging::setLevel(spdlog::level::warn);
    std::size_t const requestSize = static_cast<std::size_t>(state.range(0));
    std::size_t const answerSize = static_cast<std::size_t>(state.range(1));
    unsigned const baud = static_cast<unsigned>(state.range(2));

    EVSEFrame const request =
        qelt::evseproto::buildFrame(0x54DD, 1, std::vector<unsigned char>(requestSize - 12, 0));
    EVSEFrame const answer = qelt::evseproto::buildFrame(0x54DC, 1, std::vector<unsigned char>(answerSize - 12, 0));
    PacedBoard board(requestSize, answer, baud);
    // The bus is opened without its worker: the benchmark thread drives the exchange.
    stl::driver::board::RS485 bus;
    stl::driver::board::UARTConfig const line{baud == 0 ? 115200U : baud, 0, 0, 0};
    if (!bus.open(board.path(), stl::driver::board::UART::kBusOpenMode, line)) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    qelt::EVSEInternalConfig config;
    config.evseId.set(1);
    qelt::EVSE::EVSEDevice device(bus, stl::time::Millis(1000), config);

    for (auto _ : state) {
        EVSEFrame frame = request;
        if (!device.transact(frame) || frame.size() != answerSize) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    if (baud != 0) {
        state.counters["wire_ms"] = static_cast<double>(requestSize + answerSize) * 10.0 * 1000.0 / baud;
    }
}

BENCHMARK(BM_Exchange)
    ->ArgsProduct({{16, 24}, {36, 64, 128}, {0, 9600}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

} // namespace
