#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "capture.h"
#include "stl/color.h"
#include "stl/function.h"
#include "stl/math.h"
#include "stl/memory.h"
#include "stl/optional.h"
#include "stl/parameter.h"
#include "stl/random.h"
#include "stl/string.h"

namespace {

// Counts the lives of its instances, so a test can see each object end exactly once.
struct Probe {
    static int constructed;
    static int destroyed;
    static void zero() { constructed = destroyed = 0; }
    static int alive() { return constructed - destroyed; }

    int value = 0;
    explicit Probe(int v = 0) : value(v) { ++constructed; }
    Probe(Probe const& o) : value(o.value) { ++constructed; }
    Probe(Probe&& o) noexcept : value(o.value) { ++constructed; }
    Probe& operator=(Probe const&) = default;
    Probe& operator=(Probe&&) = default;
    ~Probe() { ++destroyed; }
    bool operator==(Probe const& o) const { return value == o.value; }
};
int Probe::constructed = 0;
int Probe::destroyed = 0;

// ---------------------------------------------------------------- Optional

// value() of an empty optional throws BadOptionalAccess; reset() of an empty one does nothing.
TEST(OptionalTest, EmptyValueThrows)
{
    stl::Optional<unsigned int> o;
    EXPECT_FALSE(o.hasValue());
    EXPECT_THROW(o.value(), stl::BadOptionalAccess);
    stl::Optional<unsigned int> const& c = o;
    EXPECT_THROW(c.value(), stl::BadOptionalAccess);
    o.reset();
    EXPECT_FALSE(o.hasValue());
    o = 7u;
    EXPECT_EQ(o.value(), 7u);
    o.value() = 8u;
    EXPECT_EQ(*o, 8u);
    o.reset();
    EXPECT_FALSE(static_cast<bool>(o));
    EXPECT_EQ(o.valueOr(3u), 3u);
}

// Equal when both are empty, or both full with equal values.
TEST(OptionalTest, Equality)
{
    stl::Optional<unsigned int> const empty1;
    stl::Optional<unsigned int> const empty2;
    stl::Optional<unsigned int> const five(5u);
    stl::Optional<unsigned int> const fiveAgain(5u);
    stl::Optional<unsigned int> const six(6u);
    EXPECT_TRUE(empty1 == empty2);
    EXPECT_FALSE(empty1 != empty2);
    EXPECT_TRUE(empty1 != five);
    EXPECT_TRUE(five != empty1);
    EXPECT_TRUE(five == fiveAgain);
    EXPECT_TRUE(five != six);
}

// Assignment between optionals follows the four presence combinations without leaking or double-ending a value.
TEST(OptionalTest, AssignmentCombinations)
{
    Probe::zero();
    {
        stl::Optional<Probe> full(Probe(1));
        stl::Optional<Probe> other(Probe(2));
        stl::Optional<Probe> empty;
        full = other; // both full: assigned
        EXPECT_EQ(full.value().value, 2);
        EXPECT_EQ(Probe::alive(), 2);
        full = empty; // this full, other empty: reset
        EXPECT_FALSE(full.hasValue());
        EXPECT_EQ(Probe::alive(), 1);
        empty = other; // this empty, other full: constructed
        EXPECT_TRUE(empty.hasValue());
        EXPECT_EQ(empty.value().value, 2);
        EXPECT_EQ(Probe::alive(), 2);
        stl::Optional<Probe> e1;
        stl::Optional<Probe> e2;
        e1 = e2; // both empty: nothing
        EXPECT_FALSE(e1.hasValue());
        e1 = std::move(other);
        EXPECT_TRUE(e1.hasValue());
        EXPECT_TRUE(other.hasValue()); // a move keeps the source's presence
        EXPECT_EQ(Probe::alive(), 3);
        auto& alias = full; // self-assignment on purpose
        full = alias;
        EXPECT_FALSE(full.hasValue());
    }
    EXPECT_EQ(Probe::alive(), 0);
}

// A moved-from text optional stays full, holding the empty text.
TEST(OptionalTest, MoveOfText)
{
    stl::Optional<stl::String> a(stl::String("id"));
    stl::Optional<stl::String> b(std::move(a));
    EXPECT_TRUE(a.hasValue());
    EXPECT_EQ(a.value(), "");
    EXPECT_EQ(b.value(), "id");
    stl::Optional<stl::String> c;
    c = std::move(b);
    EXPECT_EQ(c.value(), "id");
    EXPECT_TRUE(b.hasValue());
    EXPECT_TRUE(b.value().empty());
}

// An optional may hold a move-only owner.
TEST(OptionalTest, HoldsUniquePtr)
{
    stl::Optional<stl::UniquePtr<int>> o;
    o = stl::makeUnique<int>(4);
    EXPECT_EQ(*o.value(), 4);
    stl::Optional<stl::UniquePtr<int>> p(std::move(o));
    EXPECT_EQ(*p.value(), 4);
    EXPECT_TRUE(o.value().isNull());
    o.emplace(new int(9));
    EXPECT_EQ(*o.value(), 9);
}

// ---------------------------------------------------------------- UniquePtr

struct Watched {
    stl::UniquePtr<Watched>* holder = nullptr;
    Watched** seenDuringDelete = nullptr;
    ~Watched()
    {
        if (holder != nullptr && seenDuringDelete != nullptr) {
            *seenDuringDelete = holder->get();
        }
    }
};

// reset hands the held object to the deleter before it holds the new pointer.
TEST(UniquePtrTest, ResetDestroysOldFirst)
{
    stl::UniquePtr<Watched> p;
    Watched* seen = reinterpret_cast<Watched*>(1);
    auto* first = new Watched;
    first->holder = &p;
    first->seenDuringDelete = &seen;
    p.reset(first);
    auto* second = new Watched;
    p.reset(second);
    EXPECT_NE(seen, second);
    EXPECT_EQ(p.get(), second);
}

struct CountingDeleter {
    int* calls = nullptr;
    void operator()(int* p) const
    {
        ++*calls;
        delete p;
    }
};

// A reset to null on an empty pointer calls no deleter; a held object is deleted exactly once.
TEST(UniquePtrTest, DeleterCalls)
{
    int calls = 0;
    {
        stl::UniquePtr<int, CountingDeleter> p(nullptr, CountingDeleter{&calls});
        p.reset();
        p.reset(nullptr);
        EXPECT_EQ(calls, 0);
        p.reset(new int(1));
        EXPECT_EQ(calls, 0);
        p.reset(new int(2));
        EXPECT_EQ(calls, 1);
        stl::UniquePtr<int, CountingDeleter> q(std::move(p));
        EXPECT_TRUE(p.isNull());
        EXPECT_EQ(*q, 2);
        int* raw = q.release();
        EXPECT_TRUE(q.isNull());
        delete raw;
    }
    EXPECT_EQ(calls, 1);
}

struct Base {
    virtual ~Base() = default;
    virtual int kind() const { return 0; }
};
struct Derived : Base {
    explicit Derived(int k) : k(k) {}
    int kind() const override { return k; }
    int k;
};

// Ownership moves, including from a derived to a base owner; makeUnique forwards the arguments.
TEST(UniquePtrTest, MoveAndMakeUnique)
{
    stl::UniquePtr<Derived> d = stl::makeUnique<Derived>(7);
    stl::UniquePtr<Base> b(std::move(d));
    EXPECT_TRUE(d == nullptr);
    ASSERT_TRUE(b != nullptr);
    EXPECT_EQ(b->kind(), 7);
    stl::UniquePtr<Base> c;
    c = stl::makeUnique<Derived>(8);
    EXPECT_EQ((*c).kind(), 8);
    c = std::move(b);
    EXPECT_EQ(c->kind(), 7);
    EXPECT_FALSE(static_cast<bool>(b));
    c = nullptr;
    EXPECT_TRUE(c.isNull());

    Probe::zero();
    {
        auto p = stl::makeUnique<Probe>(3);
        EXPECT_EQ(p->value, 3);
        auto q = std::move(p);
        EXPECT_EQ(Probe::alive(), 1);
    }
    EXPECT_EQ(Probe::alive(), 0);
}

// The array form deletes with delete[] and makes value-initialised arrays.
TEST(UniquePtrTest, ArrayForm)
{
    Probe::zero();
    {
        stl::UniquePtr<Probe[]> a(new Probe[3]);
        EXPECT_EQ(Probe::alive(), 3);
        a[1].value = 5;
        EXPECT_EQ(a.get()[1].value, 5);
    }
    EXPECT_EQ(Probe::alive(), 0);
    auto ints = stl::makeUnique<int[]>(4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ints[i], 0);
    }
}

