// The card readers as live devices over HTTP: the list with each reader's connection state, the
// firmware update of a TWN4 reader, and the two controls of a virtual reader (state, card scan).

#include <memory>
#include <string>

#include "drivers/rfid/serial/elatec_firmware_updater.h"
#include "drivers/rfid/serial/elatec_twn4_serial.h"
#include "drivers/rfid/virtual_rfid_reader.h"
#include "qelt/config_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_database.h"
#include "qelt/rfid/rfid_manager.h"
#include "qelt_http_rfid_common.h"
#include "stl/mask.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using rfid::RFIDManager;
using rfid_endpoints::guarded;
using rfid_endpoints::refuse;
using stl::driver::rfid::ElatecFirmwareUpdater;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::RFIDConnectionStateE;
using UpdateResultE = ElatecFirmwareUpdater::UpdateResultE;

// Used when "services"."http" names no firmware server of its own.
constexpr char kDefaultFirmwareServer[] = "firmware.qelt.tech";

json const kInvalidArguments = {{"status", "invalid_arguments"}};
json const kInvalidReaderId = {{"success", false}, {"error", "Invalid reader_internal_id"}};
json const kVirtualReaderNotFound = {{"success", false}, {"error", "Virtual reader not found"}};

std::string text(stl::String const& value) { return std::string(value.c_str(), value.length()); }

std::string connectionStateText(rfid::RFIDManagerStatus const& status, cp::InternalId const& id)
{
    for (rfid::RFIDStatus const& entry : status.status_list) {
        if (entry.internal_id.get() == id) {
            return entry.connection_state.get() == RFIDConnectionStateE::Online ? "online" : "offline";
        }
    }
    return "unknown"; // disabled, or its creation failed
}

json readerEntry(rfid::RFIDConfig const& reader, rfid::RFIDManagerStatus const& status)
{
    bool const simulated = reader.manufacturer.get() == ManufacturerE::Virtual;
    return {{"internal_id", reader.internal_id.get().value()},
            {"manufacturer", simulated ? std::string("QELT tech")
                                       : text(stl::driver::rfid::rfidManufacturerToString(reader.manufacturer.get()))},
            {"model", simulated ? std::string("Simulator") : text(stl::driver::rfid::rfidModelToString(reader.model.get()))},
            {"communication", text(stl::driver::rfid::rfidConnectionTypeToString(reader.communication.get()))},
            {"serial", reader.serial.get()},
            {"rs485_id", reader.rs485_id.get()},
            {"rs485_channel_id", reader.rs485_channel_id.get()},
            {"speaker_volume", reader.speaker_volume.get()},
            {"enable", reader.enable.get()},
            {"connection_state", connectionStateText(status, reader.internal_id.get())}};
}

// The firmware server and the expected SHA-256 of the target image, from "services"."http".
void configureUpdater(ElatecFirmwareUpdater& updater)
{
    std::string server = kDefaultFirmwareServer;
    std::string sha256;
    json const services = ConfigManager::instance().getSection("services");
    if (services.is_object() && services.contains("http") && services["http"].is_object()) {
        json const& http = services["http"];
        if (http.contains("rfid_firmware_server") && http["rfid_firmware_server"].is_string()) {
            server = http["rfid_firmware_server"].get<std::string>();
        }
        if (http.contains("rfid_firmware_sha256") && http["rfid_firmware_sha256"].is_string()) {
            sha256 = http["rfid_firmware_sha256"].get<std::string>();
        }
    }
    updater.setFirmwareServer(stl::String(server.c_str(), server.size()));
    if (!sha256.empty()) {
        updater.setImageSha256(ElatecFirmwareUpdater::kTargetVersion, sha256);
    }
}

