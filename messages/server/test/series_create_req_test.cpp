// Transaction acknowledgement and series creation: the acknowledgement's two forms, the series
// request's code and text attachments, its routing part and its fast form.
#include "messages/server/series_create_req.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/server/trn_ack.h"
#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::SeriesCreateReq;
using kx_core_ns::TrnACK;
using kx_stream_ns::StreamUnderflow;

// Checks the exact bytes of a transaction acknowledgement and of a series creation request, and
// what a reader gets back from them. The request's codes and text travel as attachments 214, 215
// and 147 in the named form, while the fast form moves the codes into its block. To see those
// attachments before the request takes them in, the tests read the same bytes with a small class
// that stops after the base part. Several checks also make sure that writing or reading leaves no
// attachment on the request.
TEST(TrnACK, NamedAndFastForms) {
  TrnACK ack;
  ack.clAddr.s_addr = htonl(0x0A000001);
  ack.pid = 4242;
  const Bytes named = Cat({NamedHeader(57), {0x00}, {0x00}, {10, 0, 0, 1}, Le32(4242)});
  EXPECT_EQ(Named(ack), named);
  ReadNamedEverywhere<TrnACK>(named, [](TrnACK& back) {
    EXPECT_EQ(ntohl(back.clAddr.s_addr), 0x0A000001u);
    EXPECT_EQ(back.pid, 4242u);
  });
  const Bytes fast = Cat({FastHeader(57), Le16(0), Le16(8), {10, 0, 0, 1}, Le32(4242)});
  EXPECT_EQ(Fast(ack), fast);
  TrnACK back;
  ReadFast(back, fast);
  EXPECT_EQ(back.pid, 4242u);
}

// The request's class header and attachment list, as a reader sees them before the members.
struct AttachmentsOf : CoreClass {
  // Uses the request's own class code, so the header written for a request matches this reader.
  KX_CLASS_IDENTITY(SeriesCreateReq::kClassCode, "SeriesCreateReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    // Reading ends with the base part; the request's members stay unread in the stream.
    return CoreClass::Stream(s, insert);
  }
};

AttachmentsOf WrittenAttachments(SeriesCreateReq& request) {
  AttachmentsOf attachments;
  ReadNamed(attachments, Named(request));
  return attachments;
}

// The second leg's ratio of -1 shows on reading back that the sign and the order of the legs
// survive.
SeriesCreateReq Request() {
  SeriesCreateReq r;
  r.SetKXMGT("MBR", "GRP", "TRD");
  r.legs.legList.resize(2);
  r.legs.legList[1].qtyRatio = -1;
  return r;
}

TEST(SeriesCreateReq, CodesTravelOnlyWhenSetTheTextAlways) {
  SeriesCreateReq empty = Request();
  AttachmentsOf sent = WrittenAttachments(empty);
  std::string value;
  EXPECT_FALSE(sent.GetAttachment(214, value));
  EXPECT_FALSE(sent.GetAttachment(215, value));
  ASSERT_TRUE(sent.GetAttachment(147, value));
  EXPECT_EQ(value, "");

  SeriesCreateReq full = Request();
  // The codes fill their fields without a terminating zero, which is why they are read back below
  // with explicit lengths of 3 and 4.
  std::memcpy(full.extCode3, "ABC", 3);
  std::memcpy(full.extCode4, "WXYZ", 4);
  full.extText = "create it";
  sent = WrittenAttachments(full);
  EXPECT_TRUE(sent.GetAttachment(214, value));
  EXPECT_EQ(value, "ABC");
  EXPECT_TRUE(sent.GetAttachment(215, value));
  EXPECT_EQ(value, "WXYZ");
  EXPECT_TRUE(sent.GetAttachment(147, value));
  EXPECT_EQ(value, "create it");
  EXPECT_FALSE(full.HasAttachmentList());

  ReadNamedEverywhere<SeriesCreateReq>(Named(full), [](SeriesCreateReq& back) {
    EXPECT_EQ(std::string(back.extCode3, 3), "ABC");
    EXPECT_EQ(std::string(back.extCode4, 4), "WXYZ");
    EXPECT_EQ(back.extText, "create it");
    // No exchange MGT sent: the internal one stands for it.
    EXPECT_STREQ(back.ExchangeMember(), "MBR");
    EXPECT_STREQ(back.ExchangeGroup(), "GRP");
    EXPECT_STREQ(back.ExchangeTrader(), "TRD");
    ASSERT_EQ(back.legs.legList.size(), 2u);
    EXPECT_EQ(back.legs.legList[1].qtyRatio, -1);
    EXPECT_FALSE(back.HasAttachmentList());
  });
}

// Five characters fit neither the 3 of key 214 nor the 4 of key 215. Writing accepts the
// attachment; the refusal comes when the request is read.
TEST(SeriesCreateReq, CodeAttachmentLongerThanItsFieldIsRefused) {
  for (int16_t key : {214, 215}) {
    SeriesCreateReq r = Request();
    r.SetAttachment(key, "ABCDE");
    const Bytes named = Named(r);
    SeriesCreateReq back;
    EXPECT_THROW(ReadNamed(back, named), StreamUnderflow) << key;
  }
}

TEST(SeriesCreateReq, FastFormCarriesCodesInTheBlockAndTextIn147) {
  SeriesCreateReq r = Request();
  std::memcpy(r.extCode3, "ABC", 3);
  r.extText = "t";
  const Bytes fast = Fast(r);
  // These 16 bytes are one attachment (key 147, length 1, "t") and then a block of 7: three
  // characters of the first code and four zeros for the unset second one. No 214 entry appears, as
  // the code is already in the block.
  EXPECT_EQ(Bytes(fast.begin() + 8, fast.begin() + 24),
            Cat({Le16(1), Le16(147), Le16(1), Text("t"), Le16(7), Text("ABC"), Zeros(4)}));
  EXPECT_FALSE(r.HasAttachmentList());
  SeriesCreateReq back;
  ReadFast(back, fast);
  EXPECT_EQ(std::string(back.extCode3, 3), "ABC");
  EXPECT_EQ(back.extText, "t");
  EXPECT_STREQ(back.KXTrader(), "TRD");
  EXPECT_EQ(back.legs.legList.size(), 2u);
  EXPECT_FALSE(back.HasAttachmentList());
}

}  // namespace
}  // namespace kx_trading_test
