#include "stl/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include "capture.h"

namespace {

using stl::String;

std::string bytes(String const& s)
{
    return std::string(s.c_str(), s.length());
}

// The empty text is a real zero-terminated buffer, never null.
TEST(StringTest, DefaultIsEmptyText)
{
    String s;
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.reserved(), 0u);
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_EQ(s.c_str()[0], '\0');
}

// Constructors take whole texts, prefixes, ranges and repeated characters; counts copy bytes unchanged.
TEST(StringTest, Constructors)
{
    EXPECT_EQ(bytes(String("abc")), "abc");
    EXPECT_EQ(bytes(String("abcdef", 2)), "ab");
    EXPECT_EQ(bytes(String("abc", 1, 2)), "bc");
    EXPECT_EQ(bytes(String('x', 3)), "xxx");
    EXPECT_EQ(bytes(String('x', 0)), "");
    String const withZero("a\0b", 3);
    EXPECT_EQ(withZero.length(), 3u);
    EXPECT_EQ(bytes(withZero), std::string("a\0b", 3));
    EXPECT_EQ(withZero.c_str()[3], '\0');
}

// A copy owns its own bytes.
TEST(StringTest, CopyIsIndependent)
{
    String a("abc");
    String b(a);
    b[0] = 'x';
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(b, "xbc");
    String c;
    c = a;
    a[1] = 'y';
    EXPECT_EQ(c, "abc");
    String& alias = c; // self-assignment on purpose, through a name the compiler does not flag
    c = alias;
    EXPECT_EQ(c, "abc");
}

// A moved-from text is the valid empty text and stays usable.
TEST(StringTest, MoveLeavesEmptySource)
{
    String a("hello");
    char const* buffer = a.c_str();
    String b(std::move(a));
    EXPECT_EQ(b, "hello");
    EXPECT_EQ(b.c_str(), buffer);
    EXPECT_EQ(a.length(), 0u);
    ASSERT_NE(a.c_str(), nullptr);
    EXPECT_EQ(a.c_str()[0], '\0');
    a.append("again");
    EXPECT_EQ(a, "again");

    String c("x");
    c = std::move(b);
    EXPECT_EQ(c, "hello");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.c_str()[0], '\0');
    String& self = c;
    c = std::move(self);
    EXPECT_EQ(c, "hello");
}

// clear() gives the empty text with length and reserved size 0.
TEST(StringTest, ClearResetsLengthAndReserved)
{
    String s("abc");
    s.reserve(40);
    s.clear();
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.reserved(), 0u);
    EXPECT_EQ(s.c_str()[0], '\0');
}

// resize extends with zero bytes (or the given character) and truncates in place.
TEST(StringTest, Resize)
{
    String s("ab");
    s.resize(5);
    EXPECT_EQ(s.length(), 5u);
    EXPECT_EQ(bytes(s), std::string("ab\0\0\0", 5));
    EXPECT_EQ(s.c_str()[5], '\0');

    String t("ab");
    t.resize(1);
    EXPECT_EQ(bytes(t), "a");
    EXPECT_EQ(t.c_str()[1], '\0');

    String u("ab");
    u.resize(4, 'z');
    EXPECT_EQ(bytes(u), "abzz");
}

// Every change sizes the buffer exactly; reserve prepares room the concatenation operators then use.
TEST(StringTest, BufferPolicy)
{
    String s("abc");
    EXPECT_EQ(s.reserved(), 3u);
    s.append("de");
    EXPECT_EQ(s.reserved(), 5u);
    s.reserve(2);
    EXPECT_EQ(s.reserved(), 5u);
    s.reserve(10);
    EXPECT_EQ(s.reserved(), 10u);
    EXPECT_EQ(s, "abcde");
    char const* prepared = s.c_str();
    s += "fgh";
    s += 'i';
    s += String("j");
    EXPECT_EQ(s, "abcdefghij");
    EXPECT_EQ(s.c_str(), prepared);
    EXPECT_EQ(s.reserved(), 10u);
    s += "k";
    EXPECT_EQ(s, "abcdefghijk");
    EXPECT_EQ(s.reserved(), 11u);
    s.remove(0, 1);
    EXPECT_EQ(s.reserved(), 10u);
}

