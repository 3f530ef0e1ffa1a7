#include "stl/event/event_channel.h"
#include "stl/event/event_queue.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"

namespace {

using stl::event::EventBase;
using stl::event::kCoalesceAppend;
using stl::event::kCoalesceReplace;
using stl::event::kPersistent;
using stl::event::kTransient;

// An event with a tag so a test can tell copies of different emissions apart.
class TagEvent : public EventBase {
public:
    TagEvent(std::uint32_t id, std::string tag, std::uint32_t mode = kCoalesceReplace,
             std::uint32_t persistence = kTransient)
        : EventBase(id, mode, persistence), m_tag(std::move(tag))
    {
    }
    stl::UniquePtr<EventBase> clone() const override
    {
        ++s_clones;
        return stl::makeUnique<TagEvent>(*this);
    }
    std::string const& tag() const { return m_tag; }

    static int s_clones;

private:
    std::string m_tag;
};
int TagEvent::s_clones = 0;

class JsonEvent : public stl::event::SerializableEventBase {
public:
    explicit JsonEvent(int value) : SerializableEventBase(40, kCoalesceReplace, kPersistent), m_value(value) {}
    stl::UniquePtr<EventBase> clone() const override { return stl::makeUnique<JsonEvent>(*this); }
    std::string serialize() const override { return "{\"value\":" + std::to_string(m_value) + "}"; }

private:
    int m_value;
};

stl::UniquePtr<EventBase> ev(std::uint32_t id, std::string tag, std::uint32_t mode = kCoalesceReplace,
                             std::uint32_t persistence = kTransient)
{
    return stl::makeUnique<TagEvent>(id, std::move(tag), mode, persistence);
}

std::string tagOf(EventBase const& event)
{
    return static_cast<TagEvent const&>(event).tag();
}

// Drains a receiver of either variant into "id:tag" entries, oldest first.
template <typename Receiver>
std::vector<std::string> drain(Receiver& receiver)
{
    std::vector<std::string> out;
    while (true) {
        auto event = receiver.receive();
        if (!event) {
            break;
        }
        out.push_back(std::to_string((*event)->eventId()) + ":" + tagOf(**event));
    }
    return out;
}

using Tags = std::vector<std::string>;

// Adds a sink that records "level|message" for every line the process logger writes.
class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logging::getLogger()->set_level(spdlog::level::debug);
        m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
        m_sink->set_pattern("%l|%v");
        logging::getLogger()->sinks().push_back(m_sink);
        TagEvent::s_clones = 0;
    }
    void TearDown() override
    {
        auto& sinks = logging::getLogger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    // Log lines written since the last call.
    std::vector<std::string> takeLog()
    {
        std::vector<std::string> lines;
        std::istringstream in(m_log.str());
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        m_log.str("");
        return lines;
    }
    static bool contains(std::vector<std::string> const& lines, std::string const& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::ostringstream m_log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

} // namespace

// Defaults: coalesce mode 0, transient, not serializable; serializable events say so and serialize.
TEST(EventBaseTest, FlagsAndSerialize)
{
    TagEvent plain(7, "x");
    EXPECT_EQ(plain.eventId(), 7u);
    EXPECT_EQ(plain.coalesceMode(), kCoalesceReplace);
    EXPECT_EQ(plain.persistence(), kTransient);
    EXPECT_FALSE(plain.isPersistent());
    EXPECT_FALSE(plain.isSerializable());

    // Only persistence 1 is persistent.
    EXPECT_TRUE(TagEvent(1, "p", kCoalesceAppend, 1).isPersistent());
    EXPECT_FALSE(TagEvent(1, "p", kCoalesceAppend, 2).isPersistent());

    JsonEvent json(5);
    EventBase const& base = json;
    EXPECT_TRUE(base.isSerializable());
    EXPECT_TRUE(base.isPersistent());
    auto copy = base.clone();
    ASSERT_TRUE(copy->isSerializable());
    EXPECT_EQ(static_cast<stl::event::SerializableEventBase const&>(*copy).serialize(), "{\"value\":5}");
}

// Emitting without receivers succeeds and warns twice; a null event is refused with a warning.
TEST_F(EventQueueTest, EmitWithoutReceivers)
{
    stl::event::EventSource source;
    EXPECT_TRUE(source.emit(ev(1, "a")));
    auto const lines = takeLog();
    EXPECT_TRUE(contains(lines, "debug|Emitting event: 1"));
    EXPECT_TRUE(contains(lines, "warning|No receivers registered, event will not be processed"));
    EXPECT_TRUE(contains(lines, "warning|No in-memory receiver accepted the event"));

    EXPECT_FALSE(source.emit(stl::UniquePtr<EventBase>()));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"warning|Cannot emit null event"}));
}

