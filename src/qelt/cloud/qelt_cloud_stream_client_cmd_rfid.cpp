// RFID card commands of the cloud: the station's card list (add, edit, delete) and the RFID
// manager's card learning (start, cancel, status). The list belongs to the RFID manager; the
// database is reached under the manager's lock, as every other user of the list does.
#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/http/http_request.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/mask.h"
#include "stl/mutex.h"
#include "stl/time.h"

namespace qelt {

namespace {

using nlohmann::json;
using rfid::RFIDManager;

stl::String text(json const& value)
{
    std::string const& s = value.get_ref<std::string const&>();
    return stl::String(s.c_str(), s.size());
}

// The status word of a refused card operation. A UID that is already in the list is told by a word
// of its own: the caller can act on it (edit the card it has) where "general_error" says nothing.
char const* statusWord(stl::ErrorE result)
{
    return result == stl::ErrorE::ItemAlreadyExists ? "item_already_exists" : errorToStatusString(result);
}

void failed(CloudStreamComAdapter& reply, char const* what, stl::ErrorE result)
{
    reply._sendResponse(json{{"error", what}, {"status", statusWord(result)}}, result);
}

void cardNotFound(CloudStreamComAdapter& reply)
{
    reply._sendResponse(json{{"error", "RFID card not found"}, {"status", "resource_not_found"}}, stl::ErrorE::NotFound);
}

// An integer of JSON as a time; one beyond the signed range is the latest time there is.
int64_t timeOf(json const& value)
{
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return INT64_MAX;
    }
    return value.get<int64_t>();
}

// The "args" and the card's internal id of the edit and delete commands, or null after the reply.
json const* cardArgs(CloudStreamComAdapter& reply, json const& request, char const* command, uint32_t& id)
{
    json const* const args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        return nullptr;
    }
    json const* const idValue = cloud_command::required(reply, *args, command, "internal_id");
    if (idValue == nullptr || !cloud_command::internalId(reply, *idValue, id)) {
        return nullptr;
    }
    return args;
}

} // namespace

void CloudStreamClient::processRfidCardAddCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing rfid_card_add:\n{}", cloud_command::maskedDump(request));
    char const* const command = "rfid_card_add";
    json const* const args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        return;
    }
    json const* const uid = cloud_command::optional(*args, "uid");
    if (uid == nullptr || !uid->is_string()) {
        reply._sendErrorResponse("Missing parameter rfid_card_add/args.uid", stl::ErrorE::MissingArgument);
        return;
    }
    rfid::RFIDCardData card;
    card.uid.set(text(*uid));
    // The card list keeps its times in UTC milliseconds, as a card added over HTTP or learned at a
    // reader gets them.
    card.added_at.set(stl::time::getUTCTimestamp().value());
    card.active.set(true);
    if (json const* name = cloud_command::optional(*args, "name"); name != nullptr && name->is_string()) {
        card.name.set(text(*name));
    }
    if (json const* expire = cloud_command::optional(*args, "expire_at"); expire != nullptr && expire->is_number_integer()) {
        int64_t const at = timeOf(*expire);
        card.expire_at.set(at);
        card.expires.set(at > 0);
    }

    RFIDManager& manager = RFIDManager::instance();
    stl::ErrorE added;
    cp::InternalId newId;
    {
        stl::LockGuard<stl::Mutex> lock(manager.mutex());
        // A UID already in the list is refused (ItemAlreadyExists), as over HTTP: a second row of a
        // UID would never be the card a tap finds.
        added = manager._cardAdd(card, newId);
    }
    if (added != stl::ErrorE::Ok) {
        LOG_WARN("RFID card [{}] not added from the cloud: {}", stl::maskSecret(card.uid.get()), stlErrorToString(added));
        failed(reply, "Failed to add RFID card", added);
        return;
    }
    reply._sendResponse(json{{"data", {{"internal_id", newId.value()}}}}, stl::ErrorE::Ok);
}

