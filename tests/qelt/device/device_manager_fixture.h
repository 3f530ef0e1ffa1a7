#pragma once
// Shared pieces of the device manager tests: a scratch station with its configuration file, the
// status events the websocket clients would receive, and a child process for restarts.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_device_info.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "support/station_scratch.h"

namespace qelt::test {

// The "status" of every device_event queued for the websocket clients since construction (the
// status a new client gets replayed at once is not counted).
class StatusEvents {
public:
    StatusEvents() : m_receiver(ws::QELTWebsocketService::instance().events().createReceiver()) { take(); }

    std::vector<std::string> take()
    {
        std::vector<std::string> statuses;
        while (auto event = m_receiver->receive()) {
            auto const* status = dynamic_cast<DeviceStatusEvent const*>(event->get());
            if (status != nullptr) {
                statuses.push_back(status->toJSON()["payload"]["status"]["status"].get<std::string>());
            }
        }
        return statuses;
    }

private:
    stl::UniquePtr<stl::event::EventReceiver> m_receiver;
};

// The "device" section as the file on disk holds it.
inline nlohmann::json deviceSectionOnDisk(ScratchStation const& station)
{
    return nlohmann::json::parse(readFile(station.path("config.json"))).at("device");
}

// Runs `body` in a forked child and returns its exit status; -1 when it did not exit normally.
// A test that plays several lives of the station runs each in a child and touches no manager
// itself, so every child starts with the managers a fresh process has.
inline int runInChild(std::function<int()> const& body)
{
    pid_t const pid = fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qelt::test
