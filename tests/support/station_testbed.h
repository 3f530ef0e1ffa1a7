#pragma once
// Several real stations on one machine, each in a network namespace of its own, joined by one
// bridge: the multi-station test bed.
//
//     qelt::test::StationTestbed bed(3);
//     ASSERT_TRUE(bed.ready()) << bed.error();
//     qelt::test::CurlResponse r = bed.http(0, "GET", "/discovery");
//     bed.linkDown(2);   // station 2 drops off the network
//
// Layout: a hub namespace holds the bridge (multicast snooping off); every station namespace has
// lo up, eth0 (one end of a veth pair whose other end sits in the bridge) with 10.66.0.(i + 1)/24
// and a route for the multicast range. Each station has its own working folder, host root and
// media folder ("/home/device-manager" under its host root) and runs with the default ports, so
// stations reach each other as they would on a site. Traffic never leaves these namespaces.
//
// Names carry the test process's id and a counter, so beds of tests running side by side never
// meet. The destructor stops the stations and deletes the namespaces; a bed left behind by a
// test process that was killed is deleted by the next bed made on the machine.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "curl_client.h"
#include "station_process.h"

namespace qelt::test {

class StationTestbed {
public:
    // Makes the network and starts `stations` stations (serials "BED-01", "BED-02" ...), waiting
    // until each has started; `prepare` fills a station's folders before it starts.
    using Prepare = std::function<void(int index, std::filesystem::path const& workDir,
                                       std::filesystem::path const& hostRoot)>;
    explicit StationTestbed(int stations, Prepare const& prepare = {});
    StationTestbed(StationTestbed const&) = delete;
    StationTestbed& operator=(StationTestbed const&) = delete;
    ~StationTestbed();

    // False when the network could not be made or a station did not start; error() says why.
    bool ready() const { return m_error.empty(); }
    std::string const& error() const { return m_error; }

    int size() const { return static_cast<int>(m_stations.size()); }
    std::string serial(int index) const;
    std::string address(int index) const;
    StationProcess& station(int index) { return *m_stations.at(static_cast<std::size_t>(index)); }

    // A request to a station's HTTP API (127.0.0.1:25430 inside its namespace).
    CurlResponse http(int index, std::string const& method, std::string const& path, std::string const& body = {});

    // The station's link to the bridge goes down, or comes back (with its routes, as a site's
    // network set-up would restore them).
    bool linkDown(int index);
    bool linkUp(int index);
    // Unicast between two stations dropped both ways (blackhole routes, reverse-path filter on,
    // so that packets from the other side are dropped too), and restored.
    bool partition(int a, int b);
    bool heal(int a, int b);

    // The station's process is killed (SIGKILL) and started again in its namespace on a copy of its
    // working folder and host root; false when it did not start (error() says why).
    bool restart(int index);

    // Collects the waiting output of every station (call it while waiting for long).
    void drain();
    // Checks `condition` every 200 ms until it holds (true) or `limit` passed (false), collecting
    // the stations' output meanwhile.
    bool waitFor(std::function<bool()> const& condition, std::chrono::seconds limit);

private:
    std::string stationNamespace(int index) const;
    std::unique_ptr<StationProcess> startStation(int index, StationProcess::Prepare const& fill) const;
    bool run(std::string const& command);

    std::string m_prefix; // qtb<pid>x<counter>
    std::string m_hub;
    std::vector<std::string> m_namespaces;
    std::vector<std::unique_ptr<StationProcess>> m_stations;
    std::string m_error;
};

} // namespace qelt::test