// ---------------------------------------------------------------- Function

// A callable of N bytes that reports where it is stored.
template <std::size_t N>
struct Sized {
    std::array<unsigned char, N> bytes{};
    int operator()(void const** where) const
    {
        *where = this;
        return static_cast<int>(N);
    }
};

bool storedInside(void const* callable, void const* function, std::size_t size)
{
    auto const* c = static_cast<unsigned char const*>(callable);
    auto const* f = static_cast<unsigned char const*>(function);
    return c >= f && c < f + size;
}

// A callable whose move may throw.
struct ThrowingMove {
    ThrowingMove() = default;
    ThrowingMove(ThrowingMove const&) = default;
    ThrowingMove(ThrowingMove&&) noexcept(false) {}
    int operator()(void const**) const { return 0; }
};

// A callable that needs more alignment than the storage gives.
struct alignas(2 * alignof(std::max_align_t)) OverAligned {
    int operator()(void const**) const { return 0; }
};

// A function never allocates: only a callable of up to 128 bytes, aligned no more than max_align_t
// and moving without throwing may be stored (anything else does not compile), and it lives inside
// the function object, also in copies and moves.
TEST(FunctionTest, StoresOnlyWhatFitsInline)
{
    using F = stl::Function<int(void const**)>;
    static_assert(sizeof(Sized<128>) == 128, "probe size");
    static_assert(F::fits<Sized<1>> && F::fits<Sized<128>>, "up to 128 bytes fit");
    static_assert(!F::fits<Sized<129>>, "129 bytes do not fit");
    static_assert(!F::fits<ThrowingMove>, "a throwing move does not fit");
    static_assert(!F::fits<OverAligned>, "an over-aligned callable does not fit");

    void const* where = nullptr;
    F inlineFn = Sized<128>();
    EXPECT_EQ(inlineFn(&where), 128);
    EXPECT_TRUE(storedInside(where, &inlineFn, sizeof(inlineFn)));

    F copy(inlineFn);
    copy(&where);
    EXPECT_TRUE(storedInside(where, &copy, sizeof(copy)));
    F moved(std::move(inlineFn));
    moved(&where);
    EXPECT_TRUE(storedInside(where, &moved, sizeof(moved)));
    F assigned;
    assigned = moved;
    assigned(&where);
    EXPECT_TRUE(storedInside(where, &assigned, sizeof(assigned)));
}

