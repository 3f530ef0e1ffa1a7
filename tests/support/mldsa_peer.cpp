#include "mldsa_peer.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace qelt::test {

namespace {
std::string const kPeerDir = std::string(QELT_SOURCE_DIR) + "/tests/peers";
}

std::string mldsaPeerUnavailable() {
    if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not on PATH";
    if (access((kPeerDir + "/node_modules/@noble/post-quantum/package.json").c_str(), R_OK) != 0)
        return "tests/peers/node_modules is missing: run 'npm ci' in tests/peers (scripts/setup.sh does)";
    return std::string();
}

nlohmann::json runMldsaPeer(nlohmann::json const& request) {
    char path[] = "/tmp/qelt-mldsa-XXXXXX";
    int const fd = mkstemp(path);
    if (fd < 0) return nullptr;
    close(fd);
    {
        std::ofstream out(path);
        out << request.dump();
    }
    std::string const command = "cd '" + kPeerDir + "' && node mldsa_peer.mjs '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe != nullptr) {
        char buffer[65536];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        if (pclose(pipe) != 0) text.clear();
    }
    unlink(path);
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    return answer.is_discarded() ? nlohmann::json() : answer;
}

std::string toHex(std::vector<uint8_t> const& bytes) {
    static char const kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::vector<uint8_t> fromHex(std::string const& text) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace qelt::test
