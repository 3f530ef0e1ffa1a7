#include "stl/event/event_channel.h"
#include "stl/event/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace {

using stl::event::EventBase;

// Carries the emitter's number (as ID) and its running count, so order and loss are visible.
class SeqEvent : public EventBase {
public:
    SeqEvent(std::uint32_t id, std::uint32_t seq, std::uint32_t mode, std::uint32_t persistence)
        : EventBase(id, mode, persistence), m_seq(seq)
    {
    }
    stl::UniquePtr<EventBase> clone() const override { return stl::makeUnique<SeqEvent>(*this); }
    std::uint32_t seq() const { return m_seq; }

private:
    std::uint32_t m_seq;
};

constexpr std::uint32_t kEmitters = 4;
constexpr std::uint32_t kPerEmitter = 1500;
constexpr std::uint32_t kStatusId = 99; // persistent, coalesced

stl::UniquePtr<EventBase> seqEvent(std::uint32_t id, std::uint32_t seq)
{
    return stl::makeUnique<SeqEvent>(id, seq, stl::event::kCoalesceAppend, stl::event::kTransient);
}

stl::UniquePtr<EventBase> statusEvent(std::uint32_t seq)
{
    return stl::makeUnique<SeqEvent>(kStatusId, seq, stl::event::kCoalesceReplace, stl::event::kPersistent);
}

// Polls until every emitter's events arrived; each emitter's events must come complete and in order.
template <typename Receiver>
void consumeAll(Receiver& receiver, std::vector<std::uint32_t>& nextSeq, std::atomic<int>& faults)
{
    std::uint32_t received = 0;
    while (received < kEmitters * kPerEmitter) {
        auto event = receiver.receive();
        if (!event) {
            std::this_thread::yield();
            continue;
        }
        auto const& e = static_cast<SeqEvent const&>(**event);
        if (e.eventId() == kStatusId) {
            continue;
        }
        if (e.eventId() >= kEmitters || e.seq() != nextSeq[e.eventId()]) {
            ++faults;
        } else {
            ++nextSeq[e.eventId()];
        }
        ++received;
    }
}

void waitFor(std::atomic<bool> const& go)
{
    while (!go.load()) {
        std::this_thread::yield();
    }
}

class EventQueueConcurrencyTest : public ::testing::Test {
protected:
    // The logger exists before any thread starts; debug lines would only slow the run.
    void SetUp() override { logging::getLogger()->set_level(spdlog::level::err); }
};

} // namespace

// Queue variant: concurrent emitters reach every long-lived receiver completely and in each emitter's
// order, while other threads create and destroy receivers that always start with the kept status event.
TEST_F(EventQueueConcurrencyTest, QueueEmittersReceiversAndChurn)
{
    stl::event::EventSource source;
    ASSERT_TRUE(source.emit(statusEvent(0)));
    constexpr int kConsumers = 3;
    std::vector<stl::UniquePtr<stl::event::EventReceiver>> receivers;
    for (int i = 0; i < kConsumers; ++i) {
        receivers.push_back(source.createReceiver());
    }
    std::atomic<int> faults{0};
    std::atomic<bool> emittersDone{false};
    std::vector<std::vector<std::uint32_t>> nextSeq(kConsumers, std::vector<std::uint32_t>(kEmitters, 0));

    std::vector<std::thread> threads;
    for (std::uint32_t id = 0; id < kEmitters; ++id) {
        threads.emplace_back([&source, id] {
            for (std::uint32_t seq = 0; seq < kPerEmitter; ++seq) {
                source.emit(seqEvent(id, seq));
                if (seq % 100 == 0) {
                    source.emit(statusEvent(seq));
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] { consumeAll(*receivers[c], nextSeq[c], faults); });
    }
    std::atomic<int> churned{0};
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            while (!emittersDone.load() || churned.load() < 100) {
                auto receiver = t == 0 ? source.createReceiver()
                                       : source.createReceiver([](EventBase& e) { return e.eventId() % 2 == 1; });
                if (t == 0) {
                    // The replayed status was queued first and coalescing keeps its place.
                    auto first = receiver->receive();
                    if (!first || (*first)->eventId() != kStatusId) {
                        ++faults;
                    }
                }
                for (int i = 0; i < 5; ++i) {
                    auto event = receiver->receive();
                    if (event && t == 1 && (*event)->eventId() % 2 == 0) {
                        ++faults;
                    }
                }
                ++churned;
            }
        });
    }
    for (std::uint32_t i = 0; i < kEmitters; ++i) {
        threads[i].join();
    }
    emittersDone = true;
    for (std::size_t i = kEmitters; i < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(faults.load(), 0);
    for (int c = 0; c < kConsumers; ++c) {
        for (std::uint32_t id = 0; id < kEmitters; ++id) {
            EXPECT_EQ(nextSeq[c][id], kPerEmitter);
        }
    }
}

