// Changing the station's card-reader configuration: the whole "rfid" section at once, or one
// reader at a time. Each takes a copy of the RFID manager's configuration, changes it and hands
// the whole copy back, which saves the section and re-creates every reader.

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "qelt/cp/internal_id.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/http/request_numbers.h"
#include "qelt/rfid/rfid_config.h"
#include "qelt/rfid/rfid_manager.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace drv = stl::driver::rfid;

stl::String textOf(json const& value)
{
    std::string const s = value.get<std::string>(); // a value of another type throws the type error
    return stl::String(s.c_str(), s.size());
}

// A text of decimal digits only, as an unsigned 32-bit number; any other text (a sign, blanks,
// other characters, more than 32 bits) throws std::invalid_argument.
uint32_t decimalOf(std::string const& text, char const* what)
{
    stl::Optional<uint32_t> const number = decimalFromText(text);
    if (!number.hasValue()) {
        throw std::invalid_argument(std::string(what) + " must be decimal digits of at most 32 bits");
    }
    return *number;
}

// "bus_id": a text of decimal digits or a JSON integer; another type is ignored.
void readBusId(json const& body, rfid::RFIDConfig& reader)
{
    auto const it = body.find("bus_id");
    if (it == body.end()) {
        return;
    }
    if (it->is_string()) {
        reader.rs485_id.set(decimalOf(it->get_ref<std::string const&>(), "\"bus_id\""));
    } else if (it->is_number()) {
        reader.rs485_id.set(requireUnsigned32(*it, "bus_id"));
    }
}

// The reader routes change one list as a whole (read, change, configure): one at a time, or two
// at once would each configure the list without the other's change.
std::unique_lock<stl::Mutex> lockReaderChanges()
{
    // Never destroyed: a request thread may still end after static objects are gone.
    static stl::Mutex* const changes = new stl::Mutex(stl::String("HTTP.rfidReaderChanges"));
    return std::unique_lock<stl::Mutex>(*changes);
}

