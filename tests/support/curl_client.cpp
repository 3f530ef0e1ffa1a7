#include "support/curl_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "stl/system.h"

namespace qelt::test {

namespace {

std::string quoted(std::string const& text)
{
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string readAll(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

CurlResponse curl(CurlRequest const& request)
{
    char dir[] = "/tmp/qelt-curl-XXXXXX";
    CurlResponse response;
    if (::mkdtemp(dir) == nullptr) {
        response.error = "no scratch directory";
        return response;
    }
    std::string const base(dir);
    std::string command = "curl -s -S --max-time 60 -D " + quoted(base + "/head") + " -o " + quoted(base + "/body") +
        " -X " + quoted(request.method);
    if (!request.sourceAddress.empty()) {
        command += " --interface " + quoted(request.sourceAddress);
    }
    for (std::string const& header : request.headers) {
        command += " -H " + quoted(header);
    }
    if (!request.body.empty() || request.sendBody) {
        std::ofstream(base + "/request", std::ios::binary) << request.body;
        command += " --data-binary @" + quoted(base + "/request");
    }
    command += " " + quoted(request.url);
    std::string out;
    std::string err;
    int32_t exitCode = -1;
    stl::system::executeWithOutput(command, 90000, out, err, exitCode);
    response.error = err;
    std::istringstream head(readAll(base + "/head"));
    std::string line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("HTTP/", 0) == 0) {
            std::size_t const space = line.find(' ');
            response.status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            response.headers.clear();
            continue;
        }
        std::size_t const colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t valueStart = colon + 1;
        while (valueStart < line.size() && line[valueStart] == ' ') {
            ++valueStart;
        }
        response.headers[name] = line.substr(valueStart);
    }
    response.body = readAll(base + "/body");
    std::string const cleanup = "rm -rf " + quoted(base);
    int32_t status = 0;
    stl::system::execute(cleanup, status);
    return response;
}

CurlResponse curl(std::string const& method, std::string const& url, std::string const& body)
{
    CurlRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    return curl(request);
}

} // namespace qelt::test
