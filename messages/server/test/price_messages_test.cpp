// Price and product request messages: the pooled price burst and its trimming, series-price
// messages and lists, and the subscription defaults.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "messages/server/price_burst.h"
#include "messages/server/prod_price_req.h"
#include "messages/server/test/text_form.h"
#include "messages/trading/test/wire.h"
#include "stream/class_registry.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::PriceBurst;
using kx_core_ns::ProdPriceReq;
using kx_core_ns::ProdPriceStart;
using kx_core_ns::ProdStatusTRN;
using kx_core_ns::SAR_SeriesPricePSS;
using kx_core_ns::SeriesPrice;
using kx_core_ns::SeriesPriceMsg;
using kx_core_ns::SrsPriceReq;

// Only the compact form, the key and the update number are set; everything else keeps its default.
SeriesPrice Keyed(const char* key, int32_t updateSeq) {
  SeriesPrice sp;
  sp.abbreviate = SeriesPrice::kCompactKey;
  std::strcpy(sp.srs.seriesKey, key);
  sp.updateSeq = updateSeq;
  return sp;
}

// Each packet owns a new series price. usedCount is left alone, so a caller must set it before the
// packets count as used.
void AddPackets(PriceBurst& burst, size_t n) {
  for (size_t i = 0; i < n; ++i)
    burst.packets.push_back(std::make_unique<PriceBurst::Packet>(new SeriesPrice(Keyed("P", 0))));
}

