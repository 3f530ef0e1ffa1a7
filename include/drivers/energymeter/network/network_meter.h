#pragma once
// What every HTTP network meter shares: a model's device base (identity and name tables) joined
// with the polling worker, its start and stop, and the path of one reading from the GET to the
// status callback. A model adds its path, its body reader and its trace line.

#include <exception>
#include <string>
#include <utility>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/network/base.h"
#include "log/logger.h"

namespace stl {
namespace driver {
namespace energymeter {

template <typename ModelBase>
class NetworkMeter : public ModelBase, public EnergymeterNetworkBase {
public:
    // Starts the worker; UnknownError when it already runs.
    stl::ErrorE configureHardwareCustom() override
    {
        if (running()) {
            return stl::ErrorE::UnknownError;
        }
        try {
            prepareStart();
            start(&EnergymeterNetworkBase::worker, this);
        } catch (...) {
            return stl::ErrorE::UnknownError;
        }
        return stl::ErrorE::Ok;
    }

    // Stops the worker; no report comes after this returns. The final class calls it from its own
    // destructor: the worker calls update() of that class.
    void deinitHardwareCustom() override
    {
        if (running()) {
            stop();
        }
    }

    stl::ErrorE configureHardware() override { return stl::ErrorE::Ok; }

protected:
    NetworkMeter(UsageE usage, network::NetworkAddress address, stl::time::Millis pollInterval)
        : ModelBase(usage), EnergymeterNetworkBase(std::move(address), pollInterval)
    {
    }

    // One reading of `path`, read by `parse` (which throws on a malformed body): online with the
    // values, or offline with zeros. `name` leads the log lines.
    stl::ErrorE readAndReport(char const* path, char const* name, Measurement (*parse)(std::string const&),
                              void (*trace)(Measurement const&))
    {
        std::string body;
        FetchResultE const fetched = fetch(path, name, body);
        if (fetched == FetchResultE::Aborted) {
            return stl::ErrorE::ConnectionError;
        }
        if (fetched == FetchResultE::NoAnswer) {
            LOG_WARN("{}: no response from device", name);
            report(Measurement(), ConnectionStateE::Offline);
            return stl::ErrorE::ConnectionError;
        }
        if (fetched == FetchResultE::TooLarge) {
            LOG_ERROR("{}: parse exception: {}", name, "answer larger than 1 MiB");
            report(Measurement(), ConnectionStateE::Offline);
            return stl::ErrorE::FormatError;
        }
        try {
            Measurement const m = parse(body);
            trace(m);
            report(m, ConnectionStateE::Online);
            return stl::ErrorE::Ok;
        } catch (std::exception const& e) {
            LOG_ERROR("{}: parse exception: {}", name, e.what());
            LOG_DEBUG("Response body: {}", body);
        } catch (...) {
            LOG_ERROR("{}: unknown exception caught", name);
        }
        report(Measurement(), ConnectionStateE::Offline);
        return stl::ErrorE::FormatError;
    }

private:
    void report(Measurement const& measurement, ConnectionStateE state)
    {
        StatusCallback const callback = this->statusCallback();
        if (callback != nullptr && !stopping()) {
            callback(measurement, state, this->userData());
        }
    }
};

} // namespace energymeter
} // namespace driver
} // namespace stl