// Queue variant: a source and its receivers destroyed at the same moment on different threads.
TEST_F(EventQueueConcurrencyTest, QueueSourceAndReceiversDestroyedTogether)
{
    for (int round = 0; round < 200; ++round) {
        auto source = std::make_unique<stl::event::EventSource>();
        std::vector<stl::UniquePtr<stl::event::EventReceiver>> receivers;
        for (int i = 0; i < 4; ++i) {
            receivers.push_back(source->createReceiver());
        }
        source->emit(seqEvent(1, 0));
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            waitFor(go);
            source.reset();
        });
        for (auto& receiver : receivers) {
            threads.emplace_back([&go, &receiver] {
                waitFor(go);
                receiver.reset();
            });
        }
        go = true;
        for (auto& t : threads) {
            t.join();
        }
    }
    SUCCEED();
}

// Channel variant: emitters on three sources reach every receiver subscribed to all of them, while
// other threads subscribe, release and destroy receivers of their own.
TEST_F(EventQueueConcurrencyTest, ChannelEmittersReceiversAndChurn)
{
    std::vector<std::unique_ptr<stl::event::channel::EventSource>> sources;
    for (std::uint32_t i = 0; i < kEmitters; ++i) {
        sources.push_back(std::make_unique<stl::event::channel::EventSource>());
    }
    constexpr int kConsumers = 3;
    std::vector<std::unique_ptr<stl::event::channel::EventReceiver>> receivers;
    for (int c = 0; c < kConsumers; ++c) {
        receivers.push_back(std::make_unique<stl::event::channel::EventReceiver>());
        for (auto& source : sources) {
            ASSERT_TRUE(source->subscribe(*receivers.back()));
        }
    }
    std::atomic<int> faults{0};
    std::atomic<bool> emittersDone{false};
    std::vector<std::vector<std::uint32_t>> nextSeq(kConsumers, std::vector<std::uint32_t>(kEmitters, 0));

    std::vector<std::thread> threads;
    for (std::uint32_t id = 0; id < kEmitters; ++id) {
        threads.emplace_back([&sources, id] {
            for (std::uint32_t seq = 0; seq < kPerEmitter; ++seq) {
                sources[id]->emit(seqEvent(id, seq));
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] { consumeAll(*receivers[c], nextSeq[c], faults); });
    }
    std::atomic<int> churned{0};
    threads.emplace_back([&] {
        while (!emittersDone.load() || churned.load() < 100) {
            stl::event::channel::EventReceiver receiver;
            for (std::uint32_t id = 0; id < kEmitters; ++id) {
                if (!sources[id]->subscribe(receiver, [id](EventBase& e) { return e.eventId() == id; })) {
                    ++faults;
                }
            }
            for (int i = 0; i < 5; ++i) {
                receiver.receive();
            }
            sources[churned.load() % kEmitters]->releaseReceiver(&receiver);
            ++churned;
        }
    });
    threads.emplace_back([&] {
        stl::event::channel::EventReceiver receiver;
        while (!emittersDone.load()) {
            if (!sources[0]->subscribe(receiver)) {
                ++faults;
            }
            receiver.receive();
            sources[0]->releaseReceiver(&receiver);
        }
    });
    for (std::uint32_t i = 0; i < kEmitters; ++i) {
        threads[i].join();
    }
    emittersDone = true;
    for (std::size_t i = kEmitters; i < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(faults.load(), 0);
    for (int c = 0; c < kConsumers; ++c) {
        for (std::uint32_t id = 0; id < kEmitters; ++id) {
            EXPECT_EQ(nextSeq[c][id], kPerEmitter);
        }
    }
}

// Channel variant: cross-subscribed sources and receivers all destroyed at the same moment.
TEST_F(EventQueueConcurrencyTest, ChannelSourcesAndReceiversDestroyedTogether)
{
    for (int round = 0; round < 200; ++round) {
        std::vector<std::unique_ptr<stl::event::channel::EventSource>> sources;
        std::vector<std::unique_ptr<stl::event::channel::EventReceiver>> receivers;
        for (int i = 0; i < 3; ++i) {
            sources.push_back(std::make_unique<stl::event::channel::EventSource>());
            receivers.push_back(std::make_unique<stl::event::channel::EventReceiver>());
        }
        for (auto& source : sources) {
            for (auto& receiver : receivers) {
                source->subscribe(*receiver);
            }
            source->emit(seqEvent(1, 0));
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (auto& source : sources) {
            threads.emplace_back([&go, &source] {
                waitFor(go);
                source.reset();
            });
        }
        for (auto& receiver : receivers) {
            threads.emplace_back([&go, &receiver] {
                waitFor(go);
                receiver.reset();
            });
        }
        go = true;
        for (auto& t : threads) {
            t.join();
        }
    }
    SUCCEED();
}
