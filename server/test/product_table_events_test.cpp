/*
 * Feeds product-table messages straight into the server's handlers and checks what they change and
 * whom they tell. Price-server updates go through AcceptProductTableUpdate, while ends from a peer
 * or from this server go through OnProductTableEvent. The results are read back from the update
 * counter, the stored table file, the recorded broadcasts to peers, the notices to local servers
 * and the log. The tables and setting functions live outside the fixture, so they are prepared
 * before each fixture test and reset after it. Notices and log lines are waited for, whereas
 * counters and recorded broadcasts are read directly after the call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hooks/setting_seam.h"
#include "core/sys/environment.h"
#include "products/prod_tbl_reply.h"
#include "products/product_table.h"
#include "products/product_table_file.h"
#include "server/test/peer_test_support.h"
#include "stream/trn_code_values.h"
#include "testsupport/wait_until.h"

namespace kx_peer_test {
namespace {

namespace codes = kx_stream_ns;
using kx_core_ns::ProdTblReply;
using kx_core_ns::ProductRecord;

// Answers the environment key alone, which is why the tests look for table files under the name
// "PROD". For any other key it returns false and leaves out untouched.
bool ReadEnvironment(const char* key, std::string& out) {
  if (std::string(key) != kx_coreutils_ns::kEnvironmentSetting) return false;
  out = "PROD";
  return true;
}

// The records differ in name and point value only, so a test that repeats the name and changes
// pointValue changes exactly one field. A name too long for prod_chr is cut, not overrun.
ProductRecord Product(const char* name, int32_t pointValue) {
  ProductRecord r;
  r.id.srs_exch_id = kServed;
  r.id.prod_type = 1;
  std::snprintf(r.id.prod_chr, sizeof r.id.prod_chr, "%s", name);
  std::strcpy(r.tickTable, "None");
  r.baseTick.n = 1;
  r.baseTick.d = 4;
  r.pointValue = pointValue;
  return r;
}

class ProductTableEventsTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // The functions replaced here are kept so that TearDown can put them back; otherwise later
    // tests in this process would still read "PROD".
    m_previous = kx_core_ns::SetSettingFunctions({&ReadEnvironment, nullptr, nullptr});
    kx_core_ns::PTClearTables();
    // Must come before any update, because an accepted change writes a table file, and the file
    // belongs in this test's own directory.
    kx_core_ns::PTSetFileDirectory(m_env.m_dir);
    kx_core_ns::ProductTable* table =
        kx_core_ns::_GetProductTable(kServed, kx_core_ns::PT_CREATE_TABLE);
    ASSERT_NE(table, nullptr);
    // The baseline of every test here: an update with FDAX at 25 is unchanged, one at 30 is a
    // change.
    ASSERT_EQ(kx_core_ns::PTAddProduct(table, Product("FDAX", 25)), 1);
    kx_core_ns::PTSetFieldMask(kServed, 0x10);  // point values come from the price server
    // A start value other than zero, so that a raised counter (5), a kept one (4) and one taken
    // from a peer (57) can be told apart. Zero would also make the exchange count as having no
    // table.
    kx_core_ns::PTSetUpdateCounter(kServed, 4);
  }
  void TearDown() override {
    kx_core_ns::PTClearTables();
    kx_core_ns::SetSettingFunctions(m_previous);
    PeerTest::TearDown();
  }
  // One message of a price-server update; products go in a REPLY.
  int Update(int32_t code, const std::vector<ProductRecord>& products = {}) {
    // Declared before message and so destroyed after it, which keeps the payload pointer valid for
    // the message's whole life. With no products the list has size 0 and is not attached.
    kx_core_ns::SAR_ProdTblReply list(static_cast<uint32_t>(products.size()));
    for (size_t i = 0; i < products.size(); ++i)
      kx_core_ns::PTProductToReply(products[i], list.GetArray()[i], 0);
    Reply message;
    message.header.trnCode = code;
    message.header.exchange = kServed;
    message.header.nElements = static_cast<int32_t>(products.size());
    if (!products.empty()) message.SetPayload(&list, false);
    return kx_server_ns::AcceptProductTableUpdate(&message, Subject("KXTEST.PEER.PS"));
  }
  // The order is that of a full update: an empty tick-table section first, then the products
  // between their own BEGIN and END. The single results are dropped; tests that need one call
  // Update themselves.
  void WholeUpdate(const std::vector<ProductRecord>& products) {
    for (int32_t code : {codes::KX_TICKTBL_BEGIN, codes::KX_TICKTBL_END, codes::KX_PRODTBL_BEGIN})
      Update(code);
    Update(codes::KX_PRODTBL_REPLY, products);
    Update(codes::KX_PRODTBL_END);
  }
  // Counts the notices since the test began, not since the last call, so expected numbers add up
  // within a test. Delivery is asynchronous, hence the waits around it.
  size_t LocalUpdates() {
    size_t n = 0;
    for (int32_t code : recorder.Codes("_LOCAL.KXQEL.VelmSrvr2Server"))
      n += code == codes::KX_PRODTBL_UPDATED;
    return n;
  }

  kx_core_ns::SettingFunctions m_previous;
};

TEST_F(ProductTableEventsTest, AChangedProductIsMergedPassedOnAndAnnouncedToTheLocalServers) {
  WholeUpdate({Product("FDAX", 30)});
  // The price server's BEGIN came before any change: BEGIN goes out with the first change.
  const std::string peers = kx_server_ns::kPeerProductSubject;
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"PTBroadcast(18472," + peers + ")",
                                                     "PTBroadcast(18473," + peers + ")",
                                                     "PTBroadcast(18474," + peers + ")"}));
  // Raised by one for the whole update, from 4 to 5, not once per message.
  EXPECT_EQ(kx_core_ns::PTGetUpdateCounter(kServed), 5);
  EXPECT_TRUE(std::filesystem::exists(kx_core_ns::PTGetProdTableFileName(kServed, "PROD")));
  EXPECT_EQ(kx_server_ns::PriceServerTableReceived(kServed), 1);
  EXPECT_TRUE(kx_test::WaitUntil([&] { return LocalUpdates() == 1; }));
  EXPECT_TRUE(logs.WaitFor("Accepted 1 product(s) from price server, exchange 7"));
}

TEST_F(ProductTableEventsTest, AnUnchangedUpdateTellsTheLocalServersOnlyTheFirstTime) {
  WholeUpdate({Product("FDAX", 25)});
  WholeUpdate({Product("FDAX", 25)});
  EXPECT_TRUE(ModuleCalls().empty());
  EXPECT_EQ(kx_core_ns::PTGetUpdateCounter(kServed), 4);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return LocalUpdates() >= 1; }));
  // The second END announced nothing: a marker sent after it arrives alone.
  ASSERT_EQ(kx_server_ns::ReplyToLocalServer(kServed), 1);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return LocalUpdates() >= 2; }));
  EXPECT_EQ(LocalUpdates(), 2u);
  // An exchange that is not served gets no notice, and the call reports 0.
  EXPECT_EQ(kx_server_ns::ReplyToLocalServer(kNotServed), 0);
}

TEST_F(ProductTableEventsTest, ALoadIsOfferedOnlyForAnExchangeWithoutTable) {
  EXPECT_EQ(Update(codes::KX_PRODTBL_LOADACC), 0);
  // The table and its product stay in place; a counter of zero alone makes the exchange count as
  // having no table.
  kx_core_ns::PTSetUpdateCounter(kServed, 0);
  EXPECT_EQ(Update(codes::KX_PRODTBL_LOADACC), 1);
  // The load request goes back to the subject the update came from, not to the peers. The single
  // entry also shows that the first, declined offer sent nothing.
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"PTBroadcast(18483,KXTEST.PEER.PS)"}));
}

TEST_F(ProductTableEventsTest, APeersEndSetsItsCounterAndALocalEndRaisesAndSendsIt) {
  kx_core_ns::SAR_char text(16);
  std::strcpy(text.GetArray(), "57");
  Reply end(&text);
  end.header.trnCode = codes::KX_PRODTBL_END;
  end.header.exchange = kServed;
  kx_server_ns::OnProductTableEvent(codes::KX_PRODTBL_END, 0, kServed, {&end, 1});
  EXPECT_EQ(kx_core_ns::PTGetUpdateCounter(kServed), 57);
  EXPECT_TRUE(ModuleCalls().empty());

  // The same message, still carrying "57", now marked as coming from the inbox: the text is
  // ignored and the counter goes from 57 to 58.
  kx_server_ns::OnProductTableEvent(codes::KX_PRODTBL_END, 0, kServed,
                                    {&end, kx_server_ns::PT_MESSAGE_INBOX});
  EXPECT_EQ(kx_core_ns::PTGetUpdateCounter(kServed), 58);
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"PTBroadcast(18474,KXQEL.VS.VS.)"}));
  // One notice for each of the two ends: the peer's is announced locally too, though it is not
  // broadcast.
  EXPECT_TRUE(kx_test::WaitUntil([&] { return LocalUpdates() == 2; }));
}

TEST_F(ProductTableEventsTest, APeersEndWithoutACounterKeepsTheCounterAndSaysSo) {
  const std::string file = kx_core_ns::PTGetProdTableFileName(kServed, "PROD");
  struct Case {
    const char* what;
    const char* text;  // null: no text at all
  } cases[] = {{"no text", nullptr},
               {"an empty text", ""},
               {"letters", "abc"},
               {"digits and more", "57x"},
               {"beyond 32 bits", "99999999999"}};
  const std::string line =
      "The product table end from a peer for exchange 7 carries no update counter; the counter "
      "stays 4";
  size_t times = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed in each round, so that finding the file afterwards proves this round wrote it.
    std::filesystem::remove(file);
    kx_core_ns::SAR_char text(16);
    if (c.text) std::snprintf(text.GetArray(), 16, "%s", c.text);
    Reply end;
    if (c.text) end.SetPayload(&text, false);
    end.header.trnCode = codes::KX_PRODTBL_END;
    end.header.exchange = kServed;
    kx_server_ns::OnProductTableEvent(codes::KX_PRODTBL_END, 0, kServed, {&end, 1});
    end.SetPayload(nullptr, false);
    EXPECT_EQ(kx_core_ns::PTGetUpdateCounter(kServed), 4);
    EXPECT_TRUE(std::filesystem::exists(file));  // the peer's products are still stored
    // The line must appear once more per case, so an earlier round's line cannot satisfy a later
    // one.
    EXPECT_TRUE(logs.WaitFor(line, ++times));
  }
  // An end without a usable counter is still announced, once for each of the five cases.
  EXPECT_TRUE(kx_test::WaitUntil([&] { return LocalUpdates() == std::size(cases); }));
}

TEST_F(ProductTableEventsTest, ANewTickTableGoesToThePeersAndRaisesTheCounterOnce) {
  kx_core_ns::TickTable tick;
  std::strcpy(tick.szName, "T1");
  tick.iNumEntries = 1;
  tick.pTickItem[0].iPrice = 100;
  tick.pTickItem[0].iTicks = 1;
  auto priceServerUpdate = [&] {
    Update(codes::KX_TICKTBL_BEGIN);
    Reply reply;
    reply.SetPayload(&tick, false);
    reply.header.trnCode = codes::KX_TICKTBL_REPLY;
    reply.header.exchange = kServed;
    kx_server_ns::AcceptProductTableUpdate(&reply, Subject("KXTEST.PEER.PS"));
    reply.SetPayload(nullptr, false);
    Update(codes::KX_TICKTBL_END);
    Update(codes::KX_PRODTBL_BEGIN);
    Update(codes::KX_PRODTBL_REPLY, {Product("FDAX", 25)});  // unchanged
    Update(codes::KX_PRODTBL_END);
  };
  priceServerUpdate();
  EXPECT_TRUE(logs.WaitFor("PS product table mask:POINT_VALUE,Exchange: 7"));
  EXPECT_TRUE(logs.WaitFor("Accepted tick table \\T1\\ from price server, exchange: 7"));
  const std::string peers = kx_server_ns::kPeerProductSubject;
  // There is no 18473 between BEGIN and END because the product did not change; the tick table
  // alone opened the update to the peers.
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"PTHandleTickTableRequest(7)",
                                                     "PTBroadcast(18472," + peers + ")",
                                                     "PTBroadcast(18474," + peers + ")"}));
  EXPECT_EQ(kx_core_ns::PTGetUpdateCounter(kServed), 5);
  kx_core_ns::TickTable stored;
  EXPECT_EQ(kx_core_ns::PTGetTickTable(kServed, "T1", &stored), 1);

  // The same tick table again changes nothing: no peer hears of it, the counter stays.
  kx_server_ns::peer_module_calls::RecordPeerModuleCalls(true);
  // The list of calls can be empty afterwards only because recording was restarted; the first pass
  // had left three entries.
  priceServerUpdate();
  EXPECT_TRUE(ModuleCalls().empty());
  EXPECT_EQ(kx_core_ns::PTGetUpdateCounter(kServed), 5);
  EXPECT_EQ(logs.Count("Accepted tick table \\T1\\"), 1u);
}

TEST_F(ProductTableEventsTest, AnUpdatedNoticeTellsTheLocalServersAndMarksTheTableReceived) {
  EXPECT_EQ(kx_server_ns::PriceServerTableReceived(kServed), 0);
  EXPECT_EQ(Update(codes::KX_PRODTBL_UPDATED), 1);
  EXPECT_EQ(kx_server_ns::PriceServerTableReceived(kServed), 1);
  EXPECT_TRUE(logs.WaitFor("Accepted new product table from price server, exchange 7"));
  ASSERT_TRUE(kx_test::WaitUntil([&] { return LocalUpdates() == 1; }));
  // A later unchanged update is then not announced: a marker sent after it arrives alone.
  WholeUpdate({Product("FDAX", 25)});
  ASSERT_EQ(kx_server_ns::ReplyToLocalServer(kServed), 1);
  ASSERT_TRUE(kx_test::WaitUntil([&] { return LocalUpdates() >= 2; }));
  EXPECT_EQ(LocalUpdates(), 2u);
  EXPECT_TRUE(ModuleCalls().empty());
}

// Names are joined from the lowest bit up, each followed by a comma, the last included. 0x1, 0x40
// and 0x100 are bits 0, 6 and 8, giving the first, seventh and ninth names. The fixture's mask
// 0x10 is bit 4, POINT_VALUE.
TEST(ProductTableMask, NamesFollowTheBitOrder) {
  EXPECT_EQ(kx_server_ns::FieldMaskNames(0), "");
  EXPECT_EQ(kx_server_ns::FieldMaskNames(0x1 | 0x40 | 0x100), "TICK_TABLE,CURRENCY,BASE_TICK,");
  EXPECT_EQ(kx_server_ns::FieldMaskNames(0x1ff),
            "TICK_TABLE,ALIAS,DESCRIPTION,MARGIN,POINT_VALUE,ROUND_LOT,CURRENCY,PRC_FORMAT,"
            "BASE_TICK,");
}

}  // namespace
}  // namespace kx_peer_test
