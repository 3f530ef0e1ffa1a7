#pragma once
// The frame shared by the charging-point endpoints that name one charging point by "internal_id"
// (settings, info, status): the request banners, the body parsed as JSON, the charging point
// selected, one step that fills the answer, and every exception answered 500
// {"status":"general_error"}.

#include <cstdint>
#include <functional>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "stl/mutex.h"
#include "stl/optional.h"

namespace qelt::http {

// How a route treats a missing or bad "internal_id": both answer 400 {"status":"invalid_arguments"};
// the routes under "/general/" also log a warning saying why.
enum class IdCheckE { Silent, Logged };

// Fills `answer` for the charging point `id` (the body as parsed) and gives the status of the
// answer. Keys it placed before it threw stay in the answer next to "status".
using CPStep = std::function<int(uint32_t id, nlohmann::json const& body, nlohmann::json& answer)>;

void serveCPRequest(httplib::Request const& req, httplib::Response& res, IdCheckE check, char const* handler,
                    CPStep const& step);

// The charging point named by the body's "internal_id", or none after writing the 400 answer into
// `answer` and `status`.
stl::Optional<uint32_t> selectCP(nlohmann::json const& body, IdCheckE check, char const* handler,
                                 nlohmann::json& answer, int& status);

// The warning and the answer {"status":"resource_not_found"} of an id that no charging point has.
int answerNotFound(char const* handler, int status, nlohmann::json& answer);

// Held by every route that changes the charging points or their settings (add, update, simulator
// add and removal, the settings writes, removal) for its whole read-change-apply, so that two such
// requests never interleave: a change read before another one was applied would undo it, and two
// creations would both find the same connector number free. Taken first, before any lock of the
// charging-point core, the back-ends or the configuration.
std::unique_lock<stl::Mutex> lockChargingPointChanges();

} // namespace qelt::http
