// Fuzz target of the HTTP server's request framer, against the HTTP library that then reads the
// request:
//   - any bytes, fed whole and in growing pieces of an input-chosen step, give the same verdict
//     at the same byte, without reading past them and within the limits;
//   - a request the framer finds whole, handed to the library as the server hands it (as it came,
//     or a chunked one rewritten by its length; a later HTTP/1 minor version as 1.1), is read by
//     the library as the framer read it: every byte taken and none beyond, the same body; the
//     library never refuses its request line or head (the framer refuses those it would). A
//     method whose body the library never reads (GET and the like) leaves the body unread, which
//     the server skips.
//
// Input: step (u8, the piece size of the second feed), then the received bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <httplib.h>

#include "qelt/http/http_request_framer.h"
#include "qelt/http/station_http_server.h"

namespace {

using qelt::http::HttpRequestFramer;
using Status = HttpRequestFramer::Status;

constexpr std::size_t kHead = 512;
constexpr std::size_t kBody = 256;
constexpr std::size_t kLine = 128; // below the head limit, so that both bounds are met

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The request's bytes for the library; what it writes is dropped.
class Bytes : public httplib::Stream {
public:
    explicit Bytes(std::string const& bytes) : m_bytes(bytes) {}

    std::size_t taken() const { return m_offset; }
    bool overrun() const { return m_overrun; }

    bool is_readable() const override { return m_offset < m_bytes.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override
    {
        std::size_t const left = m_bytes.size() - m_offset;
        if (left == 0) {
            m_overrun = true;
            return 0;
        }
        std::size_t const taken = size < left ? size : left;
        std::memcpy(ptr, m_bytes.data() + m_offset, taken);
        m_offset += taken;
        return static_cast<ssize_t>(taken);
    }
    ssize_t write(char const*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 1;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 2;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string const& m_bytes;
    std::size_t m_offset = 0;
    bool m_overrun = false;
};

// The library with no routes: a request it read whole reaches its error handler as 404, with the
// body it read; one it refused reaches it with its refusal's status.
class Library : public httplib::Server {
public:
    Library()
    {
        set_payload_max_length(kBody);
        set_error_handler([this](httplib::Request const& req, httplib::Response& res) {
            status = res.status;
            method = req.method;
            body = req.body;
            // Bodies the library decodes further: a coded one it inflates (within the payload
            // limit), a form's parts it takes apart.
            decoded = req.has_header("Content-Encoding") || req.is_multipart_form_data();
        });
    }

    bool read(Bytes& stream, HttpRequestFramer const& framer)
    {
        status = 0;
        bool closed = false;
        return process_request(stream, true, closed, [&framer](httplib::Request& req) {
            qelt::http::StationHttpServer::adaptRequest(framer, req);
        });
    }

    int status = 0;
    std::string method;
    std::string body;
    bool decoded = false;
};

// The library reads no body for these methods.
bool bodyless(std::string const& method)
{
    return method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE" && method != "PRI";
}

void compareWithLibrary(HttpRequestFramer const& framer, char const* bytes)
{
    std::string handed(bytes, framer.requestBytes());
    if (framer.chunked()) {
        handed.assign(framer.plainBytes(), '\0');
        framer.plainRequest(bytes, &handed[0]);
    }
    framer.asHttp11(&handed[0]);
    std::size_t const head = handed.find("\r\n\r\n") + 4;
    std::string const body = handed.substr(head);
    require(body.size() == framer.bodyBytes());

    static Library* const library = new Library();
    Bytes stream(handed);
    library->read(stream, framer);
    // Never a byte more than the framer's request, not even a wait for one.
    require(!stream.overrun());
    if (library->status != 404) {
        // Refused by what follows the head (a range it cannot serve, a body it cannot decode): no
        // handler runs. Its request line and header lines it read whole and took.
        require(stream.taken() >= head);
        return;
    }
    if (stream.taken() == handed.size()) {
        require(library->decoded || library->body == body);
        return;
    }
    // Only a body the library never reads is left over, and it saw none.
    require(bodyless(library->method) && stream.taken() == head && library->body.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::size_t const step = 1 + data[0] % 64;
    char const* const bytes = reinterpret_cast<char const*>(data + 1);
    std::size_t const length = size - 1;

    HttpRequestFramer whole(kHead, kBody, kLine);
    Status const verdict = whole.feed(bytes, length);
    // The verdicts that fall at a byte of the request.
    auto const measured = [](Status status) {
        return status == Status::Complete || status == Status::Malformed || status == Status::VersionUnsupported ||
            status == Status::MethodUnknown;
    };
    if (measured(verdict)) {
        require(whole.requestBytes() <= length);
        require(whole.headBytes() <= whole.requestBytes());
        require(whole.headBytes() <= kHead);
    }
    if (verdict == Status::Complete) {
        require(whole.bodyBytes() <= kBody);
    }

    HttpRequestFramer pieces(kHead, kBody, kLine);
    Status last = Status::NeedMore;
    std::size_t fed = 0;
    while (last == Status::NeedMore && fed < length) {
        fed = fed + step < length ? fed + step : length;
        last = pieces.feed(bytes, fed);
    }
    // The verdict falls at the same byte whichever way the bytes came.
    require(last == verdict);
    if (measured(last)) {
        require(pieces.requestBytes() == whole.requestBytes());
        require(pieces.requestBytes() <= fed);
    }
    if (last == Status::Complete) {
        require(pieces.headBytes() == whole.headBytes());
        require(pieces.bodyBytes() == whole.bodyBytes());
        compareWithLibrary(whole, bytes);
    }
    return 0;
}