// Only the first usedCount packets belong to the message; the others are spare objects kept for
// reuse. With 4 packets and 3 in use, the count byte is 3 and three packets follow.
TEST(PriceBurst, WritesItsUsedPacketsAndReadsIntoThoseItHolds) {
  PriceBurst burst;
  AddPackets(burst, 4);
  burst.usedCount = 3;
  SeriesPrice one = Keyed("P", 0);
  const Bytes packet = Nested(one);
  const Bytes named = Cat({NamedHeader(149), {0x00}, {0x03}, packet, packet, packet});
  EXPECT_EQ(Named(burst), named);

  PriceBurst pooled;
  AddPackets(pooled, 10);
  // The addresses are noted before the read, so a packet whose series price was replaced and not
  // filled in place would be found. Ten packets take a message of three: the first three are
  // overwritten and the other seven stay as spares.
  std::vector<SeriesPrice*> held;
  for (auto& p : pooled.packets) held.push_back(p->GetObject());
  ReadNamed(pooled, named);
  EXPECT_EQ(pooled.usedCount, 3u);
  ASSERT_EQ(pooled.packets.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(pooled.packets[i]->GetObject(), held[i]);

  // A burst without packets has nothing to reuse, so the read must create the three it needs.
  PriceBurst fresh;
  ReadNamed(fresh, named);
  ASSERT_EQ(fresh.packets.size(), 3u);
  EXPECT_STREQ(fresh.packets[2]->GetObject()->srs.seriesKey, "P");
}

TEST(PriceBurst, AReusedBurstCarriesNothingOfItsLastUse) {
  // A compact series price may note attachments at a position beyond its prices in use; a
  // burst cleared for reuse must not send them once that position is in use.
  const Bytes price = Cat({{0x31}, Compressed(0)});
  // The message has one packet with two prices. After them comes one note for position 3, which is
  // beyond those two, with a single attachment, 300.
  const Bytes first = Cat({NamedHeader(149),
                           {0x00},
                           {0x01},
                           {0x00},
                           Le32(3),
                           Chars("P"),
                           {0x02},
                           price,
                           price,
                           {0x01},
                           {0x03},
                           {0x01},
                           Entry(300, Text("old"))});
  // The same packet now has four prices, which brings position 3 into use, and its final zero byte
  // says that no position has attachments.
  const Bytes second = Cat({NamedHeader(149),
                            {0x00},
                            {0x01},
                            {0x00},
                            Le32(3),
                            Chars("P"),
                            {0x04},
                            price,
                            price,
                            price,
                            price,
                            {0x00}});
  PriceBurst pooled;
  ReadNamed(pooled, first);
  // This Clear has to drop the note at position 3. If it stayed, the burst written at the end
  // would carry the old attachment and differ from the second message.
  pooled.Clear();
  ReadNamed(pooled, second);
  EXPECT_EQ(Named(pooled), second);
}

// A Clear with less than a quarter of the packets in use counts as sparse. The fiftieth sparse one
// in a row removes a quarter of the packets, so 100 become 75, and the count starts again at 0. A
// single Clear with a quarter or more in use also restarts it.
TEST(PriceBurst, FiftySparseClearsGiveBackAQuarterOfThePackets) {
  PriceBurst burst;
  AddPackets(burst, 100);
  // Clear sets usedCount back to 0, so it must be set again in every round.
  auto clearUsing = [&](uint32_t used, int times) {
    for (int i = 0; i < times; ++i) {
      burst.usedCount = used;
      burst.Clear();
      EXPECT_EQ(burst.usedCount, 0u);
    }
  };
  // 20 of 100 is below a quarter, but 49 such clears are one too few to trim.
  clearUsing(20, 49);
  EXPECT_EQ(burst.packets.size(), 100u);
  clearUsing(25, 1);  // a quarter in use starts the count again
  clearUsing(20, 49);
  EXPECT_EQ(burst.packets.size(), 100u);
  // This is the fiftieth sparse clear since the restart, counting the 49 just before it. The 49
  // from before the restart no longer matter.
  clearUsing(20, 1);
  EXPECT_EQ(burst.packets.size(), 75u);
  EXPECT_EQ(burst.trimCounter, 0);

  PriceBurst empty;
  // This packet holds no series price. Every packet counted in usedCount must have one, and Clear
  // throws a logic_error when it meets one that does not.
  empty.packets.push_back(std::make_unique<PriceBurst::Packet>());
  empty.usedCount = 1;
  EXPECT_THROW(empty.Clear(), std::logic_error);
}

// The pool works as a stack: second is released last and so comes back first. It keeps its two
// packets for reuse, but none is in use any more and their prices are cleared.
TEST(PriceBurst, PoolHandsOutTheLastReleasedBurstCleared) {
  kx_stream_ns::QELFactoryBase* factory =
      kx_stream_ns::ClassRegistry::Instance().Find(kx_stream_ns::VerClsId(PriceBurst::kClassCode));
  ASSERT_NE(factory, nullptr);
  auto* first = static_cast<PriceBurst*>(factory->Create());
  auto* second = static_cast<PriceBurst*>(factory->Create());
  AddPackets(*second, 2);
  // The value 9 makes it visible that clearing reaches the series prices inside the packets and
  // not only usedCount.
  second->packets[0]->GetObject()->updateSeq = 9;
  second->usedCount = 2;
  factory->Release(first);
  factory->Release(second);
  auto* again = static_cast<PriceBurst*>(factory->Create());
  EXPECT_EQ(again, second);
  EXPECT_EQ(again->usedCount, 0u);
  EXPECT_EQ(again->packets.size(), 2u);
  EXPECT_EQ(again->packets[0]->GetObject()->updateSeq, 0);
  factory->Release(again);
}

TEST(SeriesPriceMsg, RequestIdTravelsCompressedAndIsRefusedBeyond32Bits) {
  SeriesPriceMsg msg;
  EXPECT_EQ(msg.mRequestId, -1);
  SeriesPrice part;
  // The series price comes directly after the class header and the request id last, which lets the
  // test below exchange the id by cutting the tail.
  const Bytes named = Cat({NamedHeader(345), Nested(part), Compressed(int64_t{-1})});
  EXPECT_EQ(Named(msg), named);
  ReadNamedEverywhere<SeriesPriceMsg>(named,
                                      [](SeriesPriceMsg& back) { EXPECT_EQ(back.mRequestId, -1); });

  // The compressed -1 at the end is cut off by its own length and replaced by 2^31, or 2147483648.
  // That is one more than a signed 32-bit number can hold, so the read throws instead of storing a
  // wrapped value.
  Bytes tooBig = named;
  const Bytes minusOne = Compressed(int64_t{-1});
  tooBig.resize(tooBig.size() - minusOne.size());
  tooBig = Cat({tooBig, Compressed(int64_t{1} << 31)});
  SeriesPriceMsg back;
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { ReadNamed(back, tooBig); }),
            "compressed value is larger than type accepts");
}

