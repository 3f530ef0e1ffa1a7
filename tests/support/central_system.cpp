#include "central_system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qelt::test {

namespace {

std::string const kPeerDir = std::string(QELT_SOURCE_DIR) + "/tests/peers";

std::string findOnPath(std::string const& program)
{
    char const* path = std::getenv("PATH");
    if (path == nullptr) {
        return {};
    }
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        std::string const candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string makeScratchDir(char const* prefix)
{
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        return {};
    }
    return templ;
}

void removeTree(std::string const& dir)
{
    if (!dir.empty() && dir.rfind("/tmp/", 0) == 0) {
        runProgram({"rm", "-rf", dir});
    }
}

std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (auto& a : args) {
        out.push_back(a.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

bool runProgram(std::vector<std::string> const& argv)
{
    std::vector<std::string> args = argv;
    std::vector<char*> cargv = argvOf(args);
    pid_t const pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        int const devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CentralSystem::unavailableReason()
{
    if (findOnPath("node").empty()) {
        return "node is not on PATH: the OCPP central system tests need Node.js (scripts/setup.sh installs it)";
    }
    if (access((kPeerDir + "/node_modules/ocpp-rpc/package.json").c_str(), R_OK) != 0) {
        return "tests/peers/node_modules is missing: run 'npm ci' in tests/peers (scripts/setup.sh does)";
    }
    return {};
}

CentralSystem::CentralSystem() = default;

CentralSystem::~CentralSystem()
{
    kill();
    removeTree(m_dir);
}

bool CentralSystem::start() { return start(Options()); }

bool CentralSystem::start(Options const& options)
{
    if (m_pid > 0) {
        return false;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::string const node = findOnPath("node");
    if (node.empty()) {
        return false;
    }
    if (m_dir.empty()) {
        m_dir = makeScratchDir("qelt-cs");
        if (m_dir.empty()) {
            return false;
        }
        m_logPath = m_dir + "/central_system.log";
    }
    m_tls = !options.tlsCert.empty() && !options.tlsKey.empty();
    std::vector<std::string> args = {node, kPeerDir + "/central_system.js", "--port", std::to_string(options.port),
                                     "--log", m_logPath, "--scenario-json", options.scenario.dump()};
    if (m_tls) {
        args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    }
    if (!options.tlsCa.empty()) {
        args.insert(args.end(), {"--tls-ca", options.tlsCa});
    }
    if (options.requestCert) {
        args.push_back("--request-cert");
    }
    if (options.authPassword) {
        args.insert(args.end(), {"--auth-password", *options.authPassword});
    }
    if (options.pingIntervalMs > 0) {
        args.insert(args.end(), {"--ping-interval-ms", std::to_string(options.pingIntervalMs)});
    }
    args.insert(args.end(), {"--protocol", options.protocol});
    std::vector<char*> cargv = argvOf(args);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    pid_t const pid = fork();
    if (pid < 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (chdir(kPeerDir.c_str()) != 0) {
            _exit(126);
        }
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(in[0]);
    close(out[1]);
    m_pid = pid;
    m_stdin = in[1];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    int const readFd = out[0];
    m_reader = std::thread([this, readFd] { readLoop(readFd); });

    nlohmann::json listening;
    if (!waitLine([](nlohmann::json const& j) { return j.value("event", "") == "listening"; }, 0,
                  std::chrono::milliseconds(20000), &listening)) {
        kill();
        return false;
    }
    m_port = listening.value("port", 0);
    return m_port != 0;
}

void CentralSystem::kill()
{
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void CentralSystem::readLoop(int fd)
{
    std::string pending;
    char buf[4096];
    while (true) {
        ssize_t const n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        while ((pos = pending.find('\n')) != std::string::npos) {
            std::string const line = pending.substr(0, pos);
            pending.erase(0, pos + 1);
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(std::move(j));
            }
        }
    }
    close(fd);
}

bool CentralSystem::waitLine(std::function<bool(nlohmann::json const&)> const& pred, std::size_t from,
                             std::chrono::milliseconds timeout, nlohmann::json* found)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (std::size_t i = from; i < m_lines.size(); ++i) {
                if (pred(m_lines[i])) {
                    if (found != nullptr) {
                        *found = m_lines[i];
                    }
                    return true;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string CentralSystem::url(std::string const& host) const
{
    return std::string(m_tls ? "wss://" : "ws://") + host + ":" + std::to_string(m_port);
}

bool CentralSystem::command(nlohmann::json cmd)
{
    if (m_stdin < 0) {
        return false;
    }
    int const ref = ++m_ref;
    cmd["ref"] = ref;
    std::size_t from = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        from = m_lines.size();
    }
    std::string const line = cmd.dump() + "\n";
    if (write(m_stdin, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return false;
    }
    return waitLine([ref](nlohmann::json const& j) { return j.value("event", "") == "ack" && j.value("ref", 0) == ref; },
                    from, std::chrono::milliseconds(10000), nullptr);
}

nlohmann::json CentralSystem::call(std::string const& action, nlohmann::json const& payload,
                                   std::chrono::milliseconds timeout)
{
    int const ref = m_ref + 1;
    std::size_t from = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        from = m_lines.size();
    }
    if (!command({{"cmd", "call"}, {"action", action}, {"payload", payload}, {"timeoutMs", timeout.count()}})) {
        return nullptr;
    }
    nlohmann::json outcome;
    if (!waitLine(
            [ref](nlohmann::json const& j) {
                std::string const e = j.value("event", "");
                return (e == "callResult" || e == "callError") && j.value("ref", 0) == ref;
            },
            from, timeout + std::chrono::milliseconds(2000), &outcome)) {
        return nullptr;
    }
    return outcome;
}

bool CentralSystem::goAway() { return command({{"cmd", "stop"}}); }

bool CentralSystem::comeBack() { return command({{"cmd", "start"}}); }

bool CentralSystem::closeConnections(bool force) { return command({{"cmd", "close"}, {"force", force}}); }

bool CentralSystem::setScenario(nlohmann::json const& scenario)
{
    return command({{"cmd", "scenario"}, {"scenario", scenario}});
}

CentralSystem::Log CentralSystem::log() const
{
    Log out;
    std::ifstream in(m_logPath);
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) {
            out.push_back(std::move(j));
        }
    }
    return out;
}

bool CentralSystem::waitFor(std::function<bool(Log const&)> const& pred, std::chrono::milliseconds timeout) const
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred(log())) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

CentralSystem::Log CentralSystem::calls(Log const& log, std::string const& action)
{
    Log out;
    for (auto const& e : log) {
        if (e.value("dir", "") != "in") {
            continue;
        }
        auto const& m = e["message"];
        if (m.is_array() && m.size() == 4 && m[0] == 2 && m[2] == action) {
            out.push_back(e);
        }
    }
    return out;
}

nlohmann::json CentralSystem::answerTo(Log const& log, std::string const& id, std::string const& dir)
{
    for (auto const& e : log) {
        if (e.value("dir", "") != dir) {
            continue;
        }
        auto const& m = e["message"];
        if (m.is_array() && m.size() >= 3 && (m[0] == 3 || m[0] == 4) && m[1] == id) {
            return e;
        }
    }
    return nullptr;
}

CentralSystem::Log CentralSystem::events(Log const& log, std::string const& name)
{
    Log out;
    for (auto const& e : log) {
        if (e.value("event", "") == name) {
            out.push_back(e);
        }
    }
    return out;
}

TestCertificates::~TestCertificates() { removeTree(m_dir); }

bool TestCertificates::run(std::vector<std::string> const& argv)
{
    if (!runProgram(argv)) {
        std::string text;
        for (auto const& a : argv) {
            text += a + " ";
        }
        m_error = "command failed: " + text;
        return false;
    }
    return true;
}

bool TestCertificates::issue(std::string const& name, std::string const& subject, std::string const& ext,
                             std::string const& ca, std::string const& days)
{
    std::string const key = path(name + ".key");
    std::string const csr = path(name + ".csr");
    std::string const extFile = path(name + ".ext");
    {
        std::ofstream f(extFile);
        f << ext << "\n";
    }
    if (!run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key, "-out", csr, "-subj", subject})) {
        return false;
    }
    if (ca.empty()) {
        return run({"openssl", "x509", "-req", "-in", csr, "-key", key, "-days", days, "-extfile", extFile, "-out",
                    path(name + ".pem")});
    }
    return run({"openssl", "x509", "-req", "-in", csr, "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
                "-CAcreateserial", "-days", days, "-extfile", extFile, "-out", path(name + ".pem")});
}

bool TestCertificates::create(std::string const& clientIdentity)
{
    if (m_dir.empty()) {
        m_dir = makeScratchDir("qelt-pki");
        if (m_dir.empty()) {
            m_error = "no scratch directory";
            return false;
        }
    }
    std::string const caExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign";
    std::string const serverExt = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                  "subjectAltName=IP:127.0.0.1,DNS:localhost";
    std::string const clientExt = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth";
    return issue("ca", "/CN=Qelt Test CA", caExt, "", "30") &&
           issue("server", "/CN=localhost", serverExt, "ca", "30") &&
           issue("client", "/CN=" + clientIdentity, clientExt, "ca", "30") &&
           issue("other-ca", "/CN=Other Test CA", caExt, "", "30") &&
           issue("other-server", "/CN=localhost", serverExt, "other-ca", "30") &&
           issue("self", "/CN=localhost", serverExt, "", "30") &&
           issue("expired", "/CN=localhost", serverExt, "ca", "-1") &&
           issue("wrongname", "/CN=other.invalid",
                 "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:other.invalid", "ca", "30");
}

} // namespace qelt::test