// Arguments are forwarded (references stay references) and the result returned.
TEST(FunctionTest, ForwardsArgumentsAndResult)
{
    stl::Function<void(int&, stl::String const&)> appendLength = [](int& total, stl::String const& s) {
        total += static_cast<int>(s.length());
    };
    int total = 1;
    appendLength(total, stl::String("abcd"));
    EXPECT_EQ(total, 5);

    stl::Function<stl::UniquePtr<int>(stl::UniquePtr<int>)> pass = [](stl::UniquePtr<int> p) {
        *p += 1;
        return p;
    };
    auto out = pass(stl::makeUnique<int>(41));
    EXPECT_EQ(*out, 42);

    int (*plain)(int) = [](int x) { return x * 2; };
    stl::Function<int(int)> fromPointer(plain);
    EXPECT_EQ(fromPointer(21), 42);
    int (*none)(int) = nullptr;
    stl::Function<int(int)> fromNull(none);
    EXPECT_TRUE(fromNull.isEmpty());
}

// A copy owns its own callable state; a mutable callable keeps its state between calls.
TEST(FunctionTest, CopyHasOwnState)
{
    int calls = 0;
    stl::Function<int()> counter = [n = 0, &calls]() mutable {
        ++calls;
        return ++n;
    };
    EXPECT_EQ(counter(), 1);
    EXPECT_EQ(counter(), 2);
    stl::Function<int()> copy(counter);
    EXPECT_EQ(copy(), 3);
    EXPECT_EQ(counter(), 3);
    stl::Function<int()> assigned;
    assigned = counter;
    EXPECT_EQ(assigned(), 4);
    EXPECT_EQ(calls, 5);
}