// Every receiver gets its own clone, in registration order of the receivers; the emitted object is not queued.
TEST_F(EventQueueTest, EmitClonesIntoEveryReceiver)
{
    stl::event::EventSource source;
    auto r1 = source.createReceiver();
    auto r2 = source.createReceiver();
    auto r3 = source.createReceiver();
    auto original = ev(9, "x", kCoalesceAppend);
    EventBase const* const originalAddress = original.get();
    EXPECT_TRUE(source.emit(std::move(original)));
    EXPECT_EQ(TagEvent::s_clones, 3);

    std::vector<EventBase const*> seen;
    for (auto* r : {r1.get(), r2.get(), r3.get()}) {
        auto event = r->receive();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)->eventId(), 9u);
        EXPECT_EQ(tagOf(**event), "x");
        seen.push_back(event->get());
        EXPECT_FALSE(r->receive());
    }
    EXPECT_NE(seen[0], originalAddress);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_FALSE(contains(takeLog(), "warning|No in-memory receiver accepted the event"));
}

// Coalescing: mode 0 replaces the oldest queued event of its ID in place and drops later ones; mode 1 appends.
TEST_F(EventQueueTest, CoalescingRules)
{
    struct Step {
        std::uint32_t id;
        char const* tag;
        std::uint32_t mode;
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
        Tags expected;
    };
    std::vector<Case> const cases = {
        {"two mode-0 events of one ID leave the second", {{40, "first", 0}, {40, "second", 0}}, {"40:second"}},
        {"mode-1 events of one ID all stay, in order", {{30, "a", 1}, {30, "b", 1}, {30, "c", 1}},
         {"30:a", "30:b", "30:c"}},
        {"A(1) B(2) C(1) then D(1, mode 0) gives D B",
         {{1, "A", 1}, {2, "B", 1}, {1, "C", 1}, {1, "D", 0}}, {"1:D", "2:B"}},
        {"mode 0 takes the first one's place", {{2, "B", 0}, {1, "A", 0}, {3, "C", 0}, {2, "B2", 0}},
         {"2:B2", "1:A", "3:C"}},
        {"mode 1 appends next to a queued event of its ID", {{5, "x", 0}, {5, "y", 1}}, {"5:x", "5:y"}},
        {"different IDs in mode 0 all stay", {{1, "a", 0}, {2, "b", 0}}, {"1:a", "2:b"}},
        {"any mode other than 0 appends", {{6, "a", 7}, {6, "b", 7}}, {"6:a", "6:b"}},
    };
    for (Case const& c : cases) {
        stl::event::EventSource source;
        auto receiver = source.createReceiver();
        for (Step const& s : c.steps) {
            EXPECT_TRUE(source.emit(ev(s.id, s.tag, s.mode)));
        }
        EXPECT_EQ(drain(*receiver), c.expected) << c.name;
    }
}

// Coalescing logs what it did: override, removal of a later duplicate, no append.
TEST_F(EventQueueTest, CoalescingLogLines)
{
    stl::event::EventSource source;
    auto receiver = source.createReceiver();
    source.emit(ev(1, "A", kCoalesceAppend));
    source.emit(ev(1, "C", kCoalesceAppend));
    takeLog();
    source.emit(ev(1, "D", kCoalesceReplace));
    auto const lines = takeLog();
    EXPECT_TRUE(contains(lines, "debug|Pushing event with ID: 1"));
    EXPECT_TRUE(contains(lines, "debug|Overriding existing event with ID: 1"));
    EXPECT_TRUE(contains(lines, "debug|Removing existing event with ID: 1"));
    EXPECT_TRUE(contains(lines, "debug|Event with ID: 1 was overridden, not adding to queue"));
    EXPECT_FALSE(contains(lines, "debug|Adding new event with ID: 1"));
    EXPECT_EQ(drain(*receiver), (Tags{"1:D"}));
    EXPECT_TRUE(contains(takeLog(), "debug|Received event with ID: 1"));
}

