#include "log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "log/logger.h"

namespace qelt::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_entries;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m_entries.clear();
    }

protected:
    // Called with mutex_ held by base_sink.
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        m_entries.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Entry> m_entries;
};

namespace {

// The logger's list of sinks is not guarded: changing it while a worker thread logs corrupts it.
// So the captures come and go inside one sink that stays in the list, under that sink's own lock;
// it joins the logger when the test program loads, before any thread runs (and again should a
// test have replaced the logger).
std::shared_ptr<spdlog::sinks::dist_sink_mt> const& captureHub()
{
    static auto const hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return hub;
}

void joinLogger()
{
    auto& sinks = logging::getLogger()->sinks();
    if (std::find(sinks.begin(), sinks.end(), captureHub()) == sinks.end()) {
        sinks.push_back(captureHub());
    }
}

struct JoinAtLoad {
    JoinAtLoad() { joinLogger(); }
} const g_joinAtLoad;

} // namespace

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>())
{
    joinLogger();
    captureHub()->add_sink(m_sink);
}

LogCapture::LogCapture(spdlog::level::level_enum level) : LogCapture()
{
    logging::getLogger()->set_level(level);
}

LogCapture::~LogCapture()
{
    captureHub()->remove_sink(m_sink);
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    return m_sink->entries();
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (auto& entry : entries()) {
        out.push_back(std::move(entry.message));
    }
    return out;
}

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> out;
    for (auto const& entry : entries()) {
        auto const name = spdlog::level::to_string_view(entry.level);
        out.push_back(std::string(name.data(), name.size()) + " " + entry.message);
    }
    return out;
}

std::string LogCapture::text() const
{
    std::string all;
    for (auto const& line : lines()) {
        all += line;
        all += '\n';
    }
    return all;
}

void LogCapture::clear()
{
    m_sink->clear();
}

bool LogCapture::has(std::string const& part) const
{
    return text().find(part) != std::string::npos;
}

std::size_t LogCapture::count(std::string const& part) const
{
    auto const all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](std::string const& line) {
        return line.find(part) != std::string::npos;
    }));
}

bool LogCapture::hasMessage(std::string const& message) const
{
    return indexOfMessage(message) >= 0;
}

std::size_t LogCapture::countMessage(std::string const& message) const
{
    auto const all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

long LogCapture::indexOfMessage(std::string const& message) const
{
    auto const all = messages();
    auto const it = std::find(all.begin(), all.end(), message);
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
}

} // namespace qelt::test
