#include "drivers/rfid/serial/rfid_serial_base.h"

#include <string>
#include <system_error>

#include "log/logger.h"
#include "stl/host_path.h"

namespace fs = std::filesystem;

namespace stl {
namespace driver {
namespace rfid {

namespace {

constexpr int64_t kWorkerPauseMs = 100;

stl::driver::board::UARTConfig const kLineSettings{9600, 0, 0, 0};

bool boardPathExists(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(fs::path(stl::filesystem::hostPath(path)), ec);
}

fs::path candidate(uint32_t number) { return fs::path("/dev/ttyACM" + std::to_string(number)); }

USBPortRecovery makeRecovery()
{
    return USBPortRecovery("/sys", "rfid_usb_port", "/data/logs/rfid-usb-recovery.log", USBPortRecovery::Settings{},
                           RFIDSerialBase::recoveryPlatform());
}

} // namespace

bool RFIDSerialBase::recoveryPlatform()
{
    std::string const platform = USBPortRecovery::readTrimmed(stl::filesystem::hostPath("/etc/qelt/platform"));
    return platform == "cm5" || platform == "rpi4";
}

RFIDSerialBase::RFIDSerialBase(fs::path portPath, stl::time::Millis const& updateInterval)
    : Runnable("RFIDSerialBase"), m_updateCountdown(updateInterval), m_portPath(std::move(portPath)),
      m_recovery(makeRecovery())
{
}

RFIDSerialBase::~RFIDSerialBase() = default;

fs::path RFIDSerialBase::portPath() const
{
    std::lock_guard<std::mutex> lock(m_pathLock);
    return m_portPath;
}

void RFIDSerialBase::onStatusChanged(RFIDConnectionStateE) {}

std::shared_ptr<void> RFIDSerialBase::sharedReader() { return nullptr; }

bool RFIDSerialBase::openCandidates(bool onlyExisting)
{
    for (uint32_t n = 0; n < kSearchCandidates; ++n) {
        fs::path const path = candidate(n);
        if (onlyExisting && !boardPathExists(path)) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_pathLock);
            m_portPath = path;
        }
        if (open(path, kBusOpenMode, kLineSettings)) {
            return true;
        }
        LOG_DEBUG("Could not open serial port {}", path.string());
    }
    return false;
}

bool RFIDSerialBase::start()
{
    if (running()) {
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> exchange(m_exchangeLock);
        fs::path const configured = portPath();
        m_searchMode = configured.string().find("ttyACM") != std::string::npos;
        bool const opened = m_searchMode ? openCandidates(false) : open(configured, kBusOpenMode, kLineSettings);
        if (!opened) {
            LOG_ERROR("RFID: could not open serial port, worker will retry via reconnect");
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_shareLock);
        m_workerShare = sharedReader();
    }
    Runnable::start(&RFIDSerialBase::worker, this);
    return true;
}

void RFIDSerialBase::stop()
{
    if (running()) {
        Runnable::stop();
    }
    std::lock_guard<std::recursive_mutex> exchange(m_exchangeLock);
    if (isOpen()) {
        close();
    }
}

bool RFIDSerialBase::reconnect()
{
    LOG_WARN("RFID: attempting reconnect...");
    std::lock_guard<std::recursive_mutex> exchange(m_exchangeLock);
    if (isOpen()) {
        close();
    }
    bool const opened = m_searchMode ? openCandidates(true) : open(portPath(), kBusOpenMode, kLineSettings);
    if (opened) {
        LOG_INFO("RFID: reconnected on {}", portPath().string());
        return true;
    }
    LOG_WARN("RFID: reconnect failed, will retry later");
    return false;
}

bool RFIDSerialBase::waitClock(int64_t milliseconds, stl::RunnableBase::Params const* params)
{
    stl::timer::Countdown wait{stl::time::Millis(milliseconds)};
    wait.reset();
    while (!params->stopRequested.load()) {
        wait.check();
        if (!wait.isRunning()) {
            return true;
        }
        params->sleepFor(5);
    }
    return false;
}

void RFIDSerialBase::worker(stl::RunnableBase::Params const* params, RFIDSerialBase* self)
{
    // Released when the worker function returns, after the last use of `self`: an owner that let
    // go of the reader during a delivery leaves its destruction to this thread.
    std::shared_ptr<void> share;
    {
        std::lock_guard<std::mutex> lock(self->m_shareLock);
        share = std::move(self->m_workerShare);
    }
    try {
        self->runWorker(params);
    } catch (std::exception const& e) {
        LOG_ERROR("RFIDSerial worker ended by an exception: {}", e.what());
    } catch (...) {
        LOG_ERROR("RFIDSerial worker ended by an exception");
    }
}

void RFIDSerialBase::runWorker(stl::RunnableBase::Params const* params)
{
    LOG_INFO("RFIDSerial worker started.");
    m_updateCountdown.reset();
    while (!params->stopRequested.load()) {
        m_updateCountdown.check();
        if (!m_updateCountdown.isExpired()) {
            params->sleepFor(kWorkerPauseMs);
            continue;
        }
        fs::path const path = portPath();
        bool const present = boardPathExists(path);
        if (present && update() == stl::ErrorE::Ok) {
            if (!m_online) {
                LOG_INFO("RFID reader ONLINE");
                onStatusChanged(RFIDConnectionStateE::Online);
                m_noted = false;
            }
            if (!m_noted) {
                m_recovery.noteOnline(path.string());
                m_noted = true;
            }
            m_failures = 0;
            m_online = true;
        } else {
            if (m_online) {
                LOG_WARN("RFID reader OFFLINE ({})", present ? "update failed" : "serial path gone");
                onStatusChanged(RFIDConnectionStateE::Offline);
            }
            m_online = false;
            if (++m_failures >= kFailuresBeforeReconnect) {
                LOG_WARN("RFID: {} consecutive failures, attempting reconnect", m_failures);
                m_failures = 0;
                if (!waitClock(kReconnectPauseMs, params)) {
                    break;
                }
                if (!reconnect() && m_searchMode && m_recovery.enabled() && !m_recovery.twn4PresentOnBus()) {
                    m_recovery.countFailedReconnect();
                    if (m_recovery.thresholdReached()) {
                        m_recovery.maybeRecover();
                    }
                }
            }
        }
        m_updateCountdown.reset();
        params->sleepFor(kWorkerPauseMs);
    }
}

} // namespace rfid
} // namespace driver
} // namespace stl
