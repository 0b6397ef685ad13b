// Process and process-information records: golden bytes of both forms with the nested process, a
// text that fills its whole field, the list's defaults, and the value comments of text forms.
#include "messages/server/process_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "messages/server/status_pkt.h"
#include "messages/server/test/text_form.h"
#include "messages/server/value_names.h"
#include "messages/trading/test/wire.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Process;
using kx_core_ns::ProcessInfo;
using kx_core_ns::SAR_ProcessInfo;

// Builds one process-information record and compares its named and fast forms with byte strings
// put together by hand, then reads those bytes back and checks the fields. The pid has four
// different bytes, so a wrong byte order would show. The later tests take the same record through
// a full-width text, a list and the comments of a text form. They share no state, since Sample
// returns a new record at every call.
ProcessInfo Sample() {
  ProcessInfo info;
  info.stProcess.iService = 4;
  info.stProcess.iPid = 0x01020304;
  info.stProcess.stAddr.s_addr = htonl(0x7F000001);
  info.iInfoCode = kx_core_ns::KX_PROCESS_STATUS;
  std::strcpy(info.szProcInfo, "running");
  return info;
}

TEST(ProcessInfo, GoldenBytesOfBothFormsWithTheNestedProcess) {
  ProcessInfo info = Sample();
  // In the named form a zero byte goes before the process's members and another before its
  // address. The fast block below has neither.
  const Bytes process = Cat({{0x00}, Le32(4), Le32(0x01020304), {0x00, 127, 0, 0, 1}});
  const Bytes named = Named(info);
  EXPECT_EQ(named, Cat({NamedHeader(99), {0x00}, process, Le32(1), {7}, Text("running")}));
  ReadNamedEverywhere<ProcessInfo>(named, [](ProcessInfo& back) {
    EXPECT_EQ(back.stProcess.iService, 4);
    EXPECT_EQ(back.stProcess.iPid, 0x01020304u);
    EXPECT_EQ(back.stProcess.stAddr.s_addr, htonl(0x7F000001));
    EXPECT_EQ(back.iInfoCode, 1);
    EXPECT_STREQ(back.szProcInfo, "running");
  });

  // The fast form sends the text field at full width: 7 characters and 249 zeros make 256, and the
  // 4-byte code brings the block to 260.
  const Bytes block = Cat({Le32(1), Text("running"), Zeros(249)});
  const Bytes processBlock = Cat({Le32(4), Le32(0x01020304), {127, 0, 0, 1}});
  const Bytes fast = Fast(info);
  // The order differs from the named form: the outer block goes first, then the process with its
  // own count and a block of 12 bytes, three fields of 4.
  EXPECT_EQ(fast,
            Cat({FastHeader(99), Le16(0), Le16(260), block, Le16(0), Le16(12), processBlock}));
  ProcessInfo back;
  ReadFast(back, fast);
  EXPECT_EQ(back.stProcess.iPid, 0x01020304u);
  EXPECT_STREQ(back.szProcInfo, "running");

  Process alone = info.stProcess;
  EXPECT_EQ(Named(alone), Cat({NamedHeader(47), process}));
  EXPECT_EQ(Fast(alone), Cat({FastHeader(47), Le16(0), Le16(12), processBlock}));
}

TEST(ProcessInfo, ATextOfAll256CharactersTravelsWhole) {
  ProcessInfo info = Sample();
  std::memset(info.szProcInfo, 'n', sizeof info.szProcInfo);
  const Bytes named = Named(info);
  // The length prefix takes 7 bits a byte, high part first: 0x82 gives 2 and 0x00 gives 0, so 2 *
  // 128 + 0 = 256. Prefix and text together are the last 258 bytes.
  EXPECT_EQ(Bytes(named.end() - 258, named.end()), Cat({{0x82, 0x00}, Bytes(256, 'n')}));
  ReadNamedEverywhere<ProcessInfo>(named, [](ProcessInfo& back) {
    // A full field has no terminating zero, so the comparison must pass the length instead of
    // reading it as a C string.
    EXPECT_EQ(std::string(back.szProcInfo, 256), std::string(256, 'n'));
  });
}

TEST(SAR_ProcessInfo, FactoryDefaultsToFourElements) {
  kx_stream_ns::Streamable* created = kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(141));
  auto* list = dynamic_cast<SAR_ProcessInfo*>(created);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSize(), 4u);
  kx_stream_ns::DestroyStreamable(created);

  SAR_ProcessInfo two(2);
  two.GetArray()[0] = Sample();
  ReadNamedEverywhere<SAR_ProcessInfo>(Named(two), [](SAR_ProcessInfo& back) {
    ASSERT_EQ(back.GetSize(), 2u);
    EXPECT_STREQ(back.GetArray()[0].szProcInfo, "running");
    // The second element was never filled and comes back with an empty text.
    EXPECT_EQ(back.GetArray()[1].szProcInfo[0], '\0');
  });
}

TEST(ValueNames, TextFormsNameEachEnumeratedValue) {
  kx_core_ns::StatusPKT p;
  p.status = 5;
  p.clnt_status = 99;
  p.iCltCode = 123456;
  EXPECT_EQ(CommentsOf(p, true),
            (std::vector<std::string>{
                " 5 = (ServerStatusCodes) KX_SERVER_PRIMARY ",
                " 99 = (KX_CLNT_STATUS) KX_CLIENT_SHUTDOWN ", " 123456 = (Clients) No Aux Str ",
                kx_core_ns::ValueComment(kx_core_ns::ValueNames::kExchIds, 0)}));
  EXPECT_TRUE(CommentsOf(p, false).empty());

  ProcessInfo info = Sample();
  const auto comments = CommentsOf(info, true);
  // The process is written before the info code, so the code's comment is the second of the two.
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[1], " 1 = (ProcessInfoCodes) KX_PROCESS_STATUS ");

  // Of rows with one value the first named one counts; value 0 of the accounts has no name.
  EXPECT_EQ(kx_core_ns::ValueComment(kx_core_ns::ValueNames::kAccount, 0),
            " 0 = (Account) No Aux Str ");
  EXPECT_EQ(kx_core_ns::ValueComment(kx_core_ns::ValueNames::kAccount, 21), " 21 = (Account) A9 ");
  // The table goes from 14 to 17, so 15 finds no row and gets the fallback text.
  EXPECT_EQ(kx_core_ns::ValueComment(kx_core_ns::ValueNames::kServerStatusCodes, 15),
            " 15 = (ServerStatusCodes) No Aux Str ");
}

}  // namespace
}  // namespace kx_trading_test
