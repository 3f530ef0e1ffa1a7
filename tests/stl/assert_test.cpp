#include "stl/assert.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace {

// A true condition returns true and writes nothing.
TEST(AssertTest, TrueConditionReturnsTrueSilently)
{
    testsupport::StdoutCapture capture;
    EXPECT_TRUE(stl::_Assert(true, "memory.cpp", 37));
    EXPECT_TRUE(stl::_Assert(true, "function.h", 77, "Function is not initialized"));
    EXPECT_TRUE(STL_ASSERT(1 + 1 == 2));
    EXPECT_EQ(capture.text(), "");
}

// A failed assertion writes "[assert] file:line" and a line end to standard output, then exits with 255.
TEST(AssertTest, FailureWritesLocationAndExits255)
{
    auto const r = testsupport::runInChild([] { stl::_Assert(false, "memory.cpp", 37); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "[assert] memory.cpp:37\n");
}

// The form with a message appends " - " and the message.
TEST(AssertTest, FailureWithMessage)
{
    auto const r =
        testsupport::runInChild([] { stl::_Assert(false, "function.h", 77, "Function is not initialized"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "[assert] function.h:77 - Function is not initialized\n");
}

// Text written before the assertion is not lost: the exit goes through the ordinary path.
TEST(AssertTest, EarlierOutputIsFlushed)
{
    auto const r = testsupport::runInChild([] {
        std::fputs("before ", stdout);
        stl::_Assert(false, "thread.cpp", 4294967295ul);
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "before [assert] thread.cpp:4294967295\n");
}

// The assertion and the constant share a line, so the constant is the line the macro reports.
void failPlain() { STL_ASSERT(1 == 2); } constexpr unsigned long kPlainLine = __LINE__;
void failWithMessage() { STL_ASSERT_MSG(false, "bad state"); } constexpr unsigned long kMessageLine = __LINE__;

// The macros pass the bare name of the asserting source file and its line.
TEST(AssertTest, MacrosUseBareFileName)
{
    auto const r = testsupport::runInChild(failPlain);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "[assert] assert_test.cpp:" + std::to_string(kPlainLine) + "\n");

    auto const m = testsupport::runInChild(failWithMessage);
    EXPECT_EQ(m.status, 255);
    EXPECT_EQ(m.out, "[assert] assert_test.cpp:" + std::to_string(kMessageLine) + " - bad state\n");

    static_assert(stl::detail::baseNameOffset("a/b/c.cpp") == 4, "after the last slash");
    static_assert(stl::detail::baseNameOffset("c.cpp") == 0, "no directory");
}

} // namespace
