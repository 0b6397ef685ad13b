// The data-stream messages: golden bytes of the four classes, the trimmed and whole forms of a
// block, decoding through the registry, refused lengths and the missing fast form.
#include "messages/server/data_stream_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "messages/trading/test/wire.h"
#include "stream/protocol.h"
#include "stream/stream_exceptions.h"

namespace {

using datastream_internal_ns::DataStreamAck;
using datastream_internal_ns::DataStreamData;
using kx_datastream_ns::DataStreamSetupRequest;
using kx_datastream_ns::DataStreamSetupResponse;
using kx_stream_ns::StreamUnderflow;
using kx_trading_test::Bytes;
using kx_trading_test::Cat;
using kx_trading_test::Chars;
using kx_trading_test::Compressed;
using kx_trading_test::Le32;
using kx_trading_test::Named;
using kx_trading_test::NamedHeader;
using kx_trading_test::ReadNamed;
using kx_trading_test::ReadThroughRegistry;
using kx_trading_test::ThrownText;

// An empty attachment list is this single zero count. It follows the class header in each golden
// message here, ahead of the message's own members.
const Bytes kNoAttachments{0x00};

TEST(DataStreamMessages, SetupMessagesGoldenBytesAndDefaults) {
  DataStreamSetupRequest request;
  EXPECT_EQ(request.GetXferType(), 0);
  request.SetReceiverText("velmserv 10.0.0.1");
  request.SetXferType(1);
  // The order is fixed by the wire: class header 471, attachment list, receiver text, then the
  // transfer type as four raw little-endian bytes, so 1 goes out as 01 00 00 00.
  const Bytes requestBytes =
      Cat({NamedHeader(471), kNoAttachments, Chars("velmserv 10.0.0.1"), Le32(1)});
  EXPECT_EQ(Named(request), requestBytes);
  ReadThroughRegistry<DataStreamSetupRequest>(requestBytes, [](DataStreamSetupRequest& r) {
    EXPECT_STREQ(r.GetReceiverText(), "velmserv 10.0.0.1");
    EXPECT_EQ(r.GetXferType(), 1);
  });

  // A response never set reports a transfer request error; the code goes between the texts.
  DataStreamSetupResponse response;
  EXPECT_EQ(response.m_code, DataStreamSetupResponse::kError);
  // An empty text still takes one zero byte, its length, so the code 2 (kError) sits between two
  // such bytes.
  EXPECT_EQ(Named(response), Cat({NamedHeader(473), kNoAttachments, {0x00}, Le32(2), {0x00}}));
  response.m_SenderText = "RiskFiles_7.zip";
  response.m_Msg = "busy";
  response.m_code = DataStreamSetupResponse::kDenied;
  // Both texts are now filled and differ, so a reader that swapped them would fail below. The 1
  // between them is kDenied.
  const Bytes responseBytes =
      Cat({NamedHeader(473), kNoAttachments, Chars("RiskFiles_7.zip"), Le32(1), Chars("busy")});
  EXPECT_EQ(Named(response), responseBytes);
  ReadThroughRegistry<DataStreamSetupResponse>(responseBytes, [](DataStreamSetupResponse& r) {
    EXPECT_EQ(r.m_SenderText, "RiskFiles_7.zip");
    EXPECT_EQ(r.m_Msg, "busy");
    EXPECT_EQ(r.m_code, 1);
  });
}

TEST(DataStreamMessages, AckGoldenBytes) {
  // The constructor takes the code first and the sequence number second. The values 4
  // (kWriteFailed) and 7 differ, so exchanging the two fields would show in the bytes.
  DataStreamAck ack(DataStreamAck::kWriteFailed, 7);
  const Bytes bytes = Cat({NamedHeader(469), kNoAttachments, Le32(4), Le32(7)});
  EXPECT_EQ(Named(ack), bytes);
  ReadThroughRegistry<DataStreamAck>(bytes, [](DataStreamAck& a) {
    EXPECT_EQ(a.m_ackcode, 4);
    EXPECT_EQ(a.m_seq, 7u);
  });
}

// A block travels trimmed when its bytes end in zeros up to 2048, whole otherwise; either way
// all 2048 bytes arrive as they were sent.
TEST(DataStreamMessages, BlockTravelsTrimmedOnlyWhenItEndsInZeros) {
  // The trimmed form relies on these defaults: the block starts as 2048 zeros, so copying in a
  // short text leaves only zeros behind it.
  DataStreamData fresh;
  EXPECT_EQ(fresh.m_datasize, 0u);
  EXPECT_EQ(fresh.m_seq, 0u);
  EXPECT_EQ(fresh.m_code, DataStreamData::kMore);
  EXPECT_EQ(Bytes(fresh.m_data, fresh.m_data + 2048), Bytes(2048, 0));

  DataStreamData trimmed;
  std::memcpy(trimmed.m_data, "abc", 3);
  trimmed.m_datasize = 3;
  trimmed.m_seq = 5;
  trimmed.m_code = DataStreamData::kLast;
  // After the three characters come the sequence number 5, the code 1 (kLast) and the size 3. The
  // 2045 zeros behind "abc" are left out, and the reader has to put them back.
  const Bytes trimmedBytes =
      Cat({NamedHeader(467), kNoAttachments, Chars("abc"), Le32(5), Le32(1), Le32(3)});
  EXPECT_EQ(Named(trimmed), trimmedBytes);

  // Both blocks must go out whole. With the zero at index 100, the bytes from 101 to 2047 are
  // still 'x', so cutting at the first zero would lose 1947 bytes of data.
  const struct {
    const char* name;
    size_t zeroAt;  // index of a zero byte in a block of 'x'; 2048: none
  } cases[] = {{"no zero byte", 2048}, {"a zero byte followed by data", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataStreamData whole;
    std::memset(whole.m_data, 'x', sizeof whole.m_data);
    if (c.zeroAt < 2048) whole.m_data[c.zeroAt] = 0;
    whole.m_datasize = 2048;
    const Bytes block(whole.m_data, whole.m_data + 2048);
    // The whole form states its count of 2048 in compressed form, then gives every byte, zeros
    // included. The last three values are sequence 0, code 0 (kMore) and size 2048.
    const Bytes bytes = Cat({NamedHeader(467), kNoAttachments, Compressed(uint32_t{2048}), block,
                             Le32(0), Le32(0), Le32(2048)});
    EXPECT_EQ(Named(whole), bytes);
    ReadThroughRegistry<DataStreamData>(bytes, [&](DataStreamData& d) {
      EXPECT_EQ(Bytes(d.m_data, d.m_data + 2048), block);
      EXPECT_EQ(d.m_datasize, 2048u);
    });
  }

  // A block read into an object that held other bytes keeps none of them.
  DataStreamData reused;
  // Filling the array with 'y' first makes leftovers visible: the message brings only "abc", so
  // the other 2045 bytes have to be overwritten with zeros by the read itself.
  std::memset(reused.m_data, 'y', sizeof reused.m_data);
  ReadNamed(reused, trimmedBytes);
  Bytes expected(2048, 0);
  std::memcpy(expected.data(), "abc", 3);
  EXPECT_EQ(Bytes(reused.m_data, reused.m_data + 2048), expected);
  EXPECT_EQ(reused.m_code, DataStreamData::kLast);
}

TEST(DataStreamMessages, LengthsAboveTheBlockAreRefused) {
  const Bytes tail = Cat({Le32(0), Le32(0), Le32(3)});
  // All 2049 bytes are present in the stream, so the refusal comes from the size of the receiving
  // array, one byte less, and not from data running out.
  const Bytes longArray =
      Cat({NamedHeader(467), kNoAttachments, Compressed(uint32_t{2049}), Bytes(2049, 'x'), tail});
  DataStreamData data;
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] { ReadNamed(data, longArray); }),
            "stream underflow: attempt to extract more bytes than available storage. # in "
            "stream=2049 type:char[2048]");

  // Here the text fits, and only the stated size is one above the block. The exception has to name
  // m_datasize, which tells this check apart from the one on the array.
  const Bytes bigSize =
      Cat({NamedHeader(467), kNoAttachments, Chars("abc"), Le32(0), Le32(0), Le32(2049)});
  EXPECT_NE(ThrownText<StreamUnderflow>([&] { ReadNamed(data, bigSize); }).find("m_datasize"),
            std::string::npos);
}

