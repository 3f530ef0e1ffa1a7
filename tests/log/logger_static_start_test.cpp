// The logger made by a component that logs while the program starts, before main. In a program
// linked with static libraries such a component's file is made before the logger's own file, so
// the logger must not depend on the order in which the files of a program are made.

#include "log/logger.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace {

struct LogsWhileTheProgramStarts {
    LogsWhileTheProgramStarts() { LOG_DEBUG("[Test] Logged while the program starts"); }
};

LogsWhileTheProgramStarts const logsWhileTheProgramStarts;

// The level set later reaches the printing sink of the logger made then.
TEST(LoggerMadeBeforeMain, LevelReachesItsPrintingSink)
{
    ASSERT_TRUE(logging::s_logger);
    ASSERT_FALSE(logging::getLogger()->sinks().empty());
    for (auto const level : {spdlog::level::warn, spdlog::level::trace, spdlog::level::off, spdlog::level::info}) {
        logging::setLevel(level);
        EXPECT_EQ(logging::getLogger()->sinks().front()->level(), level) << spdlog::level::to_string_view(level).data();
    }
}

} // namespace
