// BinaryData's wire form: the header and every byte survive a write and a read through the
// registry; the size comment reaches a text dump only; a block over 4096 bytes is refused both
// when written and when read.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stream/binary_data.h"
#include "stream/class_registry.h"
#include "stream/fast_stream_buffer.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"
#include "transfer/kxftp_ex.h"

namespace {

using kx_core_ns::BinaryData;
using kx_stream_ns::ObjectStream;

// The binary encoding, keeping the comments a text dump would show.
class CommentingProto : public kx_stream_ns::BinaryProto {
 public:
  Protocol* Clone() const override { return new CommentingProto(*this); }
  void Comment(const char* text) override { comments->push_back(text); }
  std::shared_ptr<std::vector<std::string>> comments = std::make_shared<std::vector<std::string>>();
};

std::string Write(kx_stream_ns::Streamable& object, CommentingProto& proto) {
  std::stringbuf sb;
  std::iostream ios(&sb);
  {
    ObjectStream s(ios, proto);
    s.InsertObject("o", object);
  }
  return sb.str();
}

kx_stream_ns::CreatedObject Read(const std::string& bytes) {
  NTLSStorage::FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  kx_stream_ns::CreatedObject created;
  kx_stream_ns::ExtractNewObject(s, created);
  return created;
}

// Writes its bytes as BinaryData does, whatever their number.
class UncheckedBinaryData : public BinaryData {
 public:
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    s.InsertObject("m_cHeader", m_cHeader);
    s.InsertString("", m_data);
    return s;
  }
};

TEST(BinaryData, HeaderAndEveryByteSurviveTheWireAndTheSizeIsOnlyAComment) {
  BinaryData block;
  block.m_cHeader.trnCode = kx_stream_ns::KX_FTP_REPLY;
  block.m_cHeader.requestId = 1234;
  block.m_cHeader.nElements = 0x0100007F;
  block.m_cHeader.exchange = 9;
  block.m_data = std::string("\0bin\0ary\0\xFF", 10);
  CommentingProto proto;
  const std::string bytes = Write(block, proto);
  EXPECT_EQ(*proto.comments, std::vector<std::string>{"binary data size: 10"});
  // The same bytes as a plain binary write: the comment adds nothing.
  kx_stream_ns::BinaryProto plain;
  std::stringbuf sb;
  std::iostream ios(&sb);
  {
    ObjectStream s(ios, plain);
    s.InsertObject("o", block);
  }
  EXPECT_EQ(sb.str(), bytes);

  kx_stream_ns::CreatedObject created = Read(bytes);
  auto* read = dynamic_cast<BinaryData*>(created.object);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->m_cHeader.trnCode, kx_stream_ns::KX_FTP_REPLY);
  EXPECT_EQ(read->m_cHeader.requestId, 1234);
  EXPECT_EQ(read->m_cHeader.nElements, 0x0100007F);
  EXPECT_EQ(read->m_cHeader.exchange, 9);
  EXPECT_EQ(read->m_data, block.m_data);
  created.Release();
}

TEST(BinaryData, ABlockOverTheLimitIsRefusedWrittenAndRead) {
  BinaryData block;
  block.m_data.assign(BinaryData::kMaxDataSize, 'x');
  CommentingProto proto;
  EXPECT_NO_THROW(Write(block, proto));
  block.m_data += 'y';
  EXPECT_THROW(Write(block, proto), kx_stream_ns::StreamOverflow);

  UncheckedBinaryData oversize;
  oversize.m_data.assign(BinaryData::kMaxDataSize + 1, 'z');
  const std::string bytes = Write(oversize, proto);
  EXPECT_THROW(Read(bytes), kx_stream_ns::StreamUnderflow);
}

}  // namespace
