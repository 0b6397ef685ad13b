/*
 * Checks the order message in its named and fast wire forms: exact bytes for a default order,
 * round trips for a filled one, and what a read does with attachments, old source codes and values
 * that do not fit. Filled supplies the sample order and ExpectFilledFields checks what a named
 * read must restore. A write can change the order it writes, by setting the routing key and adding
 * attachments, so tests that need the earlier state copy it first. The last part splits a default
 * order into header and members and puts lists of its own between them.
 */
#include "messages/trading/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Order;
using kx_core_ns::RoutingData;
using kx_core_ns::SAR_Order;
using kx_core_ns::SeriesFlag;
using kx_core_ns::SeriesID;
using kx_orders_and_fills_ns::IdentityRoutingTable;
using kx_stream_ns::StreamUnderflow;

const KX_UUID kApp{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

template <typename T>
Bytes C(T v) {
  return Compressed(v);
}

// Bytes after the nested header of a fast form.
Bytes FastBody(Streamable& object) {
  // The header takes 8 bytes. It is cut off because a part embedded in a larger fast form stands
  // there without one, so the rest can be pasted straight into the expected bytes.
  const Bytes fast = Fast(object);
  return Bytes(fast.begin() + 8, fast.end());
}

TEST(Order, DefaultNamedFormGoldenBytesAndReadBack) {
  Order order;
  SeriesID series;
  const Bytes date = Zeros(4);
  const Bytes time = Zeros(5);
  // The order of these parts is the wire format. The count 14 covers the entries up to 258; the
  // members follow without keys, so a reader knows them by position alone. C(32) is a space
  // character sent as a number, and -268435456 is 0xF0000000 as a signed 32-bit value, the marker
  // kNoValue. Entry 249 ends in 0x00 0x80, which is INT16_MIN in little-endian order.
  const Bytes expected = Cat({NamedHeader(159),
                              {14},
                              // The routing part, then the added fields.
                              Entry(252, U32Value(0)),
                              Entry(253, U32Value(0)),
                              Entry(257, U32Value(0)),
                              Entry(204, {}),
                              Entry(213, Value8(0)),
                              Entry(249, {'Q', 'E', 'L', 1, 0x00, 0x80}),
                              Entry(219, Value8(0)),
                              Entry(233, {}),
                              Entry(242, {}),
                              Entry(243, {}),
                              Entry(254, U32Value(0)),
                              Entry(255, {}),
                              Entry(256, U32Value(0)),
                              Entry(258, {}),
                              // The 72 members.
                              Nested(series),
                              C(0),
                              C(0),
                              C(0),
                              C(0),
                              C(32),
                              C(32),
                              C(32),
                              C(32),  // status .. restrict
                              C(32),
                              C(int8_t{'N'}),
                              C(32),
                              C(int32_t{'O'}),
                              C(0),  // side .. first source
                              C(0),
                              C(0),
                              C(0),
                              C(0),
                              C(0),
                              C(0),
                              C(0),
                              C(0),  // quantities
                              C(int64_t{-268435456}),
                              C(int64_t{-268435456}),
                              C(0),  // prices, trigger
                              Zeros(8),
                              Zeros(8),
                              C(uint64_t{0}),
                              Le32(0),
                              C(0),  // numbers .. flags
                              date,
                              time,
                              date,
                              time,
                              date,
                              time,
                              date,
                              time,
                              date,
                              time,
                              date,
                              time,
                              Le32(0),
                              {0},
                              {0},  // acct, cti_code, origin
                              {0},
                              {0},
                              {0},  // accounts, free text
                              {0},
                              {0},
                              {0},
                              {0},
                              {0},
                              {0},  // internal and exchange MGT
                              {0},
                              {0},
                              {0},
                              {0},  // counterparty, clearing member
                              Le32(0),
                              C(int32_t{'N'}),  // first source again, handling
                              {0},
                              {0},
                              {0},  // destination .. site order key
                              {0},
                              {0},
                              Le32(0),
                              C(0u),
                              C(32),  // parents, children, session, batchPolicies, fee
                              {0},
                              {0},
                              {0},
                              Le32(0xF0000000)});  // exchTransNo, user_name, trans_id, intended_qty
  EXPECT_EQ(Hex(Named(order)), Hex(expected));
  // The routing attachments stay on the writer; the added fields do not.
  EXPECT_EQ(order.AttachmentCount(), 4u);
  std::string value;
  // These are the four entries counted above. They remain because the write puts the routing part
  // into the order's own list, while the entries for the added fields are gone once it ends.
  for (int16_t key : {252, 253, 257, 204}) EXPECT_TRUE(order.GetAttachment(key, value)) << key;

  ReadNamedEverywhere<Order>(expected, [](Order& back) {
    EXPECT_FALSE(back.HasAttachmentList());
    EXPECT_EQ(back.limit_prc, kx_core_ns::kNoValue);
    EXPECT_EQ(back.intended_qty, kx_core_ns::kNoValue);
    EXPECT_EQ(back.price_check, 'N');
    EXPECT_EQ(back.m_attachedShort249, INT16_MIN);
    EXPECT_EQ(back.m_attachedByte219, 0);
    EXPECT_EQ(back.m_firstSourceCode, 0);
    // The mask is worked out by the read: the first source is 0 and the mask was empty, so bit 0
    // is set and the result is 1. In the fast form of a default order it stays 0.
    EXPECT_EQ(back.m_sourcesAppliedMask, 1u);
    EXPECT_EQ(back.m_blockShort448, -1);
  });
}

TEST(Order, DefaultFastFormGoldenBytes) {
  Order order;
  // The block is an image of the order's fixed fields, so the offsets below are positions in
  // memory. Adding or moving a field changes them and with them the fast format.
  Bytes block = Zeros(464);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&block[at], &v, 4); };
  for (size_t at : {16, 20, 24, 28, 36, 132}) put32(at, ' ');
  block[32] = ' ';
  block[34] = 'N';
  put32(40, 'O');
  // 0xF0000000 is kNoValue again, this time as a plain 32-bit word and not compressed.
  for (size_t at : {64, 84, 88}) put32(at, 0xF0000000);
  put32(140, 'N');
  // Two 0xFF bytes make the 16-bit value -1 at offset 448. Byte 450 stays 0 and byte 451 becomes
  // 0x80, which together read as INT16_MIN.
  block[448] = block[449] = 0xFF;
  block[451] = 0x80;
  SeriesID series;
  IdentityRoutingTable table;
  // The leading 5 counts the text entries 233, 242, 243, 255 and 258, each a key and a length of
  // 0. They are sent even when empty. The block and a second run of 88 bytes follow, each behind
  // its own 16-bit length, then the series, five empty variable parts and the identity table last.
  const Bytes expected =
      Cat({FastHeader(159), Le16(5), Le16(233), Le16(0),   Le16(242), Le16(0),
           Le16(243),       Le16(0), Le16(255), Le16(0),   Le16(258), Le16(0),
           Le16(464),       block,   Le16(88),  Zeros(88), Le16(0),   FastBody(series),
           Le16(0),         Le16(0), Le16(0),   Le16(0),   Le16(0),   FastBody(table)});
  EXPECT_EQ(Hex(Fast(order)), Hex(expected));
  EXPECT_FALSE(order.HasAttachmentList());
}