TEST(PriceRequests, FactoryDefaults) {
  ReadThroughRegistry<ProdPriceReq>(Named(*std::make_unique<ProdPriceReq>()), [](ProdPriceReq& r) {
    EXPECT_TRUE(r.bSubscribe);
    EXPECT_TRUE(r.bResubscribe);
  });
  SrsPriceReq srs;
  EXPECT_TRUE(srs.bSubscribe);

  // The registry creates the list with a size of 5 but without allocating its elements. Such a
  // list can still be written, as the next test shows for one just constructed.
  std::unique_ptr<kx_stream_ns::Streamable> list(
      kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(SAR_SeriesPricePSS::kClassCode)));
  auto* sar = dynamic_cast<SAR_SeriesPricePSS*>(list.get());
  ASSERT_NE(sar, nullptr);
  EXPECT_EQ(sar->m_size, 5u);
  EXPECT_FALSE(sar->IsAllocated());
}

TEST(SAR_SeriesPricePSS, ElementsWithoutASeriesPriceAreWrittenAsDefaultOnes) {
  SeriesPrice keyed = Keyed("A", 1);
  SeriesPrice empty;
  // m_size 2, one element in the stream: the second keeps an empty holder.
  const Bytes one = Cat({NamedHeader(113), {0x02}, {0x01}, Nested(keyed)});
  SAR_SeriesPricePSS read;
  ReadNamed(read, one);
  const Bytes written = Named(read);
  EXPECT_EQ(written, Cat({NamedHeader(113), {0x02}, {0x02}, Nested(keyed), Nested(empty)}));
  SAR_SeriesPricePSS back;
  ReadNamed(back, written);
  EXPECT_STREQ(back.GetArray()[0].Get()->GetObject()->srs.seriesKey, "A");

  // Nothing has been put into this list, yet writing it gives its full size of five default series
  // prices.
  SAR_SeriesPricePSS fresh;
  EXPECT_EQ(Named(fresh), Cat({NamedHeader(113),
                               {0x05},
                               {0x05},
                               Nested(empty),
                               Nested(empty),
                               Nested(empty),
                               Nested(empty),
                               Nested(empty)}));
}

TEST(PriceRequests, SeriesRequestSendsItsEncipheredBlocksFirst) {
  SrsPriceReq req;
  req.m_encryptedData = {"ab"};
  std::strcpy(req.exchTrader, "TR");
  req.networkId = "n";
  // The zero byte is the attachment count and the 0x01 the number of enciphered blocks. The blocks
  // come before the series, and networkId is the last member.
  const Bytes named = Cat({NamedHeader(17),
                           {0x00},
                           {0x01},
                           Chars("ab"),
                           Nested(req.srs),
                           Le32(0),
                           {0x00},
                           Le32(0),
                           {0x00},
                           Le32(0),
                           {0x00},
                           {0x00},
                           Chars("TR"),
                           {0x00},
                           {0x01},
                           Chars("n")});
  EXPECT_EQ(Named(req), named);
  ReadNamedEverywhere<SrsPriceReq>(named, [](SrsPriceReq& back) {
    EXPECT_EQ(back.m_encryptedData, std::vector<std::string>{"ab"});
    EXPECT_STREQ(back.exchTrader, "TR");
    EXPECT_EQ(back.networkId, "n");
  });
}

// Assignment must copy the product together with its attachments. Attachment 300 belongs to the
// product and not to the status message, so the message's own attachment count stays 0 and the
// attachment travels inside the nested product. The copy has to write the same bytes.
TEST(PriceRequests, ProductStatusCopiesItsProduct) {
  ProdStatusTRN status;
  status.prod.srs_exch_id = 3;
  status.prod.SetAttachment(300, "a");
  status.status = 2;
  const Bytes named = Cat({NamedHeader(73), {0x00}, Nested(status.prod), Le32(2)});
  EXPECT_EQ(Named(status), named);
  ProdStatusTRN copy;
  copy = status;
  EXPECT_EQ(Named(copy), named);
}