// Captured state ends exactly once, for callables of two types, across copies, moves, resets and assignment.
TEST(FunctionTest, CapturedStateEndsExactlyOnce)
{
    Probe::zero();
    {
        Probe small(1);
        stl::Function<int()> inlineFn = [small]() { return small.value; };
        stl::Function<int()> otherFn = [small, extra = 0]() { return small.value + extra; };
        EXPECT_EQ(Probe::alive(), 3);

        stl::Function<int()> inlineCopy(inlineFn);
        stl::Function<int()> otherCopy(otherFn);
        EXPECT_EQ(Probe::alive(), 5);

        stl::Function<int()> inlineMoved(std::move(inlineFn));
        stl::Function<int()> otherMoved(std::move(otherFn));
        EXPECT_EQ(Probe::alive(), 5);
        EXPECT_TRUE(inlineFn.isEmpty());
        EXPECT_TRUE(otherFn.isEmpty());

        // assignment first ends the callable this function held
        inlineCopy = otherCopy;
        EXPECT_EQ(Probe::alive(), 5);
        otherCopy = std::move(inlineMoved);
        EXPECT_EQ(Probe::alive(), 4);
        auto& alias = otherCopy; // self-assignment on purpose
        otherCopy = alias;
        EXPECT_EQ(Probe::alive(), 4);
        EXPECT_EQ(otherCopy(), 1);

        otherMoved.reset();
        EXPECT_TRUE(otherMoved.isEmpty());
        EXPECT_EQ(Probe::alive(), 3);
        otherMoved.reset();
        EXPECT_EQ(Probe::alive(), 3);
        inlineCopy = nullptr;
        EXPECT_EQ(Probe::alive(), 2);
    }
    EXPECT_EQ(Probe::alive(), 0);
    EXPECT_GT(Probe::destroyed, 0);
}

// Calling an empty function (here a moved-from one) ends the process with "Function is not initialized".
TEST(FunctionTest, CallingEmptyAsserts)
{
    auto const moved = testsupport::runInChild([] {
        stl::Function<void()> f = [] {};
        stl::Function<void()> g(std::move(f));
        g();
        f();
    });
    EXPECT_TRUE(moved.exited);
    EXPECT_EQ(moved.status, 255);
    EXPECT_EQ(moved.out, "[assert] function.h:77 - Function is not initialized\n");

    auto const defaulted = testsupport::runInChild([] {
        stl::Function<int(int)> f;
        (void)f(1);
    });
    EXPECT_EQ(defaulted.status, 255);
    EXPECT_EQ(defaulted.out, "[assert] function.h:77 - Function is not initialized\n");
}

// ---------------------------------------------------------------- Parameter

