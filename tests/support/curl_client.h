#pragma once
// An HTTP client nobody here wrote: one request made by the curl program, over loopback.
//
//     qelt::test::CurlResponse const r = qelt::test::curl("GET", "http://127.0.0.1:8080/ping");
//     EXPECT_EQ(r.status, 200);

#include <map>
#include <string>
#include <vector>

namespace qelt::test {

struct CurlRequest {
    std::string method = "GET";
    std::string url;
    std::string body;                  // sent as is when not empty (or when sendBody)
    bool sendBody = false;
    std::vector<std::string> headers;  // "Name: value"
    std::string sourceAddress;         // curl --interface, e.g. "127.0.0.2"
};

struct CurlResponse {
    int status = 0;                               // 0: no answer
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;
    std::string error;                            // curl's own message when it failed
};

CurlResponse curl(CurlRequest const& request);
CurlResponse curl(std::string const& method, std::string const& url, std::string const& body = std::string());

} // namespace qelt::test
