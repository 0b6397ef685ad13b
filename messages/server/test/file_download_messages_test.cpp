// File download messages: golden bytes of both forms, the data field sent as "m_datasize" bytes
// and read into a cleared field, sizes above the field refused, and the diagnostics message.
#include "messages/server/file_download_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "messages/server/core_diag.h"
#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::CoreDiag;
using kx_core_ns::FileDownloadDataReply;
using kx_core_ns::FileDownloadEndReply;
using kx_core_ns::FileDownloadRejectReply;
using kx_core_ns::FileDownloadRequest;
using kx_core_ns::FileDownloadStartReply;
using kx_stream_ns::StreamOverflow;
using kx_stream_ns::StreamUnderflow;

// A text of the fast form: 16-bit length, then the bytes.
Bytes Str16(const std::string& s) { return Cat({Le16(static_cast<uint16_t>(s.size())), Text(s)}); }

template <typename T>
void ExpectNameMessage(uint16_t code) {
  SCOPED_TRACE(code);
  T m;
  m.m_fileToDownload = "risk.zip";
  const Bytes named = Named(m);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(code), {0x00}, Chars("risk.zip")})));
  ReadNamedEverywhere<T>(named, [](T& back) { EXPECT_EQ(back.m_fileToDownload, "risk.zip"); });
  EXPECT_EQ(Hex(Fast(m)), Hex(Cat({FastHeader(code), Le16(0), Le16(0), Str16("risk.zip")})));
  T back;
  ReadFast(back, Fast(m));
  EXPECT_EQ(back.m_fileToDownload, "risk.zip");
}

TEST(FileDownload, NameMessagesInBothForms) {
  ExpectNameMessage<FileDownloadRequest>(519);
  ExpectNameMessage<FileDownloadStartReply>(521);
  ExpectNameMessage<FileDownloadEndReply>(525);

  FileDownloadRejectReply reject;
  reject.m_errorMessage = "no such file";
  reject.m_fileToDownload = "f";
  EXPECT_EQ(Hex(Named(reject)),
            Hex(Cat({NamedHeader(527), {0x00}, Chars("no such file"), Chars("f")})));
  EXPECT_EQ(Hex(Fast(reject)),
            Hex(Cat({FastHeader(527), Le16(0), Le16(0), Str16("no such file"), Str16("f")})));
}

TEST(FileDownload, DataGoesAsItsSizeAndIsReadIntoAClearedField) {
  FileDownloadDataReply data;
  data.m_fileToDownload = "f";
  data.m_datasize = 5;
  std::memcpy(data.file, "ab\0cd", 5);
  data.file[10] = 'z';  // beyond the size: not sent by name
  const Bytes named = Named(data);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(523),
                                 {0x00},
                                 Chars("f"),
                                 Le32(5),
                                 Cat({{5}, Bytes{'a', 'b', 0, 'c', 'd'}})})));
  FileDownloadDataReply back;
  std::memset(back.file, 'x', sizeof back.file);
  ReadNamed(back, named);
  EXPECT_EQ(std::memcmp(back.file, "ab\0cd", 5), 0);
  EXPECT_EQ(back.file[10], 0);
  EXPECT_EQ(back.file[2047], 0);

  // A stored length shorter than the size leaves zeros; an empty chunk carries nothing.
  std::memset(back.file, 'x', sizeof back.file);
  ReadNamed(back, Cat({NamedHeader(523), {0x00}, Chars("f"), Le32(4), Chars("ab")}));
  EXPECT_EQ(std::memcmp(back.file, "ab\0\0", 4), 0);
  FileDownloadDataReply empty;
  EXPECT_EQ(Hex(Named(empty)), Hex(Cat({NamedHeader(523), {0x00}, Chars(""), Le32(0), {0x00}})));

  // The fast form carries the whole field.
  Bytes block(2052, 0);
  std::memcpy(block.data(), &data.m_datasize, 2052);
  EXPECT_EQ(Hex(Fast(data)), Hex(Cat({FastHeader(523), Le16(0), Le16(2052), block, Str16("f")})));
  FileDownloadDataReply fastBack;
  ReadFast(fastBack, Fast(data));
  EXPECT_EQ(fastBack.file[10], 'z');
  EXPECT_EQ(fastBack.m_datasize, 5u);
}

TEST(FileDownload, SizesAboveTheFieldAreRefused) {
  FileDownloadDataReply data;
  data.m_datasize = 2049;
  EXPECT_THROW(Named(data), StreamOverflow);
  EXPECT_THROW(Fast(data), StreamOverflow);

  FileDownloadDataReply back;
  EXPECT_EQ(ThrownText<StreamUnderflow>([&] {
              ReadNamed(back, Cat({NamedHeader(523), {0x00}, Chars("f"), Le32(2049), {0x00}}));
            }),
            "stream underflow: file download data size 2049 exceeds its field of 2048");
  data.m_datasize = 2048;
  Bytes fast = Fast(data);
  fast[12] = 0x01;  // 2048 -> 2049
  fast[13] = 0x08;
  EXPECT_THROW(ReadFast(back, fast), StreamUnderflow);
  // A stored length above the size is refused as a character array.
  EXPECT_THROW(ReadNamed(back, Cat({NamedHeader(523), {0x00}, Chars("f"), Le32(2), Chars("abc")})),
               StreamUnderflow);
}

TEST(CoreDiag, OneTextAndNoFastForm) {
  CoreDiag diag("probe");
  const Bytes named = Named(diag);
  EXPECT_EQ(Hex(named), Hex(Cat({NamedHeader(195), {0x00}, Chars("probe")})));
  ReadThroughRegistry<CoreDiag>(named, [](CoreDiag& back) { EXPECT_EQ(back.msg, "probe"); });
  EXPECT_THROW(Fast(diag), std::logic_error);
}

}  // namespace
}  // namespace kx_trading_test
