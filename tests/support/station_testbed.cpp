#include "station_testbed.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "shell_command.h"

namespace qelt::test {

namespace {

namespace fs = std::filesystem;

constexpr char kNamePrefix[] = "qtb";
constexpr char kStartedText[] = "QELT service started successfully";
// Sanitizer builds on a loaded machine start slowly, several stations at once slower still.
constexpr std::chrono::seconds kStartLimit{90};

std::atomic<int> s_counter{0};

// Deletes the namespaces of beds whose test process no longer exists.
void sweepAbandoned()
{
    std::error_code ec;
    for (fs::directory_entry const& entry : fs::directory_iterator("/run/netns", ec)) {
        std::string const name = entry.path().filename().string();
        if (name.rfind(kNamePrefix, 0) != 0) {
            continue;
        }
        std::size_t const end = name.find('x', 3);
        if (end == std::string::npos) {
            continue;
        }
        std::string const pid = name.substr(3, end - 3);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (!fs::exists("/proc/" + pid)) {
            runShell("ip netns del " + name);
        }
    }
}

} // namespace

StationTestbed::StationTestbed(int stations, Prepare const& prepare)
{
    sweepAbandoned();
    m_prefix = std::string(kNamePrefix) + std::to_string(::getpid()) + "x" + std::to_string(s_counter.fetch_add(1));
    m_hub = m_prefix + "h";
    if (stations < 1 || stations > 250) {
        m_error = "a bed holds 1 to 250 stations";
        return;
    }
    if (!run("ip netns add " + m_hub) || !run("ip -n " + m_hub + " link set lo up") ||
        !run("ip netns exec " + m_hub + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") ||
        !run("ip -n " + m_hub + " link add br0 type bridge mcast_snooping 0") ||
        !run("ip -n " + m_hub + " link set br0 up")) {
        return;
    }
    for (int i = 0; i < stations; ++i) {
        std::string const ns = stationNamespace(i);
        std::string const port = "p" + std::to_string(i);
        if (!run("ip netns add " + ns)) {
            return;
        }
        m_namespaces.push_back(ns);
        if (!run("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") ||
            !run("ip -n " + ns + " link set lo up") ||
            !run("ip -n " + m_hub + " link add " + port + " type veth peer name eth0 netns " + ns) ||
            !run("ip -n " + m_hub + " link set " + port + " master br0") ||
            !run("ip -n " + m_hub + " link set " + port + " up") ||
            !run("ip -n " + ns + " addr add " + address(i) + "/24 dev eth0") || !linkUp(i)) {
            return;
        }
    }
    for (int i = 0; i < stations; ++i) {
        auto const fill = [i, &prepare](fs::path const& work, fs::path const& host) {
            fs::create_directories(host / "home" / "device-manager");
            if (prepare) {
                prepare(i, work, host);
            }
        };
        m_stations.push_back(startStation(i, fill));
    }
    for (int i = 0; i < stations; ++i) {
        if (!m_stations[static_cast<std::size_t>(i)]->waitForOut(kStartedText, kStartLimit)) {
            m_error = "station " + serial(i) + " did not start:\n" + station(i).out() + station(i).err();
            return;
        }
    }
}

std::unique_ptr<StationProcess> StationTestbed::startStation(int index, StationProcess::Prepare const& fill) const
{
    StationProcess::Options options;
    options.networkNamespace = "/run/netns/" + stationNamespace(index);
    options.environment = {
        "QELT_MACHINE_SERIAL=" + serial(index),
        "QELT_HTTP_PORT=25430",
        "QELT_WEBSOCKET_PORT=25433",
        "QELT_MODBUS_PORT=30502",
        "QELT_DISCOVERY_INTERFACE=", // the namespace is the test's own: every interface
    };
    return std::make_unique<StationProcess>(std::vector<std::string>{}, fill, options);
}

bool StationTestbed::restart(int index)
{
    std::unique_ptr<StationProcess>& station = m_stations.at(static_cast<std::size_t>(index));
    station->signal(SIGKILL);
    station->waitExit(std::chrono::seconds(20));
    fs::path const work = station->workDir();
    fs::path const host = station->hostRoot();
    std::error_code copyError;
    auto const fill = [&](fs::path const& newWork, fs::path const& newHost) {
        for (auto const& [from, to] : {std::make_pair(work, newWork), std::make_pair(host, newHost)}) {
            fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, copyError);
        }
    };
    std::unique_ptr<StationProcess> next = startStation(index, fill);
    station = std::move(next); // the old folders go with the old process
    if (copyError) {
        m_error = "station " + serial(index) + ": folders not copied: " + copyError.message();
        return false;
    }
    if (!station->waitForOut(kStartedText, kStartLimit)) {
        m_error = "station " + serial(index) + " did not start again:\n" + station->out() + station->err();
        return false;
    }
    return true;
}

StationTestbed::~StationTestbed()
{
    for (std::unique_ptr<StationProcess>& station : m_stations) {
        if (station->pid() > 0) {
            ::kill(station->pid(), SIGTERM);
        }
    }
    for (std::unique_ptr<StationProcess>& station : m_stations) {
        station->waitExit(std::chrono::seconds(20));
    }
    m_stations.clear(); // kills any that did not end
    for (std::string const& ns : m_namespaces) {
        runShell("ip netns del " + ns);
    }
    runShell("ip netns del " + m_hub);
}

std::string StationTestbed::serial(int index) const
{
    char text[16];
    std::snprintf(text, sizeof(text), "BED-%02d", index + 1);
    return text;
}

std::string StationTestbed::address(int index) const
{
    return "10.66.0." + std::to_string(index + 1);
}

std::string StationTestbed::stationNamespace(int index) const
{
    return m_prefix + "s" + std::to_string(index);
}

bool StationTestbed::run(std::string const& command)
{
    ShellResult const result = runShell(command);
    if (result.status != 0) {
        if (m_error.empty()) {
            m_error = command + " failed: " + result.text();
        }
        return false;
    }
    return true;
}

CurlResponse StationTestbed::http(int index, std::string const& method, std::string const& path,
                                  std::string const& body)
{
    CurlRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:25430" + path;
    request.body = body;
    request.sendBody = method == "POST";
    if (!body.empty()) {
        request.headers.push_back("Content-Type: application/json");
    }
    CurlResponse response;
    std::string const ns = "/run/netns/" + stationNamespace(index);
    // The namespace is entered by a thread of its own; curl, started from it, runs there too.
    std::thread client([&] {
        int const fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            response.error = "cannot enter " + ns;
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        ::close(fd);
        response = curl(request);
    });
    client.join();
    return response;
}

bool StationTestbed::linkDown(int index)
{
    return run("ip -n " + stationNamespace(index) + " link set eth0 down");
}

bool StationTestbed::linkUp(int index)
{
    std::string const ns = stationNamespace(index);
    // A link taken down loses its routes; the multicast route comes back with it.
    return run("ip -n " + ns + " link set eth0 up") &&
           run("ip -n " + ns + " route replace 224.0.0.0/4 dev eth0");
}

bool StationTestbed::partition(int a, int b)
{
    for (auto [from, to] : {std::pair<int, int>{a, b}, std::pair<int, int>{b, a}}) {
        std::string const ns = stationNamespace(from);
        if (!run("ip netns exec " + ns + " sysctl -qw net.ipv4.conf.all.rp_filter=1") ||
            !run("ip netns exec " + ns + " sysctl -qw net.ipv4.conf.eth0.rp_filter=1") ||
            !run("ip -n " + ns + " route replace blackhole " + address(to) + "/32")) {
            return false;
        }
    }
    return true;
}

bool StationTestbed::heal(int a, int b)
{
    for (auto [from, to] : {std::pair<int, int>{a, b}, std::pair<int, int>{b, a}}) {
        if (!run("ip -n " + stationNamespace(from) + " route del blackhole " + address(to) + "/32")) {
            return false;
        }
    }
    return true;
}

void StationTestbed::drain()
{
    for (std::unique_ptr<StationProcess>& station : m_stations) {
        station->drain();
    }
}

bool StationTestbed::waitFor(std::function<bool()> const& condition, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

} // namespace qelt::test