// receive hands over the oldest event and never blocks on an empty queue.
TEST_F(EventQueueTest, ReceiveOldestThenEmpty)
{
    stl::event::EventSource source;
    auto receiver = source.createReceiver();
    EXPECT_FALSE(receiver->receive());
    source.emit(ev(40, "one"));
    source.emit(ev(40, "two"));
    auto event = receiver->receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(tagOf(**event), "two");
    EXPECT_FALSE(receiver->receive());
}

// push refuses a null event and one the receiver's filter refuses; it accepts the rest.
TEST_F(EventQueueTest, PushResults)
{
    stl::event::EventSource source;
    auto receiver = source.createReceiver([](EventBase& e) { return e.eventId() != 2; });
    EXPECT_FALSE(receiver->push(stl::UniquePtr<EventBase>()));
    EXPECT_TRUE(contains(takeLog(), "warning|Cannot push null event"));
    EXPECT_FALSE(receiver->push(ev(2, "refused")));
    EXPECT_TRUE(contains(takeLog(), "debug|Event filtered out by receiver filter"));
    EXPECT_TRUE(receiver->push(ev(1, "taken")));
    EXPECT_TRUE(receiver->push(ev(1, "replaces")));
    EXPECT_EQ(drain(*receiver), (Tags{"1:replaces"}));
}

// A filter that refuses leaves its receiver empty; the emit warns only when no receiver took the event.
TEST_F(EventQueueTest, FiltersPerReceiver)
{
    stl::event::EventSource source;
    auto onlyOdd = source.createReceiver([](EventBase& e) { return e.eventId() % 2 == 1; });
    EXPECT_TRUE(source.emit(ev(2, "even")));
    EXPECT_TRUE(contains(takeLog(), "warning|No in-memory receiver accepted the event"));
    EXPECT_FALSE(onlyOdd->receive());

    auto all = source.createReceiver();
    EXPECT_TRUE(source.emit(ev(4, "even")));
    EXPECT_TRUE(source.emit(ev(3, "odd")));
    EXPECT_FALSE(contains(takeLog(), "warning|No in-memory receiver accepted the event"));
    EXPECT_EQ(drain(*onlyOdd), (Tags{"3:odd"}));
    EXPECT_EQ(drain(*all), (Tags{"4:even", "3:odd"}));
}

// A persistent event is kept per ID (newest wins) and replayed to receivers created later, through their filter.
TEST_F(EventQueueTest, PersistentReplay)
{
    stl::event::EventSource source;
    EXPECT_TRUE(source.emit(ev(40, "old", kCoalesceReplace, kPersistent)));
    auto early = source.createReceiver();
    EXPECT_EQ(drain(*early), (Tags{"40:old"}));

    EXPECT_TRUE(source.emit(ev(50, "meter", kCoalesceReplace, kPersistent)));
    EXPECT_TRUE(source.emit(ev(40, "new", kCoalesceReplace, kPersistent)));
    EXPECT_TRUE(source.emit(ev(1, "transient")));
    // The early receiver got each live emission once, not again from the kept copies.
    EXPECT_EQ(drain(*early), (Tags{"50:meter", "40:new", "1:transient"}));

    // Kept in the order their IDs were first kept; the replaced one keeps its place.
    auto late = source.createReceiver();
    EXPECT_EQ(drain(*late), (Tags{"40:new", "50:meter"}));

    auto filtered = source.createReceiver([](EventBase& e) { return e.eventId() == 50; });
    EXPECT_EQ(drain(*filtered), (Tags{"50:meter"}));
}