// Returns an order with sample values chosen to expose narrowing and lost signs: negative numbers,
// a key of all ones, a caretaker of 70000 that needs more than 16 bits, and an empty string inside
// parents. It holds no attachments until it is written. Changing a value here means changing
// ExpectFilledFields as well.
Order Filled() {
  Order o;
  o.order_status = 3;
  o.buy_sell = 'B';
  o.origin = 'X';
  o.limit_prc = -5;
  o.stop_prc = 123456;
  o.order_no = 0x0102030405060708u;
  o.order_key = 0xFFFFFFFFFFFFFFFFu;
  o.m_firstSourceAppliedToOrder = 3;
  o.m_holdOrderFeatures = 4;
  o.m_attachedByte213 = -2;
  // Copied without a terminator: the three letters fill the field, which takes at most 3 bytes,
  // and the next one takes 4.
  std::memcpy(o.m_attachedChars214, "ABC", 3);
  std::memcpy(o.m_attachedChars215, "WXYZ", 4);
  o.m_attachedByte219 = 1;
  o.m_attachedShort249 = 17;
  o.m_orderPassingState = 5;
  o.m_attachedValue256 = 0xDEADBEEF;
  std::strcpy(o.m_exchangeClearingAccount, "ACCOUNT");
  std::strcpy(o.exchange_order_id, "EX-1");
  o.order_date = {14, 12, 2026};
  o.time_exch = {250, 30, 15, 9};
  // These bytes and those at 460 lie in the fast block and have no place in the named form, so the
  // tests expect 7 and 9 after a fast read but 0 after a named one.
  o.m_blockBytes416[3] = 7;
  o.m_blockBytes460[0] = 9;
  o.SetKXMGT("MBR", "GRP", "TRD");
  o.SetExchangeMGT("XM", "XG", "XT");
  o.m_applicationID = kApp;
  o.m_brokerIdentifier = 7;
  o.m_companyIdentifier = 8;
  o.m_caretakerIdentifier = 70000;
  std::strcpy(o.srs.seriesKey, "KEY");
  o.parents = {"p1", ""};
  o.children = {"c1"};
  o.exchTransNo = "T9";
  o.user_name = "user";
  o.m_attachedText150 = "t150";
  o.m_attachedText233 = "t233";
  o.m_attachedText242 = "t242";
  o.m_attachedText243 = "t243";
  o.m_attachedText255 = "t255";
  o.m_attachedText258 = "t258";
  o.m_identityRoutingTable.m_identityContainer = {{1, 2}};
  return o;
}

