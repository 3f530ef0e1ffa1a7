// The cloud's authorization timer commands against the timer manager and the station database: a
// timer added, edited and deleted as the database holds it afterwards, the name rule, and every
// refusal with its reply.

#include "cloud_command_fixture.h"
#include "qelt/auth_timer.h"
#include "qelt/http/http_request.h"
#include "qelt/qelt_auth_timers_manager.h"

namespace {

using nlohmann::json;

class CloudTimerCommands : public qelt::test::CloudStationCommandTest {
protected:
    // The timer as the database holds it (the list read again from the table); null when none.
    static json stored(uint32_t id)
    {
        EXPECT_EQ(qelt::AuthTimerManager::loadTimerList(), stl::ErrorE::Ok);
        for (qelt::AuthTimer const& timer : qelt::AuthTimerManager::timerListCopy()) {
            if (timer.internal_id.get().value() == id) {
                return timer.serialize();
            }
        }
        return json();
    }

    // The new timer's id from the data reply.
    uint32_t add(json const& args)
    {
        auto const answer = call({{"cmd", "timer_add"}, {"args", args}});
        EXPECT_TRUE(answer) << args.dump();
        if (!answer) {
            return 0;
        }
        EXPECT_EQ(answer->status, 1u) << answer->json.dump();
        json const& id = answer->json["data"]["internal_id"];
        EXPECT_TRUE(id.is_number_unsigned()) << "the id is a number, not text: " << answer->json.dump();
        return id.is_number_unsigned() ? id.get<uint32_t>() : 0;
    }
};

// A timer through its whole life, checked in the database after each step.
TEST_F(CloudTimerCommands, AddEditDelete)
{
    uint32_t const id = add({{"start_time_min", 1320}, {"stop_time_min", 360}, {"day_of_week", {0, 1, 2}},
                             {"custom_name", "Night"}, {"name", "ignored"}});
    ASSERT_NE(id, 0u);
    json timer = stored(id);
    EXPECT_EQ(timer["name"], "Night");
    EXPECT_EQ(timer["enable"], true);
    EXPECT_EQ(timer["start_time"], 1320);
    EXPECT_EQ(timer["stop_time"], 360);
    EXPECT_EQ(timer["day_of_week"], json({0, 1, 2}));

    // Only what the change names, with the types it takes; a number as the day list keeps the days.
    auto answer = call({{"cmd", "timer_edit"},
                        {"args", {{"internal_id", std::to_string(id)},
                                  {"config", {{"enable", false}, {"stop_time_min", 400}, {"day_of_week", 5}}}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1u);
    EXPECT_TRUE(answer->json.is_null()) << answer->json.dump();
    timer = stored(id);
    EXPECT_EQ(timer["enable"], false);
    EXPECT_EQ(timer["start_time"], 1320);
    EXPECT_EQ(timer["stop_time"], 400);
    EXPECT_EQ(timer["day_of_week"], json({0, 1, 2}));
    EXPECT_EQ(timer["name"], "Night");

    // An "enable" of text changes nothing and is still stored as a success.
    answer = call({{"cmd", "timer_edit"},
                   {"args", {{"internal_id", id}, {"config", {{"enable", "yes"}, {"name", "Weekend"}, {"day_of_week", {5, 6}}}}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1u);
    timer = stored(id);
    EXPECT_EQ(timer["enable"], false);
    EXPECT_EQ(timer["name"], "Weekend");
    EXPECT_EQ(timer["day_of_week"], json({5, 6}));

    answer = call({{"cmd", "timer_delete"}, {"args", {{"internal_id", id}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1u);
    EXPECT_TRUE(answer->json.is_null());
    EXPECT_TRUE(stored(id).is_null());

    // The timer manager refuses to delete what it does not hold: the refusal reaches the cloud.
    answer = call({{"cmd", "timer_delete"}, {"args", {{"internal_id", id}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 45u);
    EXPECT_EQ(answer->json, json({{"error", "Failed to remove timer"},
                                  {"status", errorToStatusString(stl::ErrorE::ItemDoesNotExist)}}));
}

// The name: "custom_name" when it holds text, else "name" when that does, else empty.
TEST_F(CloudTimerCommands, NameRuleAndEmptyDays)
{
    struct Case {
        json names;
        char const* expected;
    };
    std::vector<Case> const cases = {
        {{{"custom_name", "A"}, {"name", "B"}}, "A"},
        {{{"custom_name", 5}, {"name", "B"}}, "B"},
        {json::object(), ""},
    };
    for (Case const& c : cases) {
        json args = {{"start_time_min", 0}, {"stop_time_min", 60}, {"day_of_week", json::array()}};
        args.update(c.names);
        uint32_t const id = add(args);
        json const timer = stored(id);
        EXPECT_EQ(timer["name"], c.expected) << c.names.dump();
        EXPECT_EQ(timer["day_of_week"], json::array()) << "a timer with no day never opens";
    }
}

TEST_F(CloudTimerCommands, RefusalsAndTheirReplies)
{
    uint32_t const known = add({{"start_time_min", 0}, {"stop_time_min", 60}, {"day_of_week", {1}}});
    std::string const missing = "Missing parameter ";
    struct Case {
        json request;
        uint32_t status;
        json answer;
    };
    std::vector<Case> const cases = {
        {{{"cmd", "timer_add"}}, 48, {{"error", missing + "timer_add/args"}}},
        {{{"cmd", "timer_add"}, {"args", {{"stop_time_min", 1}, {"day_of_week", {1}}}}},
         48,
         {{"error", missing + "timer_add/args.start_time_min"}}},
        {{{"cmd", "timer_add"}, {"args", {{"start_time_min", 1}, {"day_of_week", {1}}}}},
         48,
         {{"error", missing + "timer_add/args.stop_time_min"}}},
        {{{"cmd", "timer_add"}, {"args", {{"start_time_min", 1}, {"stop_time_min", 2}}}},
         48,
         {{"error", missing + "timer_add/args.day_of_week"}}},
        // Values read without a type test: the type error refuses the command, nothing is stored.
        {{{"cmd", "timer_add"}, {"args", {{"start_time_min", "x"}, {"stop_time_min", 2}, {"day_of_week", {1}}}}},
         7,
         {{"error", "Invalid arguments for timer_add"}}},
        {{{"cmd", "timer_add"}, {"args", {{"start_time_min", 1}, {"stop_time_min", 2}, {"day_of_week", "mon"}}}},
         7,
         {{"error", "Invalid arguments for timer_add"}}},
        {{{"cmd", "timer_edit"}}, 48, {{"error", missing + "timer_edit/args"}}},
        {{{"cmd", "timer_edit"}, {"args", {{"config", json::object()}}}}, 48, {{"error", missing + "timer_edit/args.internal_id"}}},
        {{{"cmd", "timer_edit"}, {"args", {{"internal_id", "abc"}, {"config", json::object()}}}},
         7,
         {{"error", "Invalid internal_id format"}}},
        // The search comes before the check of "config".
        {{{"cmd", "timer_edit"}, {"args", {{"internal_id", 987654}}}}, 35, {{"error", "Timer not found"}}},
        {{{"cmd", "timer_edit"}, {"args", {{"internal_id", known}}}}, 48, {{"error", missing + "timer_edit/args.config"}}},
        {{{"cmd", "timer_edit"}, {"args", {{"internal_id", known}, {"config", {{"stop_time_min", "late"}}}}}},
         7,
         {{"error", "Invalid arguments for timer_edit"}}},
        {{{"cmd", "timer_delete"}}, 48, {{"error", missing + "timer_delete/args"}}},
        {{{"cmd", "timer_delete"}, {"args", json::object()}}, 48, {{"error", missing + "timer_delete/args.internal_id"}}},
        {{{"cmd", "timer_delete"}, {"args", {{"internal_id", "abc"}}}}, 7, {{"error", "Invalid internal_id format"}}},
    };
    for (Case const& c : cases) {
        auto const answer = call(c.request);
        ASSERT_TRUE(answer) << c.request.dump();
        EXPECT_EQ(answer->status, c.status) << c.request.dump();
        EXPECT_EQ(answer->json, c.answer) << c.request.dump();
    }
    ASSERT_EQ(qelt::AuthTimerManager::loadTimerList(), stl::ErrorE::Ok);
    ASSERT_EQ(qelt::AuthTimerManager::timerListCopy().size(), 1u) << "no refused add stored a timer";
    EXPECT_EQ(stored(known)["stop_time"], 60) << "a refused edit changed nothing";
}

// A time of a timer is a minute of the day, 0 to 1439: any other number is refused with the answer
// of an invalid argument, and neither an add nor an edit changes anything.
TEST_F(CloudTimerCommands, MinutesOutsideTheDayAreRefused)
{
    uint32_t const known = add({{"start_time_min", 1439}, {"stop_time_min", 0}, {"day_of_week", {1}}});
    ASSERT_NE(known, 0u);
    json const before = stored(known);
    EXPECT_EQ(before["start_time"], 1439);
    EXPECT_EQ(before["stop_time"], 0);
    json const outside[] = {-1, 4294967295u, 4294967296u, 1440, 100000, -0.5, 1440.0, 1e30, -1e30};
    for (json const& minutes : outside) {
        for (char const* key : {"start_time_min", "stop_time_min"}) {
            json args = {{"start_time_min", 60}, {"stop_time_min", 120}, {"day_of_week", {2}}};
            args[key] = minutes;
            auto answer = call({{"cmd", "timer_add"}, {"args", args}});
            ASSERT_TRUE(answer) << args.dump();
            EXPECT_EQ(answer->status, 7u) << args.dump();
            EXPECT_EQ(answer->json, json({{"error", "Invalid arguments for timer_add"}})) << args.dump();

            answer = call({{"cmd", "timer_edit"},
                           {"args", {{"internal_id", known}, {"config", {{"enable", false}, {key, minutes}}}}}});
            ASSERT_TRUE(answer) << key << " " << minutes.dump();
            EXPECT_EQ(answer->status, 7u) << key << " " << minutes.dump();
            EXPECT_EQ(answer->json, json({{"error", "Invalid arguments for timer_edit"}})) << key << " " << minutes.dump();
        }
    }
    ASSERT_EQ(qelt::AuthTimerManager::loadTimerList(), stl::ErrorE::Ok);
    EXPECT_EQ(qelt::AuthTimerManager::timerListCopy().size(), 1u) << "no refused add stored a timer";
    EXPECT_EQ(stored(known), before) << "no refused edit changed the timer";

    // Whole minutes written as floats are minutes all the same.
    uint32_t const floats = add({{"start_time_min", 480.0}, {"stop_time_min", 1439.0}, {"day_of_week", {3}}});
    json const timer = stored(floats);
    EXPECT_EQ(timer["start_time"], 480);
    EXPECT_EQ(timer["stop_time"], 1439);
}

} // namespace