// Constructing from the zero value leaves the flag down; any other value raises it.
TEST(ParameterTest, ConstructionFlag)
{
    EXPECT_FALSE(stl::Parameter<bool>(false).isChanged());
    EXPECT_TRUE(stl::Parameter<bool>(true).isChanged());
    EXPECT_FALSE(stl::Parameter<unsigned int>(0u).isChanged());
    EXPECT_TRUE(stl::Parameter<unsigned int>(3u).isChanged());
    EXPECT_FALSE(stl::Parameter<stl::String>(stl::String("")).isChanged());
    EXPECT_TRUE(stl::Parameter<stl::String>(stl::String("x")).isChanged());
    EXPECT_FALSE(stl::Parameter<stl::Optional<unsigned int>>(stl::Optional<unsigned int>()).isChanged());
    EXPECT_TRUE(stl::Parameter<stl::Optional<unsigned int>>(stl::Optional<unsigned int>(0u)).isChanged());
    EXPECT_FALSE(stl::Parameter<stl::color::RGB>(stl::color::RGB(0, 0, 0)).isChanged());
    EXPECT_TRUE(stl::Parameter<stl::color::RGB>(stl::color::RGB(0, 0, 1)).isChanged());
    EXPECT_FALSE(stl::Parameter<float>().isChanged());
}

// set raises the flag only on a different value and never lowers it.
TEST(ParameterTest, SetRule)
{
    stl::Parameter<unsigned int> p(0u);
    p.set(0u);
    EXPECT_FALSE(p.isChanged());
    p.set(5u);
    EXPECT_TRUE(p.isChanged());
    EXPECT_EQ(p.get(), 5u);
    p.set(5u);
    EXPECT_TRUE(p.isChanged());
    p.clearChanged();
    p.set(5u);
    EXPECT_FALSE(p.isChanged());
    p.set(6u);
    EXPECT_TRUE(p.isChanged());
}

// Floats compare exactly: -0.0 equals 0.0, NaN never equals NaN.
TEST(ParameterTest, FloatEquality)
{
    stl::Parameter<float> p(0.0f);
    p.set(-0.0f);
    EXPECT_FALSE(p.isChanged());
    float const nan = std::numeric_limits<float>::quiet_NaN();
    p.set(nan);
    EXPECT_TRUE(p.isChanged());
    p.clearChanged();
    p.set(nan);
    EXPECT_TRUE(p.isChanged());
    p.clearChanged();
    p.set(1.0f);
    p.clearChanged();
    p.set(std::nextafter(1.0f, 2.0f));
    EXPECT_TRUE(p.isChanged());
}

// Texts compare case-sensitively, also when given as a C text.
TEST(ParameterTest, TextEquality)
{
    stl::Parameter<stl::String> p(stl::String("abc"));
    p.clearChanged();
    p.set("abc");
    EXPECT_FALSE(p.isChanged());
    p.set(stl::String("abc"));
    EXPECT_FALSE(p.isChanged());
    p.set("ABC");
    EXPECT_TRUE(p.isChanged());
    EXPECT_EQ(p.get(), "ABC");

    stl::Parameter<std::string> s(std::string("a"));
    s.clearChanged();
    s.set(std::string("a"));
    EXPECT_FALSE(s.isChanged());
}

// Optionals differ by presence or value; colours by any of their bytes.
TEST(ParameterTest, OptionalAndColour)
{
    stl::Parameter<stl::Optional<unsigned int>> o;
    o.set(stl::Optional<unsigned int>());
    EXPECT_FALSE(o.isChanged());
    o.set(stl::Optional<unsigned int>(0u));
    EXPECT_TRUE(o.isChanged());
    o.clearChanged();
    o.set(stl::Optional<unsigned int>(0u));
    EXPECT_FALSE(o.isChanged());
    o.set(stl::Optional<unsigned int>());
    EXPECT_TRUE(o.isChanged());

    stl::Parameter<stl::color::RGB> c(stl::color::RGB(1, 2, 3));
    c.clearChanged();
    c.set(stl::color::RGB(1, 2, 3));
    EXPECT_FALSE(c.isChanged());
    c.set(stl::color::RGB(1, 2, 4));
    EXPECT_TRUE(c.isChanged());
}