// Every insert form puts the selected bytes before the position (the short forms at the front).
TEST(StringTest, InsertForms)
{
    String const src("XYZ");
    struct Case {
        char const* name;
        std::function<void(String&)> op;
        char const* expected;
    };
    Case const cases[] = {
        {"pos,text,offset,count", [](String& s) { s.insert(1, "XYZ", 1, 2); }, "aYZbc"},
        {"pos at end", [](String& s) { s.insert(3, "XYZ", 0, 3); }, "abcXYZ"},
        {"count 0", [](String& s) { s.insert(1, "XYZ", 0, 0); }, "abc"},
        {"pos,String,offset,count", [&](String& s) { s.insert(2, src, 0, 1); }, "abXc"},
        {"text,offset,count", [](String& s) { s.insert("XYZ", 2, 1); }, "Zabc"},
        {"text,count", [](String& s) { s.insert("XYZ", 2); }, "XYabc"},
        {"text", [](String& s) { s.insert("XYZ"); }, "XYZabc"},
        {"String,offset,count", [&](String& s) { s.insert(src, 1, 1); }, "Yabc"},
        {"String,count", [&](String& s) { s.insert(src, 1); }, "Xabc"},
        {"String", [&](String& s) { s.insert(src); }, "XYZabc"},
    };
    for (auto const& c : cases) {
        String s("abc");
        c.op(s);
        EXPECT_EQ(bytes(s), c.expected) << c.name;
        EXPECT_EQ(s.c_str()[s.length()], '\0') << c.name;
    }
}

// Every append form adds the selected bytes at the end; append of a temporary copies it.
TEST(StringTest, AppendForms)
{
    String const src("XYZ");
    struct Case {
        char const* name;
        std::function<void(String&)> op;
        char const* expected;
    };
    Case const cases[] = {
        {"text,offset,count", [](String& s) { s.append("XYZ", 1, 2); }, "abYZ"},
        {"text,count", [](String& s) { s.append("XYZ", 1); }, "abX"},
        {"text", [](String& s) { s.append("XYZ"); }, "abXYZ"},
        {"String,offset,count", [&](String& s) { s.append(src, 2, 1); }, "abZ"},
        {"String,count", [&](String& s) { s.append(src, 2); }, "abXY"},
        {"String", [&](String& s) { s.append(src); }, "abXYZ"},
        {"char", [](String& s) { s.append('!'); }, "ab!"},
        {"empty", [](String& s) { s.append(""); }, "ab"},
    };
    for (auto const& c : cases) {
        String s("ab");
        c.op(s);
        EXPECT_EQ(bytes(s), c.expected) << c.name;
    }
    String moved("tail");
    String s("ab");
    s.append(std::move(moved));
    EXPECT_EQ(s, "abtail");
    EXPECT_EQ(moved, "tail");
}

// A text may be inserted into or appended to itself.
TEST(StringTest, SelfReference)
{
    String s("abc");
    s.insert(s);
    EXPECT_EQ(s, "abcabc");
    String t("ab");
    t += t;
    EXPECT_EQ(t, "abab");
    String u("ab");
    u.reserve(8);
    u += u;
    EXPECT_EQ(u, "abab");
    u += u.c_str();
    EXPECT_EQ(u, "abababab");
    String v("xyz");
    v = v.c_str() + 1;
    EXPECT_EQ(v, "yz");
}

// remove deletes the byte range; replace swaps characters in place and counts them.
TEST(StringTest, RemoveAndReplace)
{
    String s("abcdef");
    s.remove(1, 2);
    EXPECT_EQ(s, "adef");
    s.remove(3, 1);
    EXPECT_EQ(s, "ade");
    s.remove(0, 0);
    EXPECT_EQ(s, "ade");
    s.remove(0, 3);
    EXPECT_EQ(s, "");

    String b("banana");
    EXPECT_EQ(b.replace('a', 'b'), 3u);
    EXPECT_EQ(b, "bbnbnb");
    EXPECT_EQ(b.replace('q', 'r'), 0u);
}

// operator+ leaves its operands alone and returns the concatenation.
TEST(StringTest, Concatenation)
{
    String const a("ab");
    EXPECT_EQ(a + 'c', "abc");
    EXPECT_EQ(a + "cd", "abcd");
    EXPECT_EQ(a + String("x"), "abx");
    EXPECT_EQ("pre" + a, "preab");
    EXPECT_EQ(a, "ab");
}

// substr takes a byte range or the rest from a position.
TEST(StringTest, Substr)
{
    String const s("hello world");
    EXPECT_EQ(s.substr(6, 5), "world");
    EXPECT_EQ(s.substr(6), "world");
    EXPECT_EQ(s.substr(11), "");
    EXPECT_EQ(s.substr(0, 0), "");
    EXPECT_EQ(s.substr(0), s);
}

