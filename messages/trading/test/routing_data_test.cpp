/*
 * Checks how the MGT texts and routing values get from a RoutingData onto the wire and back. The
 * setters fill it, cutting long texts and refusing null ones with a log line, which Capture
 * collects in g_lines while the hook is set. From there the values go out as attachments of a
 * carrier, put into its list by PrepareRoutingWrite or handed to StreamOutWithValues by
 * KeepRoutingValues, or as plain members through RoutingDataAsADataMember. RoutingCarrier can
 * write either way, so one carrier serves as the reference for another. The last test covers
 * KX_UUID, whose header depends on whether it stands alone.
 */
#include "messages/trading/routing_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hooks/core_log_hook.h"
#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::ExchangeMgtForm;
using kx_core_ns::RoutingData;
using kx_core_ns::RoutingDataAsADataMember;
using kx_stream_ns::StreamUnderflow;

const KX_UUID kApp{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// The hook is a plain function, so what it captures has to live outside the test. The test empties
// this list before it sets the hook.
std::vector<std::pair<unsigned, std::string>> g_lines;
void Capture(kx_core_ns::CoreLogTarget, int, unsigned id, const std::string& text) {
  g_lines.emplace_back(id, text);
}

TEST(RoutingData, MgtSetters) {
  RoutingData r;
  // 20 characters are cut to 11 and "GROUP" to "GRO", in line with fields of 12 and 4 bytes that
  // keep their last byte for the NUL.
  r.SetKXMGT("ABCDEFGHIJKLMNOPQRST", "GROUP", "T");
  EXPECT_STREQ(r.KXMember(), "ABCDEFGHIJK");
  EXPECT_STREQ(r.KXGroup(), "GRO");
  EXPECT_STREQ(r.KXTrader(), "T");

  g_lines.clear();
  // The former hook is put back right after the two calls, before the checks, so an ASSERT that
  // ends the test cannot leave Capture installed.
  const auto previous = kx_core_ns::SetCoreLogHook(&Capture);
  // One null refuses the whole call: "X" and "Y" are not taken either, and the member keeps its
  // earlier value. Each refused call logs one line, with different ids for the KX and the exchange
  // details.
  r.SetKXMGT("X", nullptr, "Y");
  r.SetExchangeMGT(nullptr, "G", "T");
  kx_core_ns::SetCoreLogHook(previous);
  EXPECT_STREQ(r.KXMember(), "ABCDEFGHIJK");
  EXPECT_STREQ(r.ExchangeGroup(), "");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].first, 10004205u);
  EXPECT_EQ(g_lines[0].second,
            "Routing Data failed to set MGT data for KX details due to invalid parameters.");
  EXPECT_EQ(g_lines[1].first, 10004206u);

  r.SetExchangeMGT("EM", "EG", "ET");
  r.SetExchangeMGT(r.ExchangeMember(), "G2", r.ExchangeTrader());  // own storage: unchanged
  EXPECT_STREQ(r.ExchangeMember(), "EM");
  EXPECT_STREQ(r.ExchangeGroup(), "G2");
  EXPECT_STREQ(r.ExchangeTrader(), "ET");
}

TEST(RoutingData, MemberFormPutsNoExchangeAttachments) {
  RoutingData r;
  r.m_companyIdentifier = -2;
  CoreClass carrier;
  r.PrepareRoutingWrite(carrier, ExchangeMgtForm::kMembers);
  std::vector<int16_t> keys;
  int16_t key = 0;
  std::string value;
  for (int i = 0; carrier.GetAttachmentAt(i, key, value); ++i) keys.push_back(key);
  // 206 is listed because the company is not 0, while 252, 253, 257 and 204 go out unset. The
  // member form leaves out the exchange entries 138 to 140.
  EXPECT_EQ(keys, (std::vector<int16_t>{206, 252, 253, 257, 204}));
  EXPECT_TRUE(carrier.GetAttachment(206, value));
  EXPECT_EQ(Text(value), U16Value(0xFFFE));
  r.RemoveRoutingAttachments(carrier);
  EXPECT_FALSE(carrier.HasAttachmentList());
}