// Copies take value and flag; set from another parameter takes only its value, by the set rule.
TEST(ParameterTest, CopyAndSetFromParameter)
{
    stl::Parameter<stl::color::RGB> raised(stl::color::RGB(9, 9, 9));
    stl::Parameter<stl::color::RGB> copy(raised);
    EXPECT_TRUE(copy.isChanged());
    EXPECT_EQ(copy.get(), stl::color::RGB(9, 9, 9));
    stl::Parameter<stl::color::RGB> assigned;
    assigned = raised;
    EXPECT_TRUE(assigned.isChanged());

    stl::Parameter<stl::color::RGB> target(stl::color::RGB(9, 9, 9));
    target.clearChanged();
    target.set(raised);
    EXPECT_FALSE(target.isChanged());
    stl::Parameter<stl::color::RGB> other(stl::color::RGB(1, 1, 1));
    other.clearChanged();
    target.set(other);
    EXPECT_TRUE(target.isChanged());
    EXPECT_EQ(target.get(), stl::color::RGB(1, 1, 1));
}

// ---------------------------------------------------------------- math, random, memory, colour

// equal<float> holds exactly when the difference is zero.
TEST(MathTest, EqualAndSign)
{
    EXPECT_TRUE(stl::math::equal<float>(0.1f, 0.1f));
    EXPECT_FALSE(stl::math::equal<float>(1.0f, std::nextafter(1.0f, 2.0f)));
    EXPECT_TRUE(stl::math::equal<float>(0.0f, -0.0f));
    float const nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(stl::math::equal<float>(nan, nan));
    float const tiny = std::numeric_limits<float>::denorm_min();
    EXPECT_FALSE(stl::math::equal<float>(tiny, 0.0f));

    EXPECT_EQ(stl::math::sign<float>(3.0f), 1.0f);
    EXPECT_EQ(stl::math::sign<float>(0.0f), 0.0f);
    EXPECT_EQ(stl::math::sign<float>(-0.0f), 0.0f);
    EXPECT_EQ(stl::math::sign<float>(-2.0f), -1.0f);
    EXPECT_EQ(stl::math::sign<float>(nan), -1.0f);
}

// random<int> stays within its inclusive bounds and reaches both of them.
TEST(RandomTest, InclusiveBounds)
{
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(stl::random::random<int>(5, 5), 5);
    }
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int const v = stl::random::random<int>(0, 9);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 9);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 10u);
    stl::random::seed(1);
}

// copy, fill and compare work element-wise; a null pointer is fatal.
TEST(MemoryTest, ElementWise)
{
    float const src[3] = {1.0f, 2.0f, 3.0f};
    float dst[3] = {};
    stl::memory::copy(src, src + 3, dst);
    EXPECT_TRUE(stl::memory::compare(src, dst, 3));
    dst[2] = 4.0f;
    EXPECT_FALSE(stl::memory::compare(src, dst, 3));
    EXPECT_TRUE(stl::memory::compare(src, dst, 2));
    stl::memory::fill(7.5f, 2, dst);
    EXPECT_EQ(dst[0], 7.5f);
    EXPECT_EQ(dst[1], 7.5f);
    EXPECT_EQ(dst[2], 4.0f);
    unsigned char bytes[2] = {1, 2};
    unsigned char out[2] = {};
    stl::memory::copy(bytes, bytes + 2, out);
    EXPECT_EQ(out[1], 2);

    auto const r = testsupport::runInChild([] {
        float* none = nullptr;
        stl::memory::fill(1.0f, 1, none);
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("[assert] memory.h:", 0), 0u) << r.out;
}

// RGB holds red, green, blue in order; a default RGBA is all zero.
TEST(ColorTest, Layout)
{
    static_assert(sizeof(stl::color::RGB) == 3, "three bytes");
    static_assert(sizeof(stl::color::RGBA) == 4, "four bytes");
    stl::color::RGB const c(10, 20, 30);
    auto const* raw = reinterpret_cast<std::uint8_t const*>(&c);
    EXPECT_EQ(raw[0], 10);
    EXPECT_EQ(raw[1], 20);
    EXPECT_EQ(raw[2], 30);
    stl::color::RGB copy;
    copy = c;
    EXPECT_EQ(copy, c);
    stl::color::RGBA const a;
    EXPECT_EQ(a, stl::color::RGBA(0, 0, 0, 0));
    EXPECT_NE(a, stl::color::RGBA(0, 0, 0, 1));
}

} // namespace