void CloudStreamClient::processRfidCardEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing rfid_card_edit:\n{}", cloud_command::maskedDump(request));
    uint32_t id = 0;
    json const* const args = cardArgs(reply, request, "rfid_card_edit", id);
    if (args == nullptr) {
        return;
    }
    json const* const configValue = cloud_command::optional(*args, "config");
    if (configValue == nullptr || !configValue->is_object()) {
        reply._sendErrorResponse("Missing parameter rfid_card_edit/args.config", stl::ErrorE::MissingArgument);
        return;
    }
    json const& config = *configValue;

    stl::Optional<stl::String> name;
    stl::Optional<int64_t> expireAt;
    if (auto const it = config.find("name"); it != config.end() && it->is_string()) {
        name = text(*it);
    }
    if (auto const it = config.find("expire_at"); it != config.end() && it->is_number_integer()) {
        expireAt = timeOf(*it);
    }
    if (!name.hasValue() && !expireAt.hasValue()) {
        reply._sendErrorResponse("No editable fields provided", stl::ErrorE::MissingArgument);
        return;
    }

    RFIDManager& manager = RFIDManager::instance();
    rfid::RFIDCardData card;
    bool found = false;
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        // The read and the write in one hold: an edit from elsewhere cannot fall between them.
        stl::LockGuard<stl::Mutex> lock(manager.mutex());
        found = QELTDatabase::instance().getRFIDCardByInternalId(cp::InternalId(id), card) == stl::ErrorE::Ok;
        if (found) {
            rfid::RFIDCardConfig edit;
            edit.name.set(card.name.get());
            edit.expire_at.set(card.expire_at.get());
            edit.expires.set(card.expires.get());
            edit.active.set(card.active.get());
            if (name.hasValue()) {
                edit.name.set(*name);
            }
            if (expireAt.hasValue()) {
                edit.expire_at.set(*expireAt);
                edit.expires.set(*expireAt > 0);
            }
            edit.sync_version.set(nextSyncVersion());
            result = QELTDatabase::instance().editRFIDCard(card.uid.get(), edit);
            if (result != stl::ErrorE::Ok) {
                LOG_ERROR("RFID card \"{}\" cannot be edited {}", stl::maskSecret(card.uid.get()), stlErrorToString(result));
            }
        }
    }
    if (!found) {
        cardNotFound(reply);
        return;
    }
    if (result != stl::ErrorE::Ok) {
        failed(reply, "Failed to edit RFID card", result);
        return;
    }
    reply._sendResponse(json(nullptr), stl::ErrorE::Ok);
}

void CloudStreamClient::processRfidCardDeleteCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing rfid_card_delete:\n{}", cloud_command::maskedDump(request));
    uint32_t id = 0;
    if (cardArgs(reply, request, "rfid_card_delete", id) == nullptr) {
        return;
    }
    rfid::RFIDCardData card;
    RFIDManager& manager = RFIDManager::instance();
    stl::ErrorE found;
    {
        stl::LockGuard<stl::Mutex> lock(manager.mutex());
        found = QELTDatabase::instance().getRFIDCardByInternalId(cp::InternalId(id), card);
    }
    if (found != stl::ErrorE::Ok) {
        cardNotFound(reply);
        return;
    }
    stl::ErrorE const result = manager.cardDelete(card.uid.get());
    if (result != stl::ErrorE::Ok) {
        failed(reply, "Failed to delete RFID card", result);
        return;
    }
    reply._sendResponse(json(nullptr), stl::ErrorE::Ok);
}

void CloudStreamClient::processRfidCardAddStartCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    LOG_DEBUG("Processing rfid_card_add_start");
    RFIDManager::instance().cardLoadStart();
    reply._sendOkResponse();
}

void CloudStreamClient::processRfidCardAddCancelCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    LOG_DEBUG("Processing rfid_card_add_cancel");
    // Cancelling without an open window is no error.
    RFIDManager::instance().cardLoadStop();
    reply._sendOkResponse();
}

void CloudStreamClient::processRfidCardAddStatusCommand(CloudStreamComAdapter& reply)
{
    LOG_DEBUG("Processing rfid_card_add_status");
    json const status = RFIDManager::instance().cardLoadStatus().serialize();
    reply._sendResponse(json{{"data", status}}, stl::ErrorE::Ok);
}

} // namespace qelt