// Writes its list with the routing values kept through StreamOutWithValues or, as the reference,
// put by PrepareRoutingWrite.
struct RoutingCarrier : CoreClass {
  RoutingData routing;
  ExchangeMgtForm form = ExchangeMgtForm::kMembers;
  bool reference = false;
  kx_stream_ns::ObjectStream& Stream(kx_stream_ns::ObjectStream& s, int insert) override {
    // A read and the reference both use the base class. The reference first puts the values into
    // the list and leaves them there, which is the state the direct way must match.
    if (!insert || reference) {
      if (insert) routing.PrepareRoutingWrite(*this, form);
      return CoreClass::Stream(s, insert);
    }
    kx_stream_ns::WrittenValues<RoutingData::kExchangeMemberKey, RoutingData::kExchangeGroupKey,
                                RoutingData::kExchangeTraderKey, RoutingData::kApplicationIdKey,
                                RoutingData::kBrokerKey, RoutingData::kCompanyKey,
                                RoutingData::kCaretakerKey, RoutingData::kPreviousCaretakerKey,
                                RoutingData::kOriginalCaretakerKey, RoutingData::kRoutingKeyKey>
        values;
    // bytes lives until the end of this function, so it is still there while StreamOutWithValues
    // runs.
    const RoutingData::RoutingValueBytes bytes(routing);
    routing.KeepRoutingValues(values, bytes, form);
    StreamOutWithValues(s, values.View());
    return s;
  }
};

TEST(RoutingData, KeptRoutingValuesWriteAndStayAsPrepareRoutingWritePutsThem) {
  // Successive writes of one carrier: values set, changed, and back to those not sent (a nil
  // application id, broker and company 0), after an entry of the carrier's own.
  const auto change = [](RoutingData& r, int step) {
    // Step 0 changes nothing, so the first write is that of unset values.
    if (step == 1) {
      r.m_applicationID = kApp;
      r.m_brokerIdentifier = -1;
      r.m_companyIdentifier = 5;
      r.m_caretakerIdentifier = 7;
      r.m_deprecatedRoutingKey = "ACC";
      r.SetExchangeMGT("EM", "EG", "ET");
    } else if (step == 2) {
      r.m_applicationID = KX_UUID{};
      r.m_brokerIdentifier = 0;
      r.m_caretakerIdentifier = 8;
      r.m_originalCaretakerIdentifier = -9;
      r.m_deprecatedRoutingKey.clear();
      r.SetExchangeMGT("EMEMEMEMEMEM", "", "T");
    }
  };
  for (ExchangeMgtForm form : {ExchangeMgtForm::kMembers, ExchangeMgtForm::kAttachments}) {
    // The carriers are kept for all three steps: entries that an earlier write left in the list
    // must be replaced or removed by the next one.
    RoutingCarrier direct, reference;
    reference.reference = true;
    for (RoutingCarrier* c : {&direct, &reference}) {
      c->form = form;
      c->SetAttachment(1, std::string("own"));
    }
    for (int step = 0; step < 3; ++step) {
      change(direct.routing, step);
      change(reference.routing, step);
      EXPECT_EQ(Hex(Named(direct)), Hex(Named(reference))) << step;
      ASSERT_EQ(direct.AttachmentCount(), reference.AttachmentCount()) << step;
      for (size_t i = 0; i < direct.AttachmentCount(); ++i) {
        EXPECT_EQ(direct.AttachmentKeyAt(i), reference.AttachmentKeyAt(i)) << step;
        EXPECT_EQ(direct.AttachmentBytesAt(i), reference.AttachmentBytesAt(i)) << step;
      }
    }
  }
}

