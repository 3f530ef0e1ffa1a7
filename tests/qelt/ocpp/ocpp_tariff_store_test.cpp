// The OCPP tariff store: price keys, tariffs per connector behind the display switch, and the
// cost-and-price DataTransfer messages bound to transactions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelt/ocpp/ocpp_tariff_store.h"

namespace {

using qelt::pricing::DataTransferStatusE;
using qelt::pricing::OcppRunningCost;
using qelt::pricing::OcppTariff;
using qelt::pricing::OcppTariffStore;

OcppTariffStore& store() { return OcppTariffStore::instance(); }

DataTransferStatusE transfer(char const* messageId, char const* data)
{
    return store().handlePricingDataTransfer(stl::String(messageId), stl::String(data));
}

// "DefaultPrice" alone is connector 0; up to four digits name a connector, leading zeros allowed.
TEST(OcppPriceKey, Parse)
{
    struct Case {
        char const* key;
        bool price;
        uint32_t connector;
    };
    for (Case const& c : std::vector<Case>{{"DefaultPrice", true, 0},
                                           {"DefaultPrice2", true, 2},
                                           {"DefaultPrice0002", true, 2},
                                           {"DefaultPrice9999", true, 9999},
                                           {"DefaultPrice12345", false, 0},
                                           {"DefaultPrice-1", false, 0},
                                           {"DefaultPrice 1", false, 0},
                                           {"defaultprice", false, 0},
                                           {"DefaultPric", false, 0},
                                           {"XDefaultPrice", false, 0},
                                           {"", false, 0}}) {
        uint32_t connector = 77;
        EXPECT_EQ(qelt::pricing::parseDefaultPriceKey(c.key, connector), c.price) << c.key;
        EXPECT_EQ(connector, c.price ? c.connector : 77u) << c.key;
    }
}

// Tariffs show only with the display switch on; a connector without its own tariff uses
// connector 0's; running costs show regardless of the switch.
TEST(OcppTariffs, DisplayGateAndStationWideTariff)
{
    ASSERT_TRUE(store().setTariffFromJson(0, stl::String(R"({"kwhPrice": 0.3, "currency": "CZK"})")));
    ASSERT_TRUE(store().setTariffFromJson(2, stl::String(R"({"kwhPrice": 0.5})")));
    store().registerTransaction(41, 2, stl::String("TAG2"));
    ASSERT_EQ(transfer("RunningCost", R"({"transactionId": 41, "cost": 1.5})"), DataTransferStatusE::Accepted);

    EXPECT_FALSE(store().tariffActive(1));
    EXPECT_FLOAT_EQ(store().effectivePricePerKwh(2, 7.0f), 7.0f);
    OcppRunningCost cost;
    EXPECT_TRUE(store().runningCostFor(2, cost));
    EXPECT_FLOAT_EQ(cost.cost, 1.5f);

    store().setCustomDisplayCostAndPrice(true);
    EXPECT_TRUE(store().tariffActive(1));
    EXPECT_FLOAT_EQ(store().effectivePricePerKwh(1, 7.0f), 0.3f);
    EXPECT_FLOAT_EQ(store().effectivePricePerKwh(2, 7.0f), 0.5f);
    OcppTariff tariff;
    ASSERT_TRUE(store().tariffFor(5, tariff));
    EXPECT_EQ(std::string(tariff.currency.c_str()), "CZK");
}

// A tariff without a numeric kWh price, or not JSON, is refused whole and the old one stays; a
// new tariff takes the currency code and the decimals set at that time.
TEST(OcppTariffs, ParseRules)
{
    store().setCustomDisplayCostAndPrice(true);
    store().setCurrencyCode(stl::String("EUR"));
    ASSERT_TRUE(store().setTariffFromJson(1, stl::String(R"({"kwhPrice": 0.42})")));
    for (char const* refused : {R"({"startPrice": 1.0})", R"({"kwhPrice": "0.4"})", "[1]", "{", ""}) {
        EXPECT_FALSE(store().setTariffFromJson(1, stl::String(refused))) << refused;
    }
    OcppTariff tariff;
    ASSERT_TRUE(store().tariffFor(1, tariff));
    EXPECT_FLOAT_EQ(tariff.kwhPrice, 0.42f);
    EXPECT_FLOAT_EQ(tariff.startPrice, 0.0f);
    EXPECT_EQ(std::string(tariff.currency.c_str()), "EUR");
    EXPECT_EQ(tariff.decimals, 2u);
}

// The cost messages: malformed ones Rejected, unknown transactions Accepted and dropped, a
// final cost without a state "Finished".
TEST(OcppCostMessages, Table)
{
    store().registerTransaction(7, 1, stl::String("TAG1"));
    struct Case {
        char const* messageId;
        char const* data;
        DataTransferStatusE status;
    };
    std::vector<Case> const cases = {
        {"RunningCost", "not json", DataTransferStatusE::Rejected},
        {"RunningCost", "[1, 2]", DataTransferStatusE::Rejected},
        {"RunningCost", "", DataTransferStatusE::Rejected},
        {"RunningCost", R"({"transactionId": 7.0, "cost": 1})", DataTransferStatusE::Rejected},
        {"RunningCost", R"({"transactionId": "7", "cost": 1})", DataTransferStatusE::Rejected},
        {"RunningCost", R"({"transactionId": 7})", DataTransferStatusE::Rejected},
        {"RunningCost", R"({"transactionId": 7, "cost": "1"})", DataTransferStatusE::Rejected},
        {"RunningCost", R"({"transactionId": 999, "cost": 1})", DataTransferStatusE::Accepted},
        // 2^32 + 7 must not be taken for transaction 7
        {"RunningCost", R"({"transactionId": 4294967303, "cost": 9})", DataTransferStatusE::Accepted},
        {"SetUserPrice", R"({"priceText": "x"})", DataTransferStatusE::Rejected},
        {"SetUserPrice", R"({"idToken": "UNKNOWN"})", DataTransferStatusE::Accepted},
        {"SetUserPrice", R"({"idToken": "TAG1", "kwhPrice": 0.2})", DataTransferStatusE::Accepted},
        {"Other", R"({"a": 1})", DataTransferStatusE::UnknownMessageId},
        {"Other", "not json", DataTransferStatusE::Rejected},
        {"runningcost", R"({"transactionId": 7, "cost": 1})", DataTransferStatusE::UnknownMessageId},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(transfer(c.messageId, c.data), c.status) << c.messageId << " " << c.data;
    }
    OcppRunningCost cost;
    EXPECT_FALSE(store().runningCostFor(1, cost)) << "nothing above was stored for connector 1";

    ASSERT_EQ(transfer("RunningCost", R"({"transactionId": 7, "cost": 2.5, "state": "Charging", "timestamp": 1700000000})"),
              DataTransferStatusE::Accepted);
    ASSERT_TRUE(store().runningCostFor(1, cost));
    EXPECT_EQ(std::string(cost.state.c_str()), "Charging");
    EXPECT_EQ(cost.timestamp, 1700000000);
    EXPECT_FALSE(cost.final);

    ASSERT_EQ(transfer("FinalCost", R"({"transactionId": 7, "cost": 3.0})"), DataTransferStatusE::Accepted);
    ASSERT_TRUE(store().runningCostFor(1, cost));
    EXPECT_EQ(std::string(cost.state.c_str()), "Finished");
    EXPECT_TRUE(cost.final);
    EXPECT_FLOAT_EQ(cost.cost, 3.0f);
}

// A final cost after the station ended the session still finds its connector; the final cost
// ends the transaction's binding, so later messages for it are dropped.
TEST(OcppCostMessages, FinalCostAfterStopEndsTheBinding)
{
    store().registerTransaction(8, 2, stl::String("TAG8"));
    ASSERT_EQ(transfer("RunningCost", R"({"transactionId": 8, "cost": 1.0})"), DataTransferStatusE::Accepted);
    store().clearConnectorSession(2);
    OcppRunningCost cost;
    EXPECT_FALSE(store().runningCostFor(2, cost));

    ASSERT_EQ(transfer("FinalCost", R"({"transactionId": 8, "cost": 4.0, "state": "Done"})"),
              DataTransferStatusE::Accepted);
    ASSERT_TRUE(store().runningCostFor(2, cost));
    EXPECT_EQ(std::string(cost.state.c_str()), "Done");

    ASSERT_EQ(transfer("RunningCost", R"({"transactionId": 8, "cost": 9.0})"), DataTransferStatusE::Accepted);
    ASSERT_TRUE(store().runningCostFor(2, cost));
    EXPECT_FLOAT_EQ(cost.cost, 4.0f) << "the ended transaction no longer writes to the connector";
}

// A connector runs one transaction at a time: a new one ends the bindings of the previous, so the
// maps do not grow with the transactions of the process.
TEST(OcppCostMessages, NewTransactionReplacesTheConnectorsBinding)
{
    store().registerTransaction(10, 1, stl::String("OLD"));
    store().registerTransaction(11, 1, stl::String("NEW"));
    ASSERT_EQ(transfer("RunningCost", R"({"transactionId": 10, "cost": 5.0})"), DataTransferStatusE::Accepted);
    OcppRunningCost cost;
    EXPECT_FALSE(store().runningCostFor(1, cost));
    ASSERT_EQ(transfer("RunningCost", R"({"transactionId": 11, "cost": 6.0})"), DataTransferStatusE::Accepted);
    ASSERT_TRUE(store().runningCostFor(1, cost));
    EXPECT_FLOAT_EQ(cost.cost, 6.0f);

    // transaction id 0 binds only the idTag
    store().registerTransaction(0, 3, stl::String("TAG3"));
    ASSERT_EQ(transfer("RunningCost", R"({"transactionId": 0, "cost": 1.0})"), DataTransferStatusE::Accepted);
    EXPECT_FALSE(store().runningCostFor(3, cost));
}

// The cost messages are taken from their own vendor id and the station's, exactly spelled.
TEST(OcppCostMessages, AcceptedVendorIds)
{
    EXPECT_TRUE(store().isAcceptedVendorId(stl::String("org.openchargealliance.costmsg")));
    EXPECT_TRUE(store().isAcceptedVendorId(stl::String("QELT tech")));
    EXPECT_FALSE(store().isAcceptedVendorId(stl::String("ORG.openchargealliance.costmsg")));
    EXPECT_FALSE(store().isAcceptedVendorId(stl::String("")));
}

} // namespace