// A persistent event that no receiver took is still kept for later receivers.
TEST_F(EventQueueTest, PersistentKeptWhenNobodyTookIt)
{
    stl::event::EventSource source;
    auto refusing = source.createReceiver([](EventBase&) { return false; });
    EXPECT_TRUE(source.emit(ev(40, "status", kCoalesceReplace, kPersistent)));
    EXPECT_TRUE(contains(takeLog(), "warning|No in-memory receiver accepted the event"));
    EXPECT_FALSE(refusing->receive());
    auto later = source.createReceiver();
    EXPECT_EQ(drain(*later), (Tags{"40:status"}));
}

// After the source is gone its receivers still hand out what they queued, and can be destroyed safely.
TEST_F(EventQueueTest, ReceiverOutlivesSource)
{
    auto source = std::make_unique<stl::event::EventSource>();
    auto r1 = source->createReceiver();
    auto r2 = source->createReceiver();
    source->emit(ev(1, "a", kCoalesceAppend));
    source->emit(ev(2, "b", kCoalesceAppend, kPersistent));
    source.reset();
    EXPECT_EQ(drain(*r1), (Tags{"1:a", "2:b"}));
    r1.reset();
    EXPECT_EQ(drain(*r2), (Tags{"1:a", "2:b"}));
    EXPECT_FALSE(r2->receive());
}

// A destroyed or released receiver is no longer reached by emits; the others still are.
TEST_F(EventQueueTest, DestroyedReceiverNotReached)
{
    stl::event::EventSource source;
    auto keep = source.createReceiver();
    {
        auto gone = source.createReceiver();
        source.emit(ev(1, "before", kCoalesceAppend));
    }
    EXPECT_EQ(TagEvent::s_clones, 2);
    source.emit(ev(1, "after", kCoalesceAppend));
    EXPECT_EQ(TagEvent::s_clones, 3);
    EXPECT_EQ(drain(*keep), (Tags{"1:before", "1:after"}));

    auto released = source.createReceiver();
    source.releaseReceiver(released.get());
    keep.reset();
    takeLog();
    source.emit(ev(1, "nobody", kCoalesceAppend));
    EXPECT_TRUE(contains(takeLog(), "warning|No receivers registered, event will not be processed"));
    EXPECT_FALSE(released->receive());

    source.releaseReceiver(nullptr);
    EXPECT_TRUE(contains(takeLog(), "warning|Cannot destroy null receiver"));
}

// Channel: one receiver subscribes once per source; a second subscription is refused with a warning.
TEST_F(EventQueueTest, ChannelSubscribeOnce)
{
    stl::event::channel::EventSource source;
    stl::event::channel::EventReceiver receiver;
    EXPECT_TRUE(source.subscribe(receiver));
    EXPECT_FALSE(source.subscribe(receiver));
    EXPECT_TRUE(contains(takeLog(), "warning|Receiver already subscribed to this source"));
    source.emit(ev(1, "once", kCoalesceAppend));
    EXPECT_EQ(drain(receiver), (Tags{"1:once"}));
}

// Channel: each subscription has its own filter, applied by the source before it clones.
TEST_F(EventQueueTest, ChannelFilterPerSubscription)
{
    stl::event::channel::EventSource buttons;
    stl::event::channel::EventSource rfid;
    stl::event::channel::EventReceiver receiver;
    stl::event::channel::EventReceiver other;
    EXPECT_TRUE(buttons.subscribe(receiver, [](EventBase& e) { return e.eventId() == 1; }));
    EXPECT_TRUE(rfid.subscribe(receiver));
    EXPECT_TRUE(buttons.subscribe(other));

    buttons.emit(ev(2, "refused", kCoalesceAppend));
    EXPECT_EQ(TagEvent::s_clones, 1);
    EXPECT_TRUE(contains(takeLog(), "debug|Event filtered out by receiver filter, not pushing"));
    buttons.emit(ev(1, "button", kCoalesceAppend));
    rfid.emit(ev(2, "card", kCoalesceAppend));
    EXPECT_EQ(drain(receiver), (Tags{"1:button", "2:card"}));
    EXPECT_EQ(drain(other), (Tags{"2:refused", "1:button"}));

    // The only subscriber refuses: nobody took it.
    stl::event::channel::EventSource lonely;
    stl::event::channel::EventReceiver picky;
    lonely.subscribe(picky, [](EventBase&) { return false; });
    takeLog();
    EXPECT_TRUE(lonely.emit(ev(3, "x")));
    EXPECT_TRUE(contains(takeLog(), "warning|No in-memory receiver accepted the event"));
}