TEST(RoutingDataAsADataMember, GoldenBytes) {
  RoutingDataAsADataMember r;
  r.SetKXMGT("M", "G", "T");
  r.SetExchangeMGT("EM", "EG", "ET");
  r.m_applicationID = kApp;
  r.m_brokerIdentifier = -1;
  r.m_caretakerIdentifier = 70000;
  r.m_deprecatedRoutingKey = "key";
  // UuidValue includes the 8-byte class header of an outermost id; as a member the id is written
  // without it.
  const Bytes uuidValue = UuidValue(kApp);
  const Bytes uuid(uuidValue.begin() + 8, uuidValue.end());
  const Bytes named = Cat({NamedHeader(539),
                           {0x00},
                           Chars("M"),
                           Chars("G"),
                           Chars("T"),
                           Chars("EM"),
                           Chars("EG"),
                           Chars("ET"),
                           uuid,
                           Le16(0xFFFF),
                           Le16(0),
                           Le32(70000),
                           Le32(0),
                           Le32(0),
                           Chars("key")});
  // 70000 does not fit 16 bits, so it shows that the caretaker is 32 bits wide, while the broker's
  // -1 is the 16-bit 0xFFFF.
  EXPECT_EQ(Hex(Named(r)), Hex(named));
  ReadNamedEverywhere<RoutingDataAsADataMember>(named, [](RoutingDataAsADataMember& back) {
    EXPECT_STREQ(back.ExchangeTrader(), "ET");
    EXPECT_EQ(back.m_applicationID, kApp);
    EXPECT_EQ(back.m_brokerIdentifier, -1);
    EXPECT_EQ(back.m_caretakerIdentifier, 70000);
    // The text is written as "key", but a read leaves the member empty, here and in the fast form.
    EXPECT_TRUE(back.m_deprecatedRoutingKey.empty());
  });

  const Bytes fast = Fast(r);
  // 107 bytes: the header 8, two zero 16-bit fields, the block length, the block of 88, then the
  // text's length and its 3 characters.
  EXPECT_EQ(fast.size(), 8u + 2 + 2 + 2 + 88 + 2 + 3);
  EXPECT_EQ(Bytes(fast.begin() + 8, fast.begin() + 14), Cat({Le16(0), Le16(0), Le16(88)}));
  RoutingDataAsADataMember back;
  ReadFast(back, fast);
  EXPECT_EQ(back.m_applicationID, kApp);
  EXPECT_STREQ(back.KXGroup(), "G");
  EXPECT_TRUE(back.m_deprecatedRoutingKey.empty());
}

TEST(KX_UUID, OwnClassHeaderOnlyWhenOutermost) {
  const Bytes outer =
      kx_stream_test::WriteOnEveryBackEnd([](ObjectStream& s) { s.Insert("id", kApp); });
  EXPECT_EQ(outer, UuidValue(kApp));
  KX_UUID back;
  kx_stream_test::ReadOnEveryBackEnd(outer, [&](ObjectStream& s, const char*) {
    back = KX_UUID{};
    s.Extract("id", back);
    EXPECT_EQ(back, kApp);
  });

  Bytes other = outer;
  other[4] = 0xF2;  // class 498
  FastStreamBuffer view(other.data(), static_cast<uint32_t>(other.size()));
  ObjectStream s(view, false);
  EXPECT_THROW(s.Extract("id", back), kx_stream_ns::ClassMismatch);

  // Byte 16 is the count in front of the eight trailing bytes: the header 8, then 4 + 2 + 2. A
  // ninth byte is appended so that the data is there and the count alone is refused.
  Bytes nine = outer;
  nine[16] = 9;
  nine.push_back(9);
  FastStreamBuffer nineView(nine.data(), static_cast<uint32_t>(nine.size()));
  ObjectStream n(nineView, false);
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] { n.Extract("id", back); }),
            "stream underflow: attempt to extract more items than available storage. # in "
            "stream=9 type:unsigned char [8]");
}

}  // namespace
}  // namespace kx_trading_test