TEST(DataStreamMessages, NoFastForm) {
  DataStreamAck ack;
  EXPECT_EQ(ThrownText<std::logic_error>([&] { (void)kx_trading_test::Fast(ack); }),
            "Faster is not supported with this object");
}

// The binary encoding, keeping the member and type names a text dump shows.
class TypeNamingProto : public kx_stream_ns::BinaryProto {
 public:
  // The copy shares the names vector through its shared_ptr, so what a clone records can be read
  // from the original. A vector held by value would leave the original's list empty if the stream
  // worked on a clone.
  Protocol* Clone() const override { return new TypeNamingProto(*this); }
  // Records the pair, then hands the same arguments to the base class, so the integer is still
  // encoded as usual. Both pointers must be non-null, since strings are built from them.
  void InsertInteger(const char* name, const char* type, bool isSigned, unsigned width,
                     uint64_t bits, bool compress) override {
    names->emplace_back(name, type);
    BinaryProto::InsertInteger(name, type, isSigned, width, bits, compress);
  }
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> names =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
};

TEST(DataStreamMessages, ABlockCodeReachesATextDumpWithItsEnumerationsName) {
  DataStreamData block;
  block.m_code = DataStreamData::kLast;
  TypeNamingProto proto;
  std::stringbuf sb;
  std::iostream ios(&sb);
  {
    // The stream lives only in this inner block, so writing is over and the stream destroyed
    // before the recorded names are examined.
    kx_stream_ns::ObjectStream s(ios, proto);
    s.InsertObject("o", block);
  }
  // This stays empty if no integer named m_code was recorded, and the comparison below then fails.
  std::string codeType;
  for (const auto& [name, type] : *proto.names)
    if (name == "m_code") codeType = type;
  // The type text must carry the word enum and the full scope. A member written as a plain integer
  // would give the same bytes but fail here.
  EXPECT_EQ(codeType, "enum datastream_internal_ns::DataStreamData::code_t");
}

}  // namespace
