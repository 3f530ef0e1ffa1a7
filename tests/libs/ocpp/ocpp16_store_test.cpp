// The stack's persistent transaction queue on a real SQLite file.

#include <fstream>

#include <gtest/gtest.h>

#include "ocpp/chargepoint/transaction_store.h"
#include "ocpp16_test_support.h"

using ocpp::chargepoint::QueuedMessage;
using ocpp::chargepoint::TransactionRecord;
using ocpp::chargepoint::TransactionStore;

namespace {

class Ocpp16Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = ocpp16test::makeScratchDir();
        ASSERT_FALSE(m_dir.empty());
        m_path = m_dir + "/ocpp/ocpp16.db";
        ASSERT_EQ(m_store.open(m_path), stl::ErrorE::Ok);
    }
    void TearDown() override
    {
        m_store.close();
        ocpp16test::removeScratchDir(m_dir);
    }

    std::string m_dir;
    std::string m_path;
    TransactionStore m_store;
};

} // namespace

// The database's directory is created; transactions and their queued messages survive a reopen,
// in the order they were made.
TEST_F(Ocpp16Store, SurvivesReopenInOrder)
{
    TransactionRecord t1, t2;
    ASSERT_EQ(m_store.addStart(1, "TAG1", R"({"n":1})", t1), stl::ErrorE::Ok);
    ASSERT_EQ(m_store.addMessage(t1.localId, "MeterValues", R"({"n":2})"), stl::ErrorE::Ok);
    ASSERT_EQ(m_store.addStart(2, "TAG2", R"({"n":3})", t2), stl::ErrorE::Ok);
    ASSERT_EQ(m_store.addStop(t1.localId, R"({"n":4})"), stl::ErrorE::Ok);
    m_store.close();

    TransactionStore reopened;
    ASSERT_EQ(reopened.open(m_path), stl::ErrorE::Ok);
    EXPECT_EQ(reopened.queueSize(), 4u);
    TransactionRecord open1, open2;
    EXPECT_FALSE(reopened.findOpen(1, open1));
    ASSERT_TRUE(reopened.findOpen(2, open2));
    EXPECT_EQ(open2.idTag, "TAG2");
    EXPECT_EQ(open2.reportedId(), -open2.localId);

    std::vector<std::string> order;
    QueuedMessage m;
    while (reopened.front(m)) {
        order.push_back(m.action + m.payload);
        ASSERT_EQ(reopened.completeMessage(m.seq, m.localId), stl::ErrorE::Ok);
    }
    EXPECT_EQ(order, (std::vector<std::string>{R"(StartTransaction{"n":1})", R"(MeterValues{"n":2})",
                                               R"(StartTransaction{"n":3})", R"(StopTransaction{"n":4})"}));
}

// Provisional ids are negative and never reused, also after earlier transactions were purged.
TEST_F(Ocpp16Store, ProvisionalIdsNeverReused)
{
    TransactionRecord t1;
    ASSERT_EQ(m_store.addStart(1, "TAG1", "{}", t1), stl::ErrorE::Ok);
    ASSERT_EQ(m_store.addStop(t1.localId, "{}"), stl::ErrorE::Ok);
    QueuedMessage m;
    while (m_store.front(m)) {
        ASSERT_EQ(m_store.completeMessage(m.seq, m.localId), stl::ErrorE::Ok);
    }
    TransactionRecord gone;
    EXPECT_FALSE(m_store.find(t1.localId, gone));
    TransactionRecord t2;
    ASSERT_EQ(m_store.addStart(1, "TAG1", "{}", t2), stl::ErrorE::Ok);
    EXPECT_LT(t1.reportedId(), 0);
    EXPECT_LT(t2.reportedId(), t1.reportedId());
}

// An answered StartTransaction gives its transaction the central system's id, found by that id
// while open; the row goes once the transaction is closed and its last message delivered.
TEST_F(Ocpp16Store, AnswerMapsRealId)
{
    TransactionRecord t;
    ASSERT_EQ(m_store.addStart(1, "TAG1", "{}", t), stl::ErrorE::Ok);
    QueuedMessage start;
    ASSERT_TRUE(m_store.front(start));
    ASSERT_EQ(m_store.completeStart(start.seq, start.localId, 4711, "Accepted"), stl::ErrorE::Ok);
    TransactionRecord found;
    ASSERT_TRUE(m_store.findOpenByRealId(4711, found));
    EXPECT_EQ(found.reportedId(), 4711);
    EXPECT_EQ(found.startStatus, "Accepted");
    EXPECT_EQ(found.connectorId, 1u);

    ASSERT_EQ(m_store.addStop(t.localId, "{}"), stl::ErrorE::Ok);
    EXPECT_FALSE(m_store.findOpenByRealId(4711, found));
    // A second stop of the same transaction is refused and queues nothing.
    EXPECT_EQ(m_store.addStop(t.localId, "{}"), stl::ErrorE::ItemDoesNotExist);
    EXPECT_EQ(m_store.queueSize(), 1u);
    QueuedMessage stop;
    ASSERT_TRUE(m_store.front(stop));
    EXPECT_TRUE(m_store.find(t.localId, found));
    ASSERT_EQ(m_store.completeMessage(stop.seq, stop.localId), stl::ErrorE::Ok);
    EXPECT_FALSE(m_store.find(t.localId, found));
}