// The answer for the end of an update: success, or the step it stopped at.
void answerUpdate(httplib::Response& res, uint32_t id, UpdateResultE result)
{
    char const* step = nullptr;
    char const* error = nullptr;
    switch (result) {
    case UpdateResultE::Updated:
    case UpdateResultE::AlreadyCurrent:
        writeJson(res, 200,
                  {{"success", true},
                   {"message", result == UpdateResultE::Updated ? "Firmware updated" : "Firmware already up to date"},
                   {"internal_id", id},
                   {"version", ElatecFirmwareUpdater::kTargetVersion}});
        return;
    case UpdateResultE::NoImage:
        step = "image";
        error = "No verified firmware image, the reader was not touched";
        break;
    case UpdateResultE::BootloaderFailed:
        step = "bootloader";
        error = "The reader did not enter its boot loader";
        break;
    case UpdateResultE::FlashFailed:
        step = "flash";
        error = "Flashing failed, the reader may remain in its boot loader";
        break;
    case UpdateResultE::VersionUnreadable:
        step = "version_check";
        error = "The version could not be read after the update";
        break;
    case UpdateResultE::VersionMismatch:
        step = "version_check";
        error = "The reader runs another version after the update";
        break;
    }
    writeJson(res, 500,
              {{"success", false}, {"status", "general_error"}, {"internal_id", id}, {"step", step}, {"error", error}});
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDReaderListGet(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] {
        RFIDManager& manager = RFIDManager::instance();
        rfid::RFIDManagerConfig const config = manager.config();
        rfid::RFIDManagerStatus const status = manager.status();
        json readers = json::array();
        for (rfid::RFIDConfig const& reader : config.readers_config) {
            readers.push_back(readerEntry(reader, status));
        }
        writeJson(res, 200, {{"readers", readers}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDReaderFlashFirmware(httplib::Request const& req,
                                                                         httplib::Response& res)
{
    guarded(
        req, res,
        [&] {
            json const body = parseBody(req.body);
            if (!body.contains("internal_id")) {
                refuse(res, __LINE__, "Missing internal_id", 400,
                       {{"status", "invalid_arguments"}, {"error", "Missing internal_id"}});
                return;
            }
            stl::Optional<uint32_t> const id = parseInternalId(body["internal_id"]);
            if (!id) {
                refuse(res, __LINE__, stl::ErrorE::InvalidArgument, 400, kInvalidArguments);
                return;
            }
            // Shared: the reader stays alive for the update even if the readers are recreated meanwhile.
            std::shared_ptr<stl::driver::rfid::ElatecTWN4_Serial> const reader =
                RFIDManager::instance().twn4Reader(cp::InternalId(*id));
            if (reader == nullptr) {
                refuse(res, __LINE__, stl::ErrorE::NotFound, 404,
                       {{"success", false}, {"status", "resource_not_found"}});
                return;
            }
            // Without the manager lock: the other readers keep authorizing cards. The updater holds the
            // reader's port lock from the boot loader to the version read-back, which pauses the
            // reader's own polling for that time.
            ElatecFirmwareUpdater updater(reader->protocol());
            configureUpdater(updater);
            LOG_INFO("RFID FW: firmware update of reader {} requested", *id);
            answerUpdate(res, *id, updater.checkAndUpdate(stl::String("")));
        },
        500, "RFID flash FW exception");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDSimulatorScan(httplib::Request const& req, httplib::Response& res)
{
    guarded(
        req, res,
        [&] {
            json const body = parseBody(req.body);
            if (!body.contains("uid") || !body["uid"].is_string() || !body.contains("reader_internal_id")) {
                refuse(res, __LINE__, "Missing uid or reader_internal_id", 400, kInvalidArguments);
                return;
            }
            stl::Optional<uint32_t> const id = parseInternalId(body["reader_internal_id"]);
            if (!id) {
                refuse(res, __LINE__, "Invalid reader_internal_id", 400, kInvalidReaderId);
                return;
            }
            std::string const& given = body["uid"].get_ref<std::string const&>();
            stl::String const uid(given.c_str(), given.size());
            LOG_INFO("RFID simulator scan with UID: {} on reader: {}", stl::maskSecret(uid), *id);
            // Presented after the lookup's lock is released: the card re-enters the manager.
            auto const reader = RFIDManager::instance().virtualReader(cp::InternalId(*id));
            if (reader == nullptr) {
                refuse(res, __LINE__, stl::ErrorE::NotFound, 404, kVirtualReaderNotFound);
                return;
            }
            if (!reader->simulateScan(uid)) {
                refuse(res, __LINE__, "Reader is offline", 409, {{"success", false}, {"error", "Reader is offline"}});
                return;
            }
            // A preview from the card list only, not the outcome of the authorization just started.
            bool valid = false;
            bool exists = false;
            QELTDatabase::instance().validateRFIDCard(uid, valid, exists);
            json answer = {{"success", true}, {"card_result", valid ? "accepted" : "rejected"}};
            if (!valid) {
                answer["card_reason"] = exists ? "deactivated" : "not_found";
            }
            writeJson(res, 200, answer);
        },
        400);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDSimulatorState(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    guarded(
        req, res,
        [&] {
            json const body = parseBody(req.body);
            if (!body.contains("reader_internal_id") || !body.contains("state") || !body["state"].is_string()) {
                refuse(res, __LINE__, "Missing reader_internal_id or state", 400, kInvalidArguments);
                return;
            }
            stl::Optional<uint32_t> const id = parseInternalId(body["reader_internal_id"]);
            if (!id) {
                refuse(res, __LINE__, "Invalid reader_internal_id", 400, kInvalidReaderId);
                return;
            }
            std::string const state = body["state"].get<std::string>();
            LOG_INFO("RFID simulator set state: {} for reader: {}", state, *id);
            stl::ErrorE const result = RFIDManager::instance().setReaderSimulatedState(
                cp::InternalId(*id), state == "online" ? RFIDConnectionStateE::Online : RFIDConnectionStateE::Offline);
            if (result != stl::ErrorE::Ok) {
                refuse(res, __LINE__, result, 404, kVirtualReaderNotFound);
                return;
            }
            writeJson(res, 200, {{"success", true}});
        },
        400);
}

} // namespace qelt::http