// csCompare behaves as strcmp/strncmp from a position, over unsigned bytes.
TEST(StringTest, CaseSensitiveCompare)
{
    EXPECT_GT(String("abd").csCompare("abc"), 0);
    EXPECT_LT(String("ab").csCompare("abc"), 0);
    EXPECT_EQ(String("abc").csCompare("abc"), 0);
    EXPECT_GT(String("abc").csCompare("ab"), 0);
    EXPECT_NE(String("abc").csCompare("ABC"), 0);
    EXPECT_GT(String("\xff").csCompare("a"), 0);
    EXPECT_EQ(String("xxabc").csCompare(2, "abc"), 0);
    EXPECT_EQ(String("xxabc").csCompare(5, ""), 0);
    EXPECT_EQ(String("abcdef").csCompare(0, "abcxyz", 3), 0);
    EXPECT_LT(String("abcdef").csCompare(0, "abcxyz", 4), 0);
    EXPECT_EQ(String("abc").csCompare(0, "xyz", 0), 0);
    EXPECT_EQ(String("abc").csCompare(String("abc")), 0);
    EXPECT_EQ(String("zabc").csCompare(1, String("abc")), 0);
    EXPECT_EQ(String("zabq").csCompare(1, String("abc"), 2), 0);
    // comparisons end at the first zero byte of either text
    EXPECT_EQ(String("a\0b", 3).csCompare("a"), 0);
}

// ciCompare folds ASCII letters only.
TEST(StringTest, CaseInsensitiveCompare)
{
    EXPECT_EQ(String("hello").ciCompare("HeLLo"), 0);
    EXPECT_EQ(String("HELLO").ciCompare(String("hello")), 0);
    EXPECT_NE(String("hello").ciCompare("help"), 0);
    EXPECT_NE(String("ab").ciCompare("abc"), 0);
    EXPECT_EQ(String("xxABC").ciCompare(2, "abc"), 0);
    EXPECT_EQ(String("ABCdef").ciCompare(0, "abcXYZ", 3), 0);
    EXPECT_EQ(String("zABC").ciCompare(1, String("abc")), 0);
    EXPECT_EQ(String("zABq").ciCompare(1, String("abc"), 2), 0);
    // '[' and '{', '@' and '`' are 32 apart but are not letters
    EXPECT_NE(String("[").ciCompare("{"), 0);
    EXPECT_NE(String("@").ciCompare("`"), 0);
    // Latin-1 capital and small A with diaeresis are not ASCII
    EXPECT_NE(String("\xc4").ciCompare("\xe4"), 0);
}

// == and != are case-sensitive comparisons, in every operand order.
TEST(StringTest, Equality)
{
    String const a("abc");
    EXPECT_TRUE(a == String("abc"));
    EXPECT_TRUE(a == "abc");
    EXPECT_TRUE("abc" == a);
    EXPECT_TRUE(a != "ABC");
    EXPECT_TRUE("abd" != a);
    EXPECT_TRUE(a != String("ab"));
    EXPECT_FALSE(a != "abc");
}

// Ordering is lexicographic by unsigned byte; a proper prefix and the empty text order first.
TEST(StringTest, Ordering)
{
    struct Case {
        char const* a;
        char const* b;
        int order; // -1: a < b, 0: equal, 1: a > b
    };
    Case const cases[] = {
        {"ab", "abc", -1}, {"", "a", -1}, {"abc", "ab", 1}, {"b", "abc", 1},
        {"ab", "ab", 0},   {"", "", 0},   {"a", "\xff", -1}, {"B", "a", -1},
    };
    for (auto const& c : cases) {
        String const a(c.a);
        String const b(c.b);
        EXPECT_EQ(a < b, c.order < 0) << c.a << " " << c.b;
        EXPECT_EQ(a > b, c.order > 0) << c.a << " " << c.b;
        EXPECT_EQ(a <= b, c.order <= 0) << c.a << " " << c.b;
        EXPECT_EQ(a >= b, c.order >= 0) << c.a << " " << c.b;
        EXPECT_EQ(stl::Less<String>()(a, b), c.order < 0) << c.a << " " << c.b;
    }
}

// An ordered map keyed by text tells addresses that share a prefix apart.
TEST(StringTest, MapKeysSharingPrefix)
{
    std::map<String, int, stl::Less<String>> m;
    m[String("10.0.0.12")] = 2;
    m[String("10.0.0.1")] = 1;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, "10.0.0.1");
    EXPECT_EQ(m[String("10.0.0.12")], 2);
    std::map<std::string, int, stl::Less<std::string>> std;
    std["b"] = 1;
    std["a"] = 2;
    EXPECT_EQ(std.begin()->first, "a");
}

