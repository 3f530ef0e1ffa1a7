#include "qelt/rfid/rfid_status.h"

#include "qelt/rfid/rfid_card_load_status.h"

namespace qelt {
namespace rfid {

using nlohmann::json;

json RFIDStatus::serialize() const
{
    return json{{"internal_id", internal_id.get().value()},
                {"connection_state", static_cast<uint32_t>(connection_state.get())}};
}

json RFIDManagerStatus::serialize() const
{
    json list = json::array();
    for (RFIDStatus const& status : status_list) {
        list.push_back(status.serialize());
    }
    return json{{"rfid_authorization_enabled", rfid_authorization_enabled}, {"rfid_status_list", list}};
}

namespace {

stl::String const rfidCardLoadStatusLUT[] = {"none", "in_progress", "successful", "failed", "timeout", "canceled", "unknown"};

} // namespace

stl::String const& rfidCardLoadStatusToString(RFIDCardLoadStatusE status)
{
    uint32_t const index = static_cast<uint32_t>(status);
    return index < 6 ? rfidCardLoadStatusLUT[index] : rfidCardLoadStatusLUT[6];
}

json RFIDCardLoadStatus::serialize() const
{
    int64_t remaining = 0;
    countdown.check();
    if (countdown.isRunning() && countdown.elapsed() < countdown.duration()) {
        remaining = stl::time::Sec(countdown.duration() - countdown.elapsed()).value();
    }
    stl::String const& text = rfidCardLoadStatusToString(status);
    return json{{"status", std::string(text.c_str(), text.length())},
                {"uid", status == RFIDCardLoadStatusE::Successful ? std::string(uid.c_str(), uid.length()) : std::string()},
                {"remaining_time_sec", remaining}};
}

} // namespace rfid
} // namespace qelt
