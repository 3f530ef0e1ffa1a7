// Process entry of the station controller: command line, stop signals, start banner, platform
// start-up, incident reporter and abnormal-restart marker, board and audit set-up, the root
// service and the main loop with its bounded shutdown. The service supervisor starts the process
// again after every exit.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "drivers/board/gpio.h"
#include "log/logger.h"
#include "qelt/config_paths.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/incident/incident_sink.h"
#include "qelt/network/qelt_service.h"
#include "qelt/os_reboot.h"
#include "qelt/security/audit_logger.h"
#include "qelt/system/station_stop_request.h"
#include "stl/filesystem.h"
#include "stl/host_path.h"
#include "stl/function.h"
#include "stl/init.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/version.h"

namespace {

// Stop signals received so far, SIGINT and SIGTERM together.
std::atomic<int32_t> signalCount{0};
// The stop request: set only by the signal handlers, read only by the main loop.
std::atomic<bool> serviceStop{false};

constexpr char kShuttingDownText[] = "\n[Main] Shutting down... (press Ctrl+C again to force)\n";
constexpr char kForcedExitText[] = "\n[Main] Forced exit (second signal)\n";

constexpr int kExitOk = 0;
constexpr int kExitForced = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 255;

constexpr int kMainLoopSleepMs = 500; // without the wake pipe, the stop is looked at this often [ms]
constexpr int64_t kShutdownLimitMs = 15000;
constexpr char kRunningMarker[] = ".running";
constexpr char kIncidentSpool[] = "incident_spool.jsonl";
constexpr unsigned short kFt4232ResetPin = 21;
constexpr std::size_t kModelFileLimit = 4096; // the board's model name [bytes]

// Self-pipe: a stop signal writes one byte so that the main loop wakes at once instead of at the
// end of its sleep. Both ends non-blocking and close-on-exec.
int wakePipe[2] = {-1, -1};
constexpr int64_t kResetAnswerDelayMs = 2000; // a reset's answer leaves before the stop begins
constexpr rlim_t kLowFileLimit = 1024;

constexpr std::size_t kBannerWidth = 69;
// Drawn between the two "#" borders of the banner; each row is kBannerWidth - 2 wide.
constexpr char const* kBannerArt[] = {
    "          __        ___    _____   _       _____        __         ",
    "         / /       / _ \\  | ____| | |     |_   _|      / /         ",
    "        / /_      | | | | |  _|   | |       | |       / /_         ",
    "       /_  /      | |_| | | |___  | |___    | |      /_  /         ",
    "        / /        \\__\\_\\ |_____| |_____|   |_|       / /          ",
    "       /_/                                           /_/           ",
};

void printUsage(char const* program)
{
    std::fprintf(stderr,
                 "Usage: %s [--config <path>] [--db <path>] [-h|--help]\n"
                 "  --config <path>  Path to unified config JSON (default: ./config.json)\n"
                 "  --db <path>      Path to SQLite database file (default: ./database)\n",
                 program);
}

// Writes a constant text from signal context: one write(2), nothing that could allocate or lock.
template <std::size_t N>
void writeSignalText(char const (&text)[N])
{
    ssize_t const written = ::write(STDERR_FILENO, text, N - 1);
    (void)written;
}

void wakeMainLoop()
{
    int const saved = errno;
    if (wakePipe[1] >= 0) {
        char const byte = 1;
        ssize_t const written = ::write(wakePipe[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}

// The stop signals may land on any thread, also one that is just being created. The address
// sanitizer's hook before a call that does not return would then warn about an unknown stack on
// standard error; these handlers need none of what it does, so they are left out of its checks.
#define QELT_SIGNAL_HANDLER __attribute__((no_sanitize("address")))

QELT_SIGNAL_HANDLER void sigIntHandler(int)
{
    int32_t const count = signalCount.fetch_add(1, std::memory_order_relaxed) + 1;
    serviceStop.store(true, std::memory_order_release);
    wakeMainLoop();
    if (count > 1) {
        writeSignalText(kForcedExitText);
        ::_exit(kExitForced);
    }
    writeSignalText(kShuttingDownText);
}

QELT_SIGNAL_HANDLER void sigTermHandler(int)
{
    int32_t const count = signalCount.fetch_add(1, std::memory_order_relaxed) + 1;
    serviceStop.store(true, std::memory_order_release);
    wakeMainLoop();
    if (count > 1) {
        ::_exit(kExitForced);
    }
}

// Runs before any thread exists, so every thread the station starts inherits the dispositions.
void installSignalHandlers()
{
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1; // the main loop then wakes by its time-out alone
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = sigIntHandler;
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = sigTermHandler;
    sigaction(SIGTERM, &action, nullptr);
    // A send to a peer that has gone must fail with EPIPE on that socket, not end the station.
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

// `option` at argv[index], either as "<option>=<value>" or as "<option>" followed by the value
// (taken unchanged, also when it begins with "-"). On success the setter has the value and
// `index` points at the last argument consumed.
bool consumeStringFlag(int argc, char** argv, int& index, char const* option,
                       stl::Function<void(char const*)> const& setter)
{
    char const* arg = argv[index];
    std::size_t const optionLength = std::strlen(option);
    if (std::strncmp(arg, option, optionLength) != 0) {
        return false;
    }
    char const next = arg[optionLength];
    if (next == '=') {
        setter(arg + optionLength + 1);
        return true;
    }
    if (next == '\0' && index + 1 < argc) {
        setter(argv[index + 1]);
        ++index;
        return true;
    }
    return false;
}

// Raises the soft open-file limit to the hard limit. Every socket, serial port and file of the
// station takes a descriptor, and the default soft limit is small.
bool increaseFileDescriptorLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_WARN("Failed to get file descriptor limit");
        return false;
    }
    LOG_DEBUG("Current file descriptor limit: soft={}, hard={}", static_cast<uint64_t>(limit.rlim_cur),
              static_cast<uint64_t>(limit.rlim_max));
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            LOG_WARN("Failed to increase file descriptor limit");
            return false;
        }
        LOG_INFO("Increased file descriptor limit to {}", static_cast<uint64_t>(limit.rlim_cur));
    }
    if (limit.rlim_cur < kLowFileLimit) {
        LOG_WARN("File descriptor limit {} is low, may cause issues", static_cast<uint64_t>(limit.rlim_cur));
    }
    return true;
}

std::string startBanner()
{
    std::string const border(kBannerWidth, '#');
    std::string banner = border;
    for (char const* row : kBannerArt) {
        banner += "\n#";
        banner += row;
        banner += "#";
    }
    banner += "\n#" + std::string(kBannerWidth - 2, ' ') + "#";
    banner += "\n" + border;
    banner += "\n# QELT Service [ Version " + std::string(stl::Version(3, 0, 0).toString().c_str()) + " ]";
    banner += "\n# Start time: weekday " + std::to_string(stl::time::DateTime().weekDay()) +
        " (UTC: " + std::to_string(stl::time::getUTCTimestamp().value()) + ")";
    banner += "\n" + std::string(2 * kBannerWidth, '#');
    return banner;
}

uint64_t monotonicMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) /
        1000000;
}