// Shared by the tests that read a filled order by name. It demands an order without any
// attachment, so a caller that lets one survive must remove it before the call. Fields that the
// named form does not carry are left to the callers.
void ExpectFilledFields(const Order& back) {
  EXPECT_EQ(back.order_status, 3);
  EXPECT_EQ(back.buy_sell, 'B');
  EXPECT_EQ(back.origin, 'X');
  EXPECT_EQ(back.limit_prc, -5);
  EXPECT_EQ(back.stop_prc, 123456);
  EXPECT_EQ(back.order_no, 0x0102030405060708u);
  EXPECT_EQ(back.order_key, 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(back.m_holdOrderFeatures, 4);
  EXPECT_EQ(back.m_attachedByte213, -2);
  EXPECT_EQ(std::string(back.m_attachedChars214, 7), "ABCWXYZ");
  EXPECT_EQ(back.m_attachedByte219, 1);
  EXPECT_EQ(back.m_attachedShort249, 17);
  EXPECT_EQ(back.m_orderPassingState, 5);
  EXPECT_EQ(back.m_attachedValue256, 0xDEADBEEF);
  EXPECT_STREQ(back.m_exchangeClearingAccount, "ACCOUNT");
  EXPECT_STREQ(back.exchange_order_id, "EX-1");
  EXPECT_EQ(back.order_date, (kx_coreutils_ns::KXDate{14, 12, 2026}));
  EXPECT_EQ(back.time_exch.m_millisecond, 250);
  EXPECT_EQ(back.time_exch.m_hour, 9);
  EXPECT_STREQ(back.KXTrader(), "TRD");
  EXPECT_STREQ(back.ExchangeGroup(), "XG");
  EXPECT_EQ(back.m_applicationID, kApp);
  EXPECT_EQ(back.m_companyIdentifier, 8);
  EXPECT_EQ(back.m_caretakerIdentifier, 70000);
  // The writer sends the key as entry 204. The read takes the entry off the list but leaves the
  // field empty, so the reader does not end up with the clearing account there.
  EXPECT_TRUE(back.m_deprecatedRoutingKey.empty());
  EXPECT_STREQ(back.srs.seriesKey, "KEY");
  EXPECT_EQ(back.parents, (std::vector<std::string>{"p1", ""}));
  EXPECT_EQ(back.children, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(back.exchTransNo, "T9");
  EXPECT_EQ(back.user_name, "user");
  EXPECT_EQ(back.m_attachedText150, "t150");
  EXPECT_EQ(back.m_attachedText233, "t233");
  EXPECT_EQ(back.m_attachedText242, "t242");
  EXPECT_EQ(back.m_attachedText243, "t243");
  EXPECT_EQ(back.m_attachedText255, "t255");
  EXPECT_EQ(back.m_attachedText258, "t258");
  EXPECT_FALSE(back.HasAttachmentList());
  // Source 3 has no rule of its own: its bit.
  EXPECT_EQ(back.m_firstSourceCode, 3);
  // 1 << 3 is 8.
  EXPECT_EQ(back.m_sourcesAppliedMask, 8u);
}

TEST(Order, FilledNamedFormRoundTripsAndKeepsTheRoutingAttachments) {
  Order order = Filled();
  const Bytes named = Named(order);
  // The routing key is the clearing account; 204 and the routing values stay on the writer.
  EXPECT_EQ(order.m_deprecatedRoutingKey, "ACCOUNT");
  std::string value;
  EXPECT_TRUE(order.GetAttachment(RoutingData::kRoutingKeyKey, value));
  EXPECT_EQ(value, "ACCOUNT");
  for (int16_t key : {180, 205, 206, 252, 253, 257})
    EXPECT_TRUE(order.GetAttachment(key, value)) << key;
  // Three more than for a default order: 180, 205 and 206 are added once the application, broker
  // and company identifiers are set, next to 204, 252, 253 and 257.
  EXPECT_EQ(order.AttachmentCount(), 7u);
  // A second write puts the same attachments again: the same bytes.
  EXPECT_EQ(Hex(Named(order)), Hex(named));

  ReadNamedEverywhere<Order>(named, [](Order& back) {
    ExpectFilledFields(back);
    // Never sent by name.
    EXPECT_TRUE(back.m_identityRoutingTable.m_identityContainer.empty());
    EXPECT_EQ(back.m_blockBytes416[3], 0);
    EXPECT_EQ(back.m_blockBytes460[0], 0);
  });
}

// The members of a named write go in place in runs, the series among them while it is in its
// usual shape; a run without room, or holding a series in another shape, is split or written
// member by member. Each shape gives the same bytes on a buffer, on block chains that cut the runs
// at different places and through the protocol, and reads back.
TEST(Order, NamedWriteInRunsMatchesTheMemberByMemberWriteForEveryShape) {
  // The lambdas below capture this by reference, so it has to outlive the list of shapes. Its 300
  // characters exceed the two smaller block sizes, so the text itself is cut there.
  const std::string longText(300, 't');
  struct Shape {
    std::string name;
    std::function<void(Order&)> change;
  };
  std::vector<Shape> shapes = {
      {"filled", [](Order&) {}},
      {"series attachment", [](Order& o) { o.srs.SetAttachment(999, "x"); }},
      {"series full name", [](Order& o) { o.srs.SetFullSeriesName("A LONGER FULL SERIES NAME"); }},
      {"series full name is its name",
       [](Order& o) {
         // The full name equals the short one here, a separate shape from a full name that
         // differs.
         std::strcpy(o.srs.seriesName, "NAME");
         o.srs.SetFullSeriesName("NAME");
       }},
      {"series flags", [](Order& o) { o.srs.SetFlagLetter(SeriesFlag::kOptionType, 'C'); }},
      {"gateway data",
       [](Order& o) {
         const uint8_t gateway[3] = {1, 2, 3};
         ASSERT_TRUE(o.srs.SetGatewayData(gateway, 3));
       }},
      {"product attachment", [](Order& o) { o.srs.prod.SetAttachment(998, "y"); }},
      {"product groups",
       [](Order& o) {
         o.srs.prod.prod_group = {1, -2, 70000};
       }},
      {"full character fields",
       [](Order& o) {
         // No terminator is left in these fields, so a write that looks for a NUL must stop at the
         // field's size.
         std::memset(o.exchange_order_id, 'E', sizeof o.exchange_order_id);
         std::memset(o.srs.seriesKey, 'K', sizeof o.srs.seriesKey);
         std::memcpy(o.srs.currency_code, "EURO", 4);
       }},
      {"character fields with a NUL inside",
       [](Order& o) {
         std::strcpy(o.destination, "A");
         // The result is A, NUL, B: there is content behind the end of the string. A run and a
         // member-by-member write have to treat that byte alike, or their bytes differ.
         o.destination[2] = 'B';
         std::strcpy(o.srs.prod.prod_chr, "P");
         o.srs.prod.prod_chr[15] = 'Q';
       }},
      {"long texts",
       [&](Order& o) {
         o.exchTransNo = longText;
         o.parents = {longText, "", "p"};
       }},
      {"no sequences",
       [](Order& o) {
         o.parents.clear();
         o.children.clear();
       }},
  };
  // The 18 lengths move whatever follows the name along one byte at a time, so the edges of runs
  // and blocks fall on different places. n is captured by value because the change runs after this
  // loop has ended.
  for (size_t n = 0; n <= 17; ++n)
    shapes.push_back({"user name of " + std::to_string(n),
                      [n](Order& o) { o.user_name = std::string(n, 'u'); }});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Order order = Filled();
    shape.change(order);
    // Taken before the write, which alters the order. Each block size then starts from the same
    // untouched state, and the fields read back are compared with this copy.
    Order before;
    before = order;
    const Bytes bytes = Named(order);
    for (size_t block : {48, 200, 600}) {
      Order copy;
      copy = before;
      kx_stream_ns::MemoryStreamingWriter writer(block);
      {
        // The inner scope ends the stream before the writer's bytes are collected.
        ObjectStream s(writer);
        s.InsertObject("object", copy);
      }
      EXPECT_EQ(Hex(writer.Bytes()), Hex(bytes)) << "blocks of " << block;
    }
    Order back;
    ReadNamed(back, bytes);
    EXPECT_EQ(back.exchTransNo, before.exchTransNo);
    EXPECT_EQ(back.user_name, before.user_name);
    EXPECT_EQ(back.parents, before.parents);
    EXPECT_EQ(back.srs.prod.prod_group, before.srs.prod.prod_group);
    // Compares the whole field by size and not as a C string, since one shape fills it without a
    // terminator.
    EXPECT_EQ(std::string(back.exchange_order_id, sizeof back.exchange_order_id),
              std::string(before.exchange_order_id, sizeof before.exchange_order_id));
    EXPECT_EQ(back.srs.series_flags, before.srs.series_flags);
  }
}

TEST(Order, HeldAttachmentUnderAnAddedKeyIsWrittenOverInItsPlaceAndDropped) {
  Order order = Filled();
  // The list now holds 233 and then 999, before the write adds anything. Key 233 belongs to a
  // field, so the field's text must win over "stale"; 999 belongs to none and is passed through.
  order.SetAttachment(Order::kText233Key, std::string("stale"));
  order.SetAttachment(999, std::string("kept"));
  const Bytes named = Named(order);
  std::string value;
  EXPECT_FALSE(order.GetAttachment(Order::kText233Key, value));
  EXPECT_TRUE(order.GetAttachment(999, value));
  // First in the list, where the held entry stood, with the field's value; only once.
  const Bytes entry = Entry(Order::kText233Key, Text("t233"));
  const auto at = std::search(named.begin(), named.end(), entry.begin(), entry.end());
  const Bytes app = Entry(RoutingData::kApplicationIdKey, UuidValue(kApp));
  EXPECT_LT(at, std::search(named.begin(), named.end(), app.begin(), app.end()));
  // Searching on from one byte past the match finds nothing more, so the key was not appended a
  // second time.
  EXPECT_EQ(std::search(at + 1, named.end(), entry.begin(), entry.end()), named.end());
  ReadNamedEverywhere<Order>(named, [](Order& back) {
    std::string kept;
    EXPECT_TRUE(back.GetAttachment(999, kept));
    EXPECT_EQ(kept, "kept");
    // ExpectFilledFields insists on an order without attachments, so the one that rightly survived
    // is removed first.
    back.RemoveAttachment(999);
    ExpectFilledFields(back);
  });
}

TEST(Order, HeldAttachmentUnderAnAddedKeyWhoseValueIsTooLongIsWrittenAndDropped) {
  Order order = Filled();
  order.SetAttachment(Order::kText233Key, std::string("stale"));
  // One byte over the limit, so the text cannot become an attachment. The held "stale" is sent in
  // its place and is still taken off the order afterwards, just like a value that was written
  // over.
  order.m_attachedText233.assign(CoreClass::kMaxAttachmentSize + 1, 'x');
  const Bytes named = Named(order);
  std::string value;
  EXPECT_FALSE(order.GetAttachment(Order::kText233Key, value));
  const Bytes entry = Entry(Order::kText233Key, Text("stale"));
  EXPECT_NE(std::search(named.begin(), named.end(), entry.begin(), entry.end()), named.end());
}

TEST(Order, FastFormKeepsEveryBlockField) {
  Order order = Filled();
  order.m_sourcesAppliedMask = 0x40;  // sent as it stands, not derived again
  // Source 5 is an old code that a named read with an empty mask turns into 6. Here it has to
  // arrive as 5, because the fast form copies the block and applies no rules.
  order.m_firstSourceAppliedToOrder = 5;
  Order back;
  ReadFast(back, Fast(order));
  const kx_core_ns::detail::OrderBlockCopyableBase& sent = order;
  const kx_core_ns::detail::OrderBlockCopyableBase& got = back;
  // Comparing the bytes of the base part covers all its fields at once, among them the two byte
  // arrays that the named form leaves out.
  EXPECT_EQ(std::memcmp(&got, &sent, sizeof sent), 0);
  EXPECT_EQ(back.m_identityRoutingTable.m_identityContainer,
            order.m_identityRoutingTable.m_identityContainer);
  EXPECT_EQ(back.m_attachedText258, "t258");
  EXPECT_EQ(back.m_attachedText150, "t150");
  EXPECT_EQ(back.parents, order.parents);
  EXPECT_FALSE(back.HasAttachmentList());
  EXPECT_TRUE(back.m_deprecatedRoutingKey.empty());
  EXPECT_STREQ(back.ExchangeTrader(), "XT");

  // With attachments held (a named write leaves the routing ones) the texts join the list.
  Order held = Filled();
  // Key 7 belongs to no field and stays on the list at both ends. Key 242 gives way to the field's
  // text on the wire, and the reader moves it into the field, which leaves a count of 1.
  held.SetAttachment(7, "kept");
  held.SetAttachment(Order::kText242Key, "replaced");
  Order heldBack;
  ReadFast(heldBack, Fast(held));
  EXPECT_EQ(heldBack.m_attachedText242, "t242");
  EXPECT_EQ(heldBack.m_attachedText258, "t258");
  std::string value;
  EXPECT_TRUE(heldBack.GetAttachment(7, value));
  EXPECT_EQ(heldBack.AttachmentCount(), 1u);
  EXPECT_EQ(held.AttachmentCount(), 1u);  // the added keys are removed again, 242 too
}

// The usual order is written in one pass, anything else part by part: both roads give the same
// bytes. An identity table with entries takes the part-by-part road; it is the last part, so the
// bytes before it must agree. Every variable part is filled, and a buffer starting small must grow.
TEST(Order, OnePassFastWriteMatchesThePartByPartWrite) {
  Order order = Filled();
  order.srs.SetFullSeriesName("A FULL SERIES NAME LONGER THAN SEVENTEEN");
  const uint8_t gateway[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(order.srs.SetGatewayData(gateway, 5));
  order.srs.prod.prod_group = {3, -4};
  // Filled puts one pair into the identity table, so this write takes the part-by-part road. It
  // must happen before the table is cleared below.
  const Bytes partByPart = Fast(order);
  // 14 bytes: three 16-bit words, the last being the count 1, and then the pair 1 and 2. An empty
  // table needs just the three words, 6 bytes, so swapping the tails turns one result into the
  // other.
  const Bytes tableWithOneEntry = Cat({Le16(0), Le16(0), Le16(1), Le32(1), Le32(2)});
  // Guards the subtraction in the expected bytes: with a shorter form the end iterator would lie
  // before the beginning.
  ASSERT_GT(partByPart.size(), tableWithOneEntry.size());

  order.m_identityRoutingTable.m_identityContainer.clear();
  // Starts at 16 bytes, far less than the block alone needs, so the write must enlarge it. The
  // data pointer is read after the write for that reason.
  FastStreamBuffer small(16, true);
  FastInsertContext c(small);
  order.InsertFaster(c);
  const Bytes onePass(small.data, small.data + small.length);
  const Bytes expected =
      Cat({Bytes(partByPart.begin(), partByPart.end() - tableWithOneEntry.size()),
           Cat({Le16(0), Le16(0), Le16(0)})});
  EXPECT_EQ(Hex(onePass), Hex(expected));

  Order back;
  ReadFast(back, onePass);
  // Asserted, not just expected, because the next line follows the pointer.
  ASSERT_NE(back.srs.FullSeriesName(), nullptr);
  EXPECT_EQ(*back.srs.FullSeriesName(), *order.srs.FullSeriesName());
  ASSERT_NE(back.srs.GatewayData(), nullptr);
  EXPECT_EQ(back.srs.GatewayData()->m_length, 5);
  EXPECT_EQ(back.srs.prod.prod_group, order.srs.prod.prod_group);
  EXPECT_EQ(back.children, order.children);
  EXPECT_EQ(back.m_attachedText233, "t233");
  EXPECT_EQ(order.m_deprecatedRoutingKey, "ACCOUNT");
}

TEST(Order, SourceRulesAfterANamedRead) {
  struct Case {
    int32_t sent;
    bool send219;
    int32_t first;
    int16_t code;
    uint64_t mask;
    int8_t byte219;
  };
  // For 5 the read yields source 6, code 6 and mask 1 << 6, which is 0x40; for 9 the mask 0x80200
  // is bits 19 and 9. The last case fixes the order of steps: source 7 is flagged by default,
  // source 0 is not, so a 1 in byte 219 shows that the default was chosen before 7 became 0.
  const Case cases[] = {
      {5, true, 6, 6, 0x40, 0},          // an old code stands for a newer one
      {9, false, 9, 19, 0x80200, 0},     // 219 absent: 9 is not flagged by default
      {19, false, 19, 19, 1u << 19, 1},  // 19 is
      {7, false, 0, 0, 1, 1},            // the default uses the source as sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    Order order;
    order.m_firstSourceAppliedToOrder = c.sent;
    Bytes named = Named(order);
    if (!c.send219) named = Replace(named, Entry(219, Value8(0)), {});
    // Byte 8 is the attachment count, right behind the header, and small enough to fit in one
    // byte. It has to match the entries present, or the reader would take the start of the members
    // for another entry.
    named[8] = 13;  // one entry fewer
    if (c.send219) named[8] = 14;
    Order back;
    ReadNamed(back, named);
    EXPECT_EQ(back.m_firstSourceAppliedToOrder, c.first);
    EXPECT_EQ(back.m_firstSourceCode, c.code);
    EXPECT_EQ(back.m_sourcesAppliedMask, c.mask);
    EXPECT_EQ(back.m_attachedByte219, c.byte219);
  }
  // With a history already set nothing is derived.
  Order order;
  order.m_firstSourceAppliedToOrder = 5;
  Order back;
  // A mask that is not empty stops the rules: 5 stays 5 and the 2 is kept, although the message
  // came in by name.
  back.m_sourcesAppliedMask = 2;
  ReadNamed(back, Named(order));
  EXPECT_EQ(back.m_firstSourceAppliedToOrder, 5);
  EXPECT_EQ(back.m_sourcesAppliedMask, 2u);
}

TEST(Order, ValuesThatDoNotFitTheirFieldsAreRefused) {
  Order order;
  // A value that is easy to find: Replace looks for these bytes in the message, so the pattern
  // should not occur elsewhere in a default order.
  order.limit_prc = 0x12345678;
  std::memcpy(order.m_attachedChars214, "ABC", 3);
  const Bytes named = Named(order);
  const Bytes limit = C(int64_t{0x12345678});
  struct Case {
    Bytes from;
    Bytes to;
    std::string text;
  };
  // 0x80000000 is one above the largest 32-bit integer and -0x80000001 one below the smallest, so
  // both limits are tested at their edge. The third case sends four letters for a field of three;
  // the read refuses them and does not cut them short.
  const Case cases[] = {
      {limit, C(int64_t{0x80000000}), "compressed value is larger than type accepts"},
      {limit, C(int64_t{-0x80000001LL}), "compressed value is smaller than type accepts"},
      {Entry(214, Text("ABC")), Entry(214, Text("ABCD")),
       "stream underflow: attachment 214 of 4 bytes exceeds its field of 3"},
  };
  for (const Case& c : cases) {
    Order back;
    EXPECT_EQ(
        ThrownText<std::runtime_error>([&] { ReadNamed(back, Replace(named, c.from, c.to)); }),
        c.text);
  }
  // In range, including the absent-value marker.
  Order back;
  // INT32_MIN is the lowest value accepted, the neighbour of the one refused above. It is a value
  // of its own and not kNoValue.
  ReadNamed(back, Replace(named, limit, C(int64_t{INT32_MIN})));
  EXPECT_EQ(back.limit_prc, INT32_MIN);
  EXPECT_EQ(back.stop_prc, kx_core_ns::kNoValue);
  EXPECT_EQ(std::string(back.m_attachedChars214, 3), "ABC");
}

TEST(Order, IdentityTableArrivesAsAttachment208) {
  Order order;
  IdentityRoutingTable table;
  table.m_identityContainer = {{5, 6}};
  bool stored = false;
  // A named write does not send the table field, so the table is hung on as an attachment by hand.
  // The flag tells whether it was stored; without it there would be nothing to send. The read
  // moves the table into its field and takes the entry off the list.
  order.SetAttachmentValue(Order::kIdentityTableKey, table, stored);
  ASSERT_TRUE(stored);
  Order back;
  ReadNamed(back, Named(order));
  EXPECT_EQ(back.m_identityRoutingTable.m_identityContainer, table.m_identityContainer);
  EXPECT_FALSE(back.HasAttachmentList());
}

TEST(Order, ClearAndTheListClass) {
  Order order = Filled();
  order.Clear();
  EXPECT_EQ(order.limit_prc, kx_core_ns::kNoValue);
  EXPECT_TRUE(order.parents.empty());
  EXPECT_FALSE(order.HasAttachmentList());

  SAR_Order list;
  // A new list already has one order in it, which is why element 0 can be assigned without adding
  // any.
  EXPECT_EQ(list.GetSize(), 1u);
  list.GetArray()[0] = Filled();
  Bytes named = Named(list);
  ReadThroughRegistry<SAR_Order>(named, [](SAR_Order& back) {
    ASSERT_EQ(back.GetSize(), 1u);
    ExpectFilledFields(back.GetArray()[0]);
  });
}

// The list of a named read as the only variable: the order's members follow a list built entry
// by entry, read on every back end into an order that held fields and attachments before.
struct ListEntry {
  int16_t key;
  // The bytes of the value as they go on the wire; Entry puts the key and the length in front when
  // the message is built.
  Bytes value;
};
using HeldList = std::vector<std::pair<int16_t, std::string>>;

HeldList ListOf(const CoreClass& message) {
  HeldList list;
  int16_t key = 0;
  std::string value;
  // Goes by index until the call reports no more entries, so the pairs come out in list order and
  // a test can check places as well as contents.
  for (int i = 0; message.GetAttachmentAt(i, key, value); ++i) list.emplace_back(key, value);
  return list;
}

// Takes the length from the range, so zero bytes inside a binary value such as an identifier are
// kept.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The named form of a default order split into its class header and its members.
struct OrderParts {
  Bytes header;
  Bytes members;
};
// Walks over the list to find where the members begin, instead of relying on a fixed length. For a
// default order it skips 14 entries, each a 2-byte key, a compressed length and the value. The
// decoder moves p past what it reads, so the steps cannot change places.
OrderParts DefaultOrderParts() {
  Order order;
  const Bytes named = Named(order);
  const uint8_t* p = named.data() + 8;
  const uint8_t* end = named.data() + named.size();
  uint64_t count = 0;
  EXPECT_TRUE(kx_stream_ns::DecodeCompressedBitsIn(p, end, 4, false, count));
  for (uint64_t i = 0; i < count; ++i) {
    p += 2;
    uint64_t length = 0;
    EXPECT_TRUE(kx_stream_ns::DecodeCompressedBitsIn(p, end, 4, false, length));
    p += length;
  }
  return {Bytes(named.begin(), named.begin() + 8), Bytes(p, end)};
}

TEST(Order, NamedReadTakesItsKeysFromTheListAndKeepsTheOthersInOrder) {
  const OrderParts parts = DefaultOrderParts();
  const Bytes uuid = UuidValue(kApp);
  const std::string tooLong(CoreClass::kMaxAttachmentSize + 1, 'L');
  enum Cut { kWhole, kInLastValue, kInMembers };
  struct Case {
    const char* name;
    std::vector<ListEntry> entries;
    Cut cut;
    std::string error;  // the exception's text; "underflow" for any StreamUnderflow
    // The attachments expected on the order after the read, in order, including those left behind
    // by a failed one.
    HeldList left;
    std::function<void(const Order&)> check;
    // Last, and with a default, so that a case which sends an honest count can leave it out.
    uint32_t count = UINT32_MAX;  // the count sent, when not the number of entries
  };
  const std::vector<Case> cases = {
      {"no list: absent, texts kept, 219 by the source rule, routing values reset",
       {},
       kWhole,
       "",
       {},
       [](const Order& o) {
         // Even a message without a list clears the held one: entry 77 is gone. Absent keys differ
         // by kind, as texts and 213 keep their old values while the identifiers go back to nil or
         // 0. Byte 219 becomes 0, the default for source 0.
         EXPECT_FALSE(o.HasAttachmentList());
         EXPECT_EQ(o.m_attachedText233, "old");
         EXPECT_EQ(o.m_attachedByte213, 9);
         EXPECT_EQ(std::string(o.m_attachedChars214, 3), "ZZZ");
         EXPECT_EQ(o.m_attachedByte219, 0);
         EXPECT_TRUE(o.m_applicationID.IsNil());
         EXPECT_EQ(o.m_brokerIdentifier, 0);
         EXPECT_EQ(o.m_caretakerIdentifier, 0);
       }},
      {"known and unknown keys: the unknown ones replace the held list, in order",
       {{500, Text("a")},
        {233, Text("x")},
        {-3, Text("b")},
        {213, Value8(5)},
        {214, Text("DE")},
        {219, Value8(-1)},
        {501, {}}},
       kWhole,
       "",
       {{500, "a"}, {-3, "b"}, {501, ""}},
       [](const Order& o) {
         EXPECT_EQ(o.m_attachedText233, "x");
         EXPECT_EQ(o.m_attachedText242, "old");
         EXPECT_EQ(o.m_attachedByte213, 5);
         // Two letters came for a field of three, so D and E are written and the old Z behind them
         // stays.
         EXPECT_EQ(std::string(o.m_attachedChars214, 3), "DEZ");
         EXPECT_EQ(o.m_attachedByte219, -1);
       }},
      {"duplicates: the later value wins, in the place of the first",
       {{233, Text("first")},
        {600, Text("u1")},
        {601, Text("v")},
        {233, Text("second")},
        {600, Text("u2")},
        {256, U32Value(1)},
        {256, U32Value(2)}},
       kWhole,
       "",
       {{600, "u2"}, {601, "v"}},
       [](const Order& o) {
         // 233 arrives as "first" and then as "second", and the field gets the later one. Key 600
         // shows the same for entries that stay: "u2" replaces "u1" but still stands before 601.
         EXPECT_EQ(o.m_attachedText233, "second");
         EXPECT_EQ(o.m_attachedValue256, 2u);
       }},
      {"empty and undecodable values are taken, values kept, texts emptied",
       {{256, {}}, {254, Text("xy")}, {233, {}}, {249, U16Value(0x1234)}, {204, Text("ACC")}},
       kWhole,
       "",
       {},
       [](const Order& o) {
         // Nothing could be decoded for 256 and 254, so 77 and 66 stay, yet their entries are
         // consumed and do not remain on the list. For a text an empty value is valid and clears
         // the field. Entry 204 is consumed too, without filling the routing key.
         EXPECT_EQ(o.m_attachedValue256, 77u);
         EXPECT_EQ(o.m_orderPassingState, 66);
         EXPECT_EQ(o.m_attachedText233, "");
         EXPECT_EQ(o.m_attachedShort249, 0x1234);
         EXPECT_EQ(o.m_deprecatedRoutingKey, "");
       }},
      {"routing values",
       {{205, U16Value(7)},
        {180, uuid},
        {206, U16Value(0xFFFF)},
        {252, U32Value(70000)},
        {253, U32Value(0xFFFFFFFF)},
        {257, U32Value(3)}},
       kWhole,
       "",
       {},
       [](const Order& o) {
         EXPECT_EQ(o.m_applicationID, kApp);
         EXPECT_EQ(o.m_brokerIdentifier, 7);
         // 0xFFFF is read into a signed 16-bit value and becomes -1; 0xFFFFFFFF does the same at
         // 32 bits below.
         EXPECT_EQ(o.m_companyIdentifier, -1);
         EXPECT_EQ(o.m_caretakerIdentifier, 70000);
         EXPECT_EQ(o.m_previousCaretakerIdentifier, -1);
         EXPECT_EQ(o.m_originalCaretakerIdentifier, 3);
       }},
      {"214 too long: refused after the members, the keys not yet taken stay in place",
       {{500, Text("a")},
        {150, Text("t150")},
        {214, Text("ABCD")},
        {233, Text("x")},
        {180, uuid},
        {215, Text("WXYZ")},
        {501, Text("b")}},
       kWhole,
       "stream underflow: attachment 214 of 4 bytes exceeds its field of 3",
       {{500, "a"}, {150, "t150"}, {214, "ABCD"}, {180, Str(uuid)}, {501, "b"}},
       [](const Order& o) {
         // Fields are filled in a set order of keys, not in list order. 233 and 215 come later in
         // the list than 214 and are already taken when it fails; 150 comes earlier and is still
         // there. Code that catches the error therefore finds an order that is partly filled.
         EXPECT_EQ(o.m_attachedText233, "x");
         EXPECT_EQ(std::string(o.m_attachedChars215, 4), "WXYZ");
         EXPECT_EQ(o.m_attachedText150, "old");
         EXPECT_EQ(o.limit_prc, kx_core_ns::kNoValue);  // the members were read
       }},
      {"215 too long",
       {{215, Text("VWXYZ")}, {214, Text("D")}, {258, Text("t")}},
       kWhole,
       "stream underflow: attachment 215 of 5 bytes exceeds its field of 4",
       {{215, "VWXYZ"}, {214, "D"}},
       [](const Order& o) { EXPECT_EQ(o.m_attachedText258, "t"); }},
      {"a value longer than an attachment may be: the entries before it stay, nothing taken",
       {{233, Text("x")}, {700, Text("y")}, {600, Text(tooLong)}, {601, Text("z")}},
       kWhole,
       "stream underflow: Invalid brisko attachment element size",
       {{233, "x"}, {700, "y"}},
       [](const Order& o) { EXPECT_EQ(o.m_attachedText233, "old"); }},
      {"a count above the limit leaves the held list",
       {},
       kWhole,
       "stream underflow: Invalid brisko attachment size",
       {{77, "held"}},
       nullptr,
       0x6001},
      {"cut in the list: the entries read stay, nothing taken",
       {{233, Text("x")}, {600, Text("yy")}, {601, Text("zzz")}},
       kInLastValue,
       "underflow",
       {{233, "x"}, {600, "yy"}},
       [](const Order& o) { EXPECT_EQ(o.m_attachedText233, "old"); }},
      {"cut in the members: the whole list stays, nothing taken",
       {{233, Text("x")}, {600, Text("y")}, {213, Value8(5)}},
       kInMembers,
       "underflow",
       {{233, "x"}, {600, "y"}, {213, Str(Value8(5))}},
       [](const Order& o) {
         // All three entries were read, but moving them into fields waits until the members are
         // complete, so a message cut short changes none of these fields.
         EXPECT_EQ(o.m_attachedText233, "old");
         EXPECT_EQ(o.m_attachedByte213, 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may announce a count that differs from its entries. 0x6001 is refused before the list
    // is replaced, so there the held 77 survives.
    Bytes list = Compressed(c.count != UINT32_MAX ? c.count : uint32_t(c.entries.size()));
    for (const ListEntry& e : c.entries) list = Cat({list, Entry(e.key, e.value)});
    Bytes bytes = Cat({parts.header, list, parts.members});
    // The last value in that case is "zzz", so dropping two bytes leaves one of its three letters
    // and a length that promises more.
    if (c.cut == kInLastValue) bytes.resize(parts.header.size() + list.size() - 2);
    // The list is whole here and three bytes of the members follow, which is too few for the
    // series at their start.
    if (c.cut == kInMembers) bytes.resize(parts.header.size() + list.size() + 3);
    kx_stream_test::ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
      SCOPED_TRACE(backEnd);
      Order o;
      // Set beforehand to values that the messages do not send, so that a kept field, a reset
      // field and a filled field can be told apart.
      o.m_attachedText150 = o.m_attachedText233 = o.m_attachedText242 = "old";
      o.m_attachedByte213 = 9;
      std::memcpy(o.m_attachedChars214, "ZZZ", 3);
      o.m_attachedValue256 = 77;
      o.m_orderPassingState = 66;
      o.m_applicationID = kApp;
      o.m_brokerIdentifier = 5;
      o.m_caretakerIdentifier = 6;
      // Shows whether the read replaced the list: 77 is still there only if the read gave up
      // before touching it.
      o.SetAttachment(77, std::string("held"));
      std::string error;
      try {
        s.ExtractObject("object", o);
      } catch (const StreamUnderflow& e) {
        error = c.error == "underflow" ? "underflow" : e.what();
      } catch (const std::exception& e) {
        // The prefix makes an exception of another type fail the comparison below, whatever its
        // text.
        error = std::string("other: ") + e.what();
      }
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(ListOf(o), c.left);
      // The case with the excessive count has no check, and calling an empty std::function would
      // throw.
      if (c.check) c.check(o);
    });
  }
}

}  // namespace
}  // namespace kx_trading_test