TEST(PriceRequests, ProductRequestGoldenBytes) {
  ProdPriceReq req;
  req.networkId = "net";
  req.address.s_addr = htonl(0x0A000001);
  req.prod.srs_exch_id = 3;
  // The member is sent as an ordinary number despite its name, so the reader gets 7 back.
  req.m_reserved = 7;
  req.cltAddr.s_addr = htonl(0x0A000002);
  std::strcpy(req.exchMember, "M1");
  std::strcpy(req.exchGroup, "G1");
  std::strcpy(req.exchTrader, "TR");
  std::strcpy(req.exchPasswd, "pw");
  // bSubscribe keeps its default of true, so the last two bytes are 01 and 00 and would show if
  // the two flags changed places.
  req.bResubscribe = false;
  req.m_unsent[0] = 9;  // never sent
  const Bytes named = Cat({NamedHeader(15),
                           {0x00},
                           Chars("net"),
                           {0x00, 10, 0, 0, 1},
                           Nested(req.prod),
                           Nested(req.srs),
                           Le32(7),
                           {0x00, 10, 0, 0, 2},
                           Chars("M1"),
                           Chars("G1"),
                           Chars("TR"),
                           Chars("pw"),
                           {0x01},
                           {0x00}});
  EXPECT_EQ(Hex(Named(req)), Hex(named));
  ReadNamedEverywhere<ProdPriceReq>(named, [](ProdPriceReq& back) {
    EXPECT_EQ(back.networkId, "net");
    EXPECT_EQ(back.address.s_addr, htonl(0x0A000001));
    EXPECT_EQ(back.prod.srs_exch_id, 3);
    EXPECT_EQ(back.m_reserved, 7);
    EXPECT_EQ(back.cltAddr.s_addr, htonl(0x0A000002));
    EXPECT_STREQ(back.exchPasswd, "pw");
    EXPECT_TRUE(back.bSubscribe);
    EXPECT_FALSE(back.bResubscribe);
    // The sender had 9 here. The reader still has 0, since the member is not part of the stream.
    EXPECT_EQ(back.m_unsent[0], 0);
  });
}

TEST(PriceRequests, ProductPriceStartGoldenBytes) {
  ProdPriceStart start;
  start.nContracts = 5;
  start.nPackets = -2;
  start.prod.srs_exch_id = 3;
  // Both counts go before the product. They are signed, so -2 is written as 0xFFFFFFFE and must be
  // read back as negative.
  const Bytes named = Cat({NamedHeader(71), {0x00}, Le32(5), Le32(0xFFFFFFFE), Nested(start.prod)});
  EXPECT_EQ(Hex(Named(start)), Hex(named));
  ReadNamedEverywhere<ProdPriceStart>(named, [](ProdPriceStart& back) {
    EXPECT_EQ(back.nContracts, 5);
    EXPECT_EQ(back.nPackets, -2);
    EXPECT_EQ(back.prod.srs_exch_id, 3);
  });
}

// The subscription passwords are shown as "********" in text forms; the wire carries them.
template <typename T>
void ExpectNoPasswordInText() {
  // T needs the character arrays exchPasswd and exchTrader. The trader name must be in the text,
  // so an empty text could not pass as one that hides the password.
  T req;
  std::strcpy(req.exchPasswd, "s3cret");
  std::strcpy(req.exchTrader, "TRADER01");
  const std::string text = TextFormOf(req);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("********"), std::string::npos);
  EXPECT_NE(text.find("TRADER01"), std::string::npos);
  const Bytes named = Named(req);
  EXPECT_NE(std::string(named.begin(), named.end()).find("s3cret"), std::string::npos);
}

TEST(PriceRequests, TextFormsShowNoPassword) {
  ExpectNoPasswordInText<ProdPriceReq>();
  ExpectNoPasswordInText<SrsPriceReq>();
}

}  // namespace
}  // namespace kx_trading_test