// Attempts are kept with the message; a StartTransaction given up marks its transaction.
TEST_F(Ocpp16Store, AttemptsAndGivingUp)
{
    TransactionRecord t;
    ASSERT_EQ(m_store.addStart(1, "TAG1", "{}", t), stl::ErrorE::Ok);
    QueuedMessage m;
    ASSERT_TRUE(m_store.front(m));
    ASSERT_EQ(m_store.setAttempts(m.seq, 2), stl::ErrorE::Ok);
    ASSERT_TRUE(m_store.front(m));
    EXPECT_EQ(m.attempts, 2u);
    ASSERT_EQ(m_store.dropMessage(m.seq, m.localId, true), stl::ErrorE::Ok);
    TransactionRecord found;
    ASSERT_TRUE(m_store.findOpen(1, found));
    EXPECT_TRUE(found.startFailed);
    EXPECT_FALSE(found.hasRealId);
}

// Texts are bound as parameters: an idTag full of SQL is stored as it is and harms nothing.
TEST_F(Ocpp16Store, TextsAreBoundParameters)
{
    std::string const evil = "x'); DROP TABLE queue;--";
    TransactionRecord t;
    ASSERT_EQ(m_store.addStart(1, evil, "{\"q\":\"'\"}", t), stl::ErrorE::Ok);
    TransactionRecord found;
    ASSERT_TRUE(m_store.findOpen(1, found));
    EXPECT_EQ(found.idTag, evil);
    QueuedMessage m;
    ASSERT_TRUE(m_store.front(m));
    EXPECT_EQ(m.payload, "{\"q\":\"'\"}");
}

// A database whose directory cannot be made is reported, not crashed on.
TEST_F(Ocpp16Store, UnusablePath)
{
    std::ofstream(m_dir + "/plainfile") << "x";
    TransactionStore other;
    EXPECT_EQ(other.open(m_dir + "/plainfile/ocpp16.db"), stl::ErrorE::FileNotOpen);
    EXPECT_FALSE(other.isOpen());
    TransactionRecord t;
    EXPECT_EQ(other.addStart(1, "TAG", "{}", t), stl::ErrorE::NotInitialized);
}

// The CALL id of a queued message is fixed once and survives a reopen (a restart), so a message
// sent again carries the id it was first sent with.
TEST_F(Ocpp16Store, MessageIdSurvivesReopen)
{
    TransactionRecord tx;
    ASSERT_EQ(m_store.addStart(1, "TAG1", R"({"connectorId":1})", tx), stl::ErrorE::Ok);
    QueuedMessage m;
    ASSERT_TRUE(m_store.front(m));
    EXPECT_TRUE(m.messageId.empty());
    ASSERT_EQ(m_store.setMessageId(m.seq, "0123456789abcdef-1"), stl::ErrorE::Ok);
    ASSERT_EQ(m_store.setAttempts(m.seq, 1), stl::ErrorE::Ok);
    m_store.close();
    ASSERT_EQ(m_store.open(m_path), stl::ErrorE::Ok);
    ASSERT_TRUE(m_store.front(m));
    EXPECT_EQ(m.messageId, "0123456789abcdef-1");
    EXPECT_EQ(m.attempts, 1u);
    // No message, no id.
    EXPECT_NE(m_store.setMessageId(m.seq + 100, "x"), stl::ErrorE::Ok);
}

// A database of the earlier layout (a queue without message ids) opens, keeps its messages, and
// gets the column.
TEST(Ocpp16StoreUpgrade, QueueWithoutMessageIdColumn)
{
    std::string const dir = ocpp16test::makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string const path = dir + "/old.db";
    ASSERT_TRUE(qelt::test::runProgram(
        {"sqlite3", path,
         "CREATE TABLE transactions (local_id INTEGER PRIMARY KEY AUTOINCREMENT, connector INTEGER NOT NULL,"
         " id_tag TEXT NOT NULL, real_id INTEGER, start_status TEXT NOT NULL DEFAULT '', open INTEGER NOT NULL"
         " DEFAULT 1, start_failed INTEGER NOT NULL DEFAULT 0);"
         "CREATE TABLE queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, local_id INTEGER NOT NULL, action TEXT NOT"
         " NULL, payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO transactions (connector, id_tag) VALUES (2, 'OLD1');"
         "INSERT INTO queue (local_id, action, payload) VALUES (1, 'StartTransaction', '{}');"}))
        << "sqlite3 command missing?";
    TransactionStore store;
    ASSERT_EQ(store.open(path), stl::ErrorE::Ok);
    QueuedMessage m;
    ASSERT_TRUE(store.front(m));
    EXPECT_EQ(m.action, "StartTransaction");
    EXPECT_TRUE(m.messageId.empty());
    EXPECT_EQ(store.setMessageId(m.seq, "id-1"), stl::ErrorE::Ok);
    store.close();
    ocpp16test::removeScratchDir(dir);
}