// The one incident reporter of the process; from here on every error or critical line of the
// process log is also an incident.
void createIncidentReporter()
{
    static std::shared_ptr<qelt::incident::IncidentReporter> s_incidentReporter = [] {
        auto reporter = std::make_shared<qelt::incident::IncidentReporter>(
            kIncidentSpool, qelt::incident::IncidentReporter::Limits{300000, 256, 100}, &monotonicMs);
        qelt::incident::instanceSlot() = reporter.get();
        logging::getLogger()->sinks().push_back(std::make_shared<qelt::incident::IncidentSink>(reporter));
        return reporter;
    }();
    (void)s_incidentReporter;
}

bool fileExists(char const* path)
{
    return ::access(path, F_OK) == 0;
}

// A marker left by the previous run means it did not finish its stop, unless that run rebooted the
// machine on request and said why.
void checkPreviousRun()
{
    bool const leftover = fileExists(kRunningMarker);
    std::string reason;
    bool const commanded = qelt::takeCommandedReboot(reason);
    if (leftover) {
        if (commanded) {
            LOG_INFO("[Main] Previous run ended by a commanded reboot: {}", reason);
        } else {
            qelt::incident::IncidentReporter* reporter = qelt::incident::instanceSlot();
            if (reporter != nullptr) {
                reporter->report("abnormal_restart", "abnormal_restart", "previous firmware run terminated abnormally");
            }
        }
    }
    int const fd = ::open(kRunningMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd >= 0) {
        std::string const started = std::to_string(static_cast<long long>(::time(nullptr)));
        ssize_t const written = ::write(fd, started.data(), started.size());
        (void)written;
        ::close(fd);
    }
}