json const* find(json const& body, char const* key)
{
    auto const it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

void answerReaderException(httplib::Response& res, int line, std::exception const& error)
{
    if (dynamic_cast<json::exception const*>(&error) != nullptr) {
        // What the client sent: answered 400 and no fault of the station.
        LOG_WARN("Exception caught on line {}: {}", line, error.what());
        writeJson(res, 400, {{"status", "general_error"}});
    } else if (dynamic_cast<std::invalid_argument const*>(&error) != nullptr) {
        // A number text the client got wrong: answered as before, but no fault of the station.
        LOG_WARN("Exception caught on line {}: {}", line, error.what());
        writeJson(res, 500, {{"status", "general_error"}});
    } else {
        LOG_ERROR("Exception caught on line {}: {}", line, error.what());
        writeJson(res, 500, {{"status", "general_error"}});
    }
}

void answerUnknown(httplib::Response& res, int line)
{
    LOG_ERROR("HTTP service error [{}] Unknown exception", line);
    writeJson(res, 500, {{"status", "general_error"}});
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDConfigSet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        LOG_WARN("RFIDConfigSet not fully implemented");
        auto const changes = lockReaderChanges();
        rfid::RFIDManager& manager = rfid::RFIDManager::instance();
        rfid::RFIDManagerConfig config = manager.config();
        // Checked here so that a client's malformed document is answered, not logged as a fault.
        bool valid = body.is_object();
        if (valid) {
            json const* readers = find(body, "readers_config");
            if (readers != nullptr && readers->is_array()) {
                valid = std::all_of(readers->begin(), readers->end(), [](json const& e) { return e.is_object(); });
            }
        }
        if (!valid || config.deserialize(body) != stl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", __LINE__, stlErrorToString(stl::ErrorE::ParserError));
            writeJson(res, 400, {{"status", "general_error"}});
        } else {
            manager.configure(config);
            writeJson(res, 200, json());
        }
    } catch (std::exception const& error) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, error.what());
        writeJson(res, 500, {{"status", "general_error"}});
    } catch (...) {
        answerUnknown(res, __LINE__);
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDReaderAdd(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        rfid::RFIDConfig reader;
        bool simulated = false;
        if (json const* manufacturer = find(body, "manufacturer")) {
            stl::String const name = textOf(*manufacturer);
            json const* model = find(body, "model");
            stl::String const modelName = model != nullptr ? textOf(*model) : stl::String();
            if (name.ciCompare("qelt_tech") == 0 && modelName.ciCompare("simulator") == 0) {
                simulated = true;
                reader.manufacturer.set(drv::ManufacturerE::Virtual);
                reader.model.set(drv::ModelE::Virtual);
                reader.communication.set(drv::ConnectionTypeE::Virtual);
            } else {
                reader.manufacturer.set(drv::stringToRFIDManufacturer(name));
            }
        }
        if (json const* model = find(body, "model"); model != nullptr && !simulated) {
            reader.model.set(drv::stringToRFIDModel(textOf(*model)));
        }
        // "communication" wins over "connection_type".
        for (char const* key : {"connection_type", "communication"}) {
            if (json const* connection = find(body, key)) {
                reader.communication.set(drv::stringToRFIDConnectionType(textOf(*connection)));
            }
        }
        if (json const* port = find(body, "serial_port")) {
            reader.serial.set(port->get<std::string>());
        }
        readBusId(body, reader);
        if (json const* address = find(body, "rs485_id")) {
            reader.rs485_id.set(requireUnsigned32(*address, "rs485_id"));
        }
        if (json const* channel = find(body, "rs485_channel_id")) {
            reader.rs485_channel_id.set(requireUnsigned32(*channel, "rs485_channel_id"));
        }
        if (json const* volume = find(body, "speaker_volume")) {
            reader.speaker_volume.set(requireUnsigned32(*volume, "speaker_volume"));
        }
        if (json const* enable = find(body, "enable")) {
            reader.enable.set(enable->get<bool>());
        }

        cp::InternalId const id = cp::InternalId::generate();
        reader.internal_id.set(id);
        auto const changes = lockReaderChanges();
        rfid::RFIDManager& manager = rfid::RFIDManager::instance();
        rfid::RFIDManagerConfig config = manager.config();
        config.readers_config.push_back(reader);
        manager.configure(config);
        writeJson(res, 200, {{"success", true}, {"internal_id", id.value()}});
    } catch (std::exception const& error) {
        answerReaderException(res, __LINE__, error);
    } catch (...) {
        answerUnknown(res, __LINE__);
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDReaderEdit(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        stl::Optional<uint32_t> id;
        if (req.has_param("internal_id")) {
            // Decimal digits only, every byte of the text counted.
            id = decimalOf(req.get_param_value("internal_id"), "The query's internal_id");
        } else if (body.is_object() && body.contains("internal_id")) {
            id = parseInternalId(body["internal_id"]);
        }
        if (!id.hasValue()) {
            LOG_WARN("HTTP service error [{}] Missing internal_id", __LINE__);
            writeJson(res, 400, {{"status", "invalid_arguments"}});
            printRequestEnd(req);
            return;
        }

        auto const changes = lockReaderChanges();
        rfid::RFIDManager& manager = rfid::RFIDManager::instance();
        rfid::RFIDManagerConfig config = manager.config();
        auto const reader = std::find_if(config.readers_config.begin(), config.readers_config.end(),
                                         [&id](rfid::RFIDConfig const& r) { return r.internal_id.get().value() == *id; });
        if (reader == config.readers_config.end()) {
            LOG_WARN("HTTP service error [{}] RFID reader {} not found", __LINE__, *id);
            writeJson(res, 404, {{"status", "resource_not_found"}});
            printRequestEnd(req);
            return;
        }
        // Only values of the right type change; the reader's kind stays.
        json const* value = nullptr;
        if ((value = find(body, "enable")) && value->is_boolean()) {
            reader->enable.set(value->get<bool>());
        }
        if ((value = find(body, "connection_type")) && value->is_string()) {
            reader->communication.set(drv::stringToRFIDConnectionType(textOf(*value)));
        } else if ((value = find(body, "communication")) && value->is_string()) {
            reader->communication.set(drv::stringToRFIDConnectionType(textOf(*value)));
        }
        if ((value = find(body, "serial_port")) && value->is_string()) {
            reader->serial.set(value->get<std::string>());
        }
        readBusId(body, *reader);
        if ((value = find(body, "rs485_id")) && value->is_number()) {
            reader->rs485_id.set(requireUnsigned32(*value, "rs485_id"));
        }
        if ((value = find(body, "rs485_channel_id")) && value->is_number()) {
            reader->rs485_channel_id.set(requireUnsigned32(*value, "rs485_channel_id"));
        }
        if ((value = find(body, "speaker_volume")) && value->is_number()) {
            reader->speaker_volume.set(requireUnsigned32(*value, "speaker_volume"));
        }
        manager.configure(config);
        writeJson(res, 200, {{"success", true}, {"message", "RFID reader updated"}});
    } catch (std::exception const& error) {
        answerReaderException(res, __LINE__, error);
    } catch (...) {
        answerUnknown(res, __LINE__);
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDReaderRemove(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        if (!body.is_object() || !body.contains("internal_id")) {
            LOG_WARN("HTTP service error [{}] Missing internal_id", __LINE__);
            writeJson(res, 400, {{"status", "invalid_arguments"}});
            printRequestEnd(req);
            return;
        }
        stl::Optional<uint32_t> const parsed = parseInternalId(body["internal_id"]);
        cp::InternalId const id(parsed.hasValue() ? *parsed : 0);

        auto const changes = lockReaderChanges();
        rfid::RFIDManager& manager = rfid::RFIDManager::instance();
        rfid::RFIDManagerConfig config = manager.config();
        auto& readers = config.readers_config;
        std::size_t const before = readers.size();
        readers.erase(std::remove_if(readers.begin(), readers.end(),
                                     [&id](rfid::RFIDConfig const& r) { return r.internal_id.get() == id; }),
                      readers.end());
        if (readers.size() == before) {
            LOG_WARN("HTTP service error [{}] RFID reader not found", __LINE__);
            writeJson(res, 404, {{"status", "resource_not_found"}});
        } else {
            manager.configure(config);
            cp::InternalId::release(id);
            writeJson(res, 200, {{"success", true}});
        }
    } catch (std::exception const& error) {
        answerReaderException(res, __LINE__, error);
    } catch (...) {
        answerUnknown(res, __LINE__);
    }
    printRequestEnd(req);
}

} // namespace qelt::http