// Search returns the first match at or after the position; nothing found is 4294967295.
TEST(StringTest, Find)
{
    EXPECT_EQ(String::npos, 4294967295u);
    EXPECT_EQ(String("abc").find("abc"), 0u);
    EXPECT_EQ(String("aab").find("ab"), 1u);
    EXPECT_EQ(String("abc").find(""), String::npos);
    EXPECT_EQ(String("").find("x"), String::npos);
    EXPECT_EQ(String("abc").find("c"), 2u);
    EXPECT_EQ(String("abc").find("abcd"), String::npos);
    EXPECT_EQ(String("abcabc").find("bc", 2), 4u);
    EXPECT_EQ(String("abcabc").find("bc", 4), 4u);
    EXPECT_EQ(String("abcabc").find("bc", 5), String::npos);
    EXPECT_EQ(String("abcabc").find("bcX", 0, 2), 1u);
    EXPECT_EQ(String("abcabc").find(String("ca")), 2u);
    EXPECT_EQ(String("abcabc").find(String("ab"), 1), 3u);
    EXPECT_EQ(String("a.b.c").find('.'), 1u);
    EXPECT_EQ(String("a.b.c").find('.', 2), 3u);
    EXPECT_EQ(String("a.b.c").find('.', 5), String::npos);
    EXPECT_EQ(String("abc").find('x'), String::npos);
    // searches run over the whole length, zero bytes included
    EXPECT_EQ(String("a\0b", 3).find('b'), 2u);
    EXPECT_EQ(String("a\0b", 3).find("b"), 2u);
}

// The count forms search for the needle's first count bytes; a count of 0 is never found.
TEST(StringTest, CsFind)
{
    EXPECT_EQ(String("hello").csFind("llo"), 2u);
    EXPECT_EQ(String("hello").csFind("LLO"), String::npos);
    EXPECT_EQ(String("hello").csFind("lxx", 1), 2u);
    EXPECT_EQ(String("hello").csFind("l", 0), String::npos);
    EXPECT_EQ(String("hello").csFind("lo", 3, 2), 3u);
    EXPECT_EQ(String("hello").csFind("he", 1, 2), String::npos);
}

// ciFind ignores ASCII case in both texts.
TEST(StringTest, CiFind)
{
    EXPECT_EQ(String("hello world").ciFind("WORLD"), 6u);
    EXPECT_EQ(String("HELLO").ciFind(String("llo")), 2u);
    EXPECT_EQ(String("HELLO").ciFind("lLx", 2), 2u);
    EXPECT_EQ(String("HELLO").ciFind(String("lox"), 2), 3u);
    EXPECT_EQ(String("abcABC").ciFind("abc", 1, 3), 3u);
    EXPECT_EQ(String("abc").ciFind(""), String::npos);
    EXPECT_EQ(String("abc").ciFind(String("")), String::npos);
    EXPECT_EQ(String("[x").ciFind("{X"), String::npos);
}

// A needle that does not fit between the position and the end is not found (not a fatal error).
TEST(StringTest, NeedleLongerThanRestIsNotFound)
{
    EXPECT_EQ(String("abc").find("bcd", 1), String::npos);
    EXPECT_EQ(String("abc").find("c", 3), String::npos);
    EXPECT_EQ(String("abc").csFind("abcd", 0, 4), String::npos);
    EXPECT_EQ(String("abc").ciFind("ABCD", 0, 4), String::npos);
}

// Writing to a standard stream writes the zero-terminated form.
TEST(StringTest, StdOstream)
{
    std::ostringstream os;
    os << String("ab") << '|' << String("c\0d", 3);
    EXPECT_EQ(os.str(), "ab|c");
}

// Equal texts hash alike, so texts key unordered containers.
TEST(StringTest, HashFollowsEquality)
{
    std::hash<String> h;
    EXPECT_EQ(h(String("key")), h(String("key")));
    EXPECT_EQ(h(String("a\0b", 3)), h(String("a")));
    EXPECT_NE(h(String("key1")), h(String("key2")));
}

// Violated preconditions end the process through the assertion of the text source.
TEST(StringTest, PreconditionsAssert)
{
    struct Case {
        char const* name;
        std::function<void()> op;
    };
    Case const cases[] = {
        {"null text", [] { String s(static_cast<char const*>(nullptr)); }},
        {"index at length", [] { String s("ab"); (void)s[2]; }},
        {"substr beyond", [] { String("abc").substr(2, 2); }},
        {"substr pos beyond", [] { String("abc").substr(4); }},
        {"remove beyond", [] { String s("abc"); s.remove(1, 3); }},
        {"insert pos beyond", [] { String s("abc"); s.insert(4, "x", 0, 1); }},
        {"insert String range beyond", [] { String s("abc"); s.insert(0, String("xy"), 1, 2); }},
        {"find pos beyond", [] { (void)String("abc").find('a', 4); }},
        {"compare pos beyond", [] { (void)String("abc").csCompare(4, "a"); }},
        {"assign null", [] { String s; s = static_cast<char const*>(nullptr); }},
    };
    for (auto const& c : cases) {
        auto const r = testsupport::runInChild(c.op);
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.out.rfind("[assert] string.cpp:", 0), 0u) << c.name << ": " << r.out;
    }
}

} // namespace