// On a Compute Module 5 the FT4232H's reset line must be held high, or the USB serial ports drop.
void reserveFT4232ResetHighIfCM5()
{
    static stl::UniquePtr<stl::driver::board::GPIO> ft4232ResetGPIO;
    std::string model;
    bool const readable = stl::filesystem::readRegularFile(stl::filesystem::hostPath("/proc/device-tree/model"),
                                                           kModelFileLimit, model) == stl::ErrorE::Ok;
    std::string const line = model.substr(0, model.find('\n'));
    if (!readable || line.find("Compute Module 5") == std::string::npos) {
        LOG_INFO("[Main] Not a CM5 — skipping FT4232H nRESET (GPIO 21) hold.");
        return;
    }
    if (!ft4232ResetGPIO) {
        ft4232ResetGPIO = stl::driver::board::GPIO_reserve(kFt4232ResetPin, false);
    }
    if (!ft4232ResetGPIO) {
        LOG_WARN("[Main] CM5: could not reserve GPIO 21 — FT4232H may flap.");
        return;
    }
    if (ft4232ResetGPIO->set(stl::driver::board::GPIODirE::Output) != stl::ErrorE::Ok) {
        LOG_WARN("[Main] CM5: could not set GPIO 21 to output.");
        return;
    }
    if (ft4232ResetGPIO->set(stl::driver::board::GPIOLvlE::High) != stl::ErrorE::Ok) {
        LOG_WARN("[Main] CM5: could not drive GPIO 21 HIGH.");
        return;
    }
    LOG_INFO("[Main] CM5: GPIO 21 reserved and held HIGH (FT4232H nRESET).");
}

// Sleeps until a stop signal arrives; the signal's byte on the self-pipe ends the wait at once.
void waitForStopRequest()
{
    while (!serviceStop.load(std::memory_order_acquire)) {
        if (wakePipe[0] < 0) {
            stl::thread::sleepFor(kMainLoopSleepMs);
            continue;
        }
        struct pollfd wake {
            wakePipe[0], POLLIN, 0
        };
        // Every stop request writes to the pipe, so the wait needs no time-out.
        if (::poll(&wake, 1, -1) > 0) {
            char drain[16];
            while (::read(wakePipe[0], drain, sizeof(drain)) > 0) {
            }
        }
    }
}

