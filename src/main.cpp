// Process entry of the station controller: command line, stop signals, start banner, platform
// start-up and the main loop. The service supervisor starts the process again after every exit.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/cp/manufacturer/simulator/simulator_startup.h"
#include "qelt/qelt_database.h"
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

constexpr int64_t kMainLoopSleepMs = 500;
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

void sigIntHandler(int)
{
    int32_t const count = signalCount.fetch_add(1, std::memory_order_relaxed) + 1;
    serviceStop.store(true, std::memory_order_release);
    if (count > 1) {
        writeSignalText(kForcedExitText);
        ::_exit(kExitForced);
    }
    writeSignalText(kShuttingDownText);
}

void sigTermHandler(int)
{
    int32_t const count = signalCount.fetch_add(1, std::memory_order_relaxed) + 1;
    serviceStop.store(true, std::memory_order_release);
    if (count > 1) {
        ::_exit(kExitForced);
    }
}

// Runs before any thread exists, so every thread the station starts inherits the dispositions.
void installSignalHandlers()
{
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

int runService()
{
    logging::setLevel(logging::LvlE::Info);

    LOG_INFO("[Main] Initializing required libraries .. ");
    if (stl::init() != 0) {
        LOG_CRITICAL("[Main] Failed to initialize STL libraries");
        return kExitFailure;
    }
    LOG_INFO("[Main] Required libraries initialized");

    // The configuration comes first and the station database after it, as the services that own them
    // will take them up: without either the station cannot run.
    if (qelt::ConfigManager::instance().init(qelt::getConfigPath()) != stl::ErrorE::Ok) {
        LOG_CRITICAL("[Main] Could not load the configuration file {}", qelt::getConfigPath());
        return kExitFailure;
    }
    if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
        LOG_CRITICAL("[Main] Could not open the station database {}", qelt::getDatabasePath());
        return kExitFailure;
    }

    // Until the root service starts the charging back-ends, the simulated charging points start here.
    qelt::cp::simulator::startSimulatorBackend();

    while (!serviceStop.load(std::memory_order_acquire)) {
        stl::thread::sleepFor(kMainLoopSleepMs);
    }

    LOG_INFO("[Main] Stopping QELT service .. ");
    qelt::cp::simulator::stopSimulatorBackend();
    LOG_INFO("[Main] QELT service stopped");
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
        return runService();
    } catch (std::exception const& e) {
        LOG_CRITICAL("Exception caught: {}", e.what());
        LOG_CRITICAL("[Main] QELT service stopped due to unhandled exception");
    } catch (...) {
        LOG_CRITICAL("Unknown exception caught");
        LOG_CRITICAL("[Main] QELT service stopped due to unhandled exception");
    }
    return kExitFailure;
}