// Channel: events of all sources meet in one queue, where coalescing by ID applies across sources.
TEST_F(EventQueueTest, ChannelQueueAcrossSources)
{
    stl::event::channel::EventSource a;
    stl::event::channel::EventSource b;
    stl::event::channel::EventReceiver receiver;
    a.subscribe(receiver);
    b.subscribe(receiver);
    a.emit(ev(100, "from-a"));
    b.emit(ev(1, "button", kCoalesceAppend));
    b.emit(ev(100, "from-b"));
    EXPECT_EQ(drain(receiver), (Tags{"100:from-b", "1:button"}));
    EXPECT_FALSE(receiver.receive());
    EXPECT_FALSE(receiver.push(stl::UniquePtr<EventBase>()));
    EXPECT_TRUE(contains(takeLog(), "warning|Cannot push null event"));
}

// Channel: subscribing replays nothing, even persistent events.
TEST_F(EventQueueTest, ChannelSubscribeReplaysNothing)
{
    stl::event::channel::EventSource source;
    EXPECT_TRUE(source.emit(ev(40, "status", kCoalesceReplace, kPersistent)));
    EXPECT_TRUE(contains(takeLog(), "warning|No receivers registered, event will not be processed"));
    stl::event::channel::EventReceiver receiver;
    source.subscribe(receiver);
    EXPECT_FALSE(receiver.receive());
    EXPECT_FALSE(source.emit(stl::UniquePtr<EventBase>()));
}

// Channel: either side may go first; a gone receiver is not reached, a gone source leaves the queue intact.
TEST_F(EventQueueTest, ChannelDestructionEitherOrder)
{
    stl::event::channel::EventReceiver survivor;
    {
        stl::event::channel::EventSource source;
        source.subscribe(survivor);
        {
            stl::event::channel::EventReceiver gone;
            source.subscribe(gone);
            source.emit(ev(1, "both", kCoalesceAppend));
        }
        EXPECT_EQ(TagEvent::s_clones, 2);
        source.emit(ev(1, "one", kCoalesceAppend));
        EXPECT_EQ(TagEvent::s_clones, 3);
    }
    EXPECT_EQ(drain(survivor), (Tags{"1:both", "1:one"}));

    // The receiver forgot the destroyed source and subscribes to a new one.
    stl::event::channel::EventSource next;
    EXPECT_TRUE(next.subscribe(survivor));
    next.emit(ev(2, "next"));
    EXPECT_EQ(drain(survivor), (Tags{"2:next"}));

    {
        stl::event::channel::EventReceiver gone;
        next.subscribe(gone);
    }
    next.releaseReceiver(&survivor);
    takeLog();
    next.emit(ev(3, "nobody"));
    EXPECT_TRUE(contains(takeLog(), "warning|No receivers registered, event will not be processed"));
}

// Channel: a released subscription can be made again.
TEST_F(EventQueueTest, ChannelResubscribeAfterRelease)
{
    stl::event::channel::EventSource source;
    stl::event::channel::EventReceiver receiver;
    ASSERT_TRUE(source.subscribe(receiver));
    source.releaseReceiver(&receiver);
    source.emit(ev(1, "missed"));
    EXPECT_FALSE(receiver.receive());
    EXPECT_TRUE(source.subscribe(receiver));
    source.emit(ev(1, "seen"));
    EXPECT_EQ(drain(receiver), (Tags{"1:seen"}));
    source.releaseReceiver(nullptr);
    EXPECT_TRUE(contains(takeLog(), "warning|Cannot destroy null receiver"));
}