int runService(qelt::network::QELTService& service)
{
    // The level in force and the logger's level together: the settings save writes the former.
    logging::log.store(logging::LvlE::Info);
    logging::setLevel(logging::LvlE::Info);

    LOG_INFO("[Main] Initializing required libraries .. ");
    if (stl::init() != 0) {
        LOG_CRITICAL("[Main] Failed to initialize STL libraries");
        return kExitFailure;
    }
    LOG_INFO("[Main] Required libraries initialized");

    createIncidentReporter();
    checkPreviousRun();
    reserveFT4232ResetHighIfCM5();

    if (!qelt::security::AuditLogger::instance().init(stl::filesystem::hostPath("/data/logs/audit"), 10485760, 5)) {
        LOG_WARN("[Main] Audit logger not initialized — audit logging disabled");
    }

    LOG_INFO("[Main] Starting QELT service .. ");
    if (!service.start()) {
        LOG_CRITICAL("[Main] Could not start QELT service!");
        service.stop();
        return kExitFailure;
    }
    LOG_INFO("[Main] QELT service started");
    qelt::cp::GeneralCPManager::instance().recoverMetricsSpools();
    // A reset asked for by the central system stops the station as a stop signal does; the delay
    // lets the answer to the request leave first.
    qelt::system::setStationStopHandler([](qelt::system::StationStopReasonE) {
        std::thread([] {
            stl::thread::sleepFor(kResetAnswerDelayMs);
            serviceStop.store(true, std::memory_order_release);
            wakeMainLoop();
        }).detach();
    });

    waitForStopRequest();

    LOG_INFO("[Main] Stopping QELT service .. ");
    // Shared with the shutdown thread, which may outlive this frame when its stop hangs.
    struct ShutdownState {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
    };
    auto shutdown = std::make_shared<ShutdownState>();
    // Detached: main never joins it, so a stop that hangs cannot hold the process.
    std::thread([&service, shutdown] {
        try {
            service.stop();
        } catch (std::exception const& e) {
            LOG_CRITICAL("Exception caught: {}", e.what());
        } catch (...) {
            LOG_CRITICAL("Unknown exception caught");
        }
        std::lock_guard<std::mutex> lock(shutdown->lock);
        shutdown->done = true;
        shutdown->finished.notify_all();
    }).detach();
    bool shutdownDone = false;
    {
        // Wakes as soon as the stop is done, at the latest after the limit.
        std::unique_lock<std::mutex> lock(shutdown->lock);
        shutdownDone = shutdown->finished.wait_for(lock, std::chrono::milliseconds(kShutdownLimitMs),
                                                   [&] { return shutdown->done; });
    }
    if (!shutdownDone) {
        LOG_WARN("[Main] Shutdown timed out after 15 seconds, exiting");
        // The shutdown thread is still inside stop() and uses the root service and the
        // singletons: end the process here, before any of them is destroyed. The marker stays.
        logging::getLogger()->flush();
        std::fflush(nullptr);
        ::_exit(kExitOk);
    }
    LOG_INFO("[Main] QELT service stopped");
    ::unlink(kRunningMarker);
    if (qelt::system::pendingStationStop() == qelt::system::StationStopReasonE::HardReset) {
        qelt::runOsReboot("OCPP 1.6 Hard reset", 0); // returns when rebooting is not allowed here
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    char const* program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "qelt-station";
    for (int i = 1; i < argc; ++i) {
        char const* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            printUsage(program);
            return kExitOk;
        }
        if (consumeStringFlag(argc, argv, i, "--config", &qelt::setConfigPath)) {
            continue;
        }
        if (consumeStringFlag(argc, argv, i, "--db", &qelt::setDatabasePath)) {
            continue;
        }
        std::fprintf(stderr, "Unknown argument: %s\n", arg);
        printUsage(program);
        return kExitUsage;
    }

    installSignalHandlers();
    increaseFileDescriptorLimit();

    try {
        LOG_INFO("{}", startBanner());
        qelt::network::QELTService service;
        return runService(service);
    } catch (std::exception const& e) {
        LOG_CRITICAL("Exception caught: {}", e.what());
        LOG_CRITICAL("[Main] QELT service stopped due to unhandled exception");
    } catch (...) {
        LOG_CRITICAL("Unknown exception caught");
        LOG_CRITICAL("[Main] QELT service stopped due to unhandled exception");
    }
    return kExitFailure;
}
