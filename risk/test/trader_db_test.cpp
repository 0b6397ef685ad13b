/*
 * Sends trader records through their serialized forms and checks what comes back. A filled
 * TraderDBStream goes through the binary protocol against a committed golden file, and through the
 * fast form in memory, where equal bytes stand for equal records. TraderDB is also read back
 * through the registry, and LCExchTraderDb is given a block longer than its own. The last test
 * looks up start-of-day positions in a list sorted by series.
 */
#include "risk/trader_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "messages/trading/test/wire.h"
#include "stream/protocol.h"
#include "testsupport/temp_dir.h"

namespace kx_trading_test {
namespace {

using namespace kx_deprecated_core_ns;

TraderDBStream Filled() {
  LCTraderInfo info;
  std::strcpy(info.szMember, "MEM");
  std::strcpy(info.szGroup, "GRP");
  std::strcpy(info.szTrader, "TRD");
  info.szBofAccount = "A1,A2";
  LCCreditLimit credit;
  credit.iCredit = 5000;
  std::strcpy(credit.szCurrency, "USD");
  // The first account stays at its defaults, so the list holds both an untouched and a filled
  // element.
  std::vector<LCExchTraderDb> accounts(2);
  accounts[1].stExchTrader.iExchange = 3;
  std::strcpy(accounts[1].stExchTrader.szTrader, "X1");
  std::vector<LCProductLimitDb> limits(1);
  limits[0].stProdLimit.iMaxPos = 40;
  std::strcpy(limits[0].stProdLimit.stProduct.prod_chr, "FDAX");
  limits[0].stProdLimit.stProduct.prod_group = {1, 2};
  TraderDBStream file(TraderDBStream::kFileVersion, info, 17, credit, accounts, limits);
  // The constructor takes no start-of-day positions, so one default element is added afterwards.
  // The fast form carries it and the risk file does not.
  file.m_sodPositions.resize(1);
  return file;
}

// The risk file of a filled trader is the committed golden file, and reads back as written.
TEST(TraderDBStream, WrittenToAFileThroughTheBinaryProtocolAndReadBack) {
  // The process id keeps test processes running side by side from writing the same file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("risk_file_test_" + std::to_string(getpid()) + ".dat");
  TraderDBStream written = Filled();
  {
    // The inner scope ends the stream, so the bytes are flushed before the file is compared.
    std::fstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    kx_stream_ns::BinaryProto proto;
    kx_stream_ns::ObjectStream s(out, proto);
    s.InsertObject("traderStream", written);
  }
  const auto golden = std::filesystem::path(KX_RISK_TEST_DATA) / "risk_file_golden.rsk";
  EXPECT_EQ(kx_test::ReadText(path), kx_test::ReadText(golden));
  std::filesystem::remove(path);
  TraderDBStream read;
  {
    // Reading the golden file, not the one just written, pins the reader to the committed bytes
    // even if writer and reader change together.
    std::fstream in(golden, std::ios::in | std::ios::binary);
    kx_stream_ns::BinaryProto proto;
    kx_stream_ns::ObjectStream s(in, proto);
    s.ExtractObject("traderStream", read);
  }
  EXPECT_EQ(read.m_trdlimitversion, 10);
  EXPECT_EQ(read.m_UpdateCtr, 17);
  EXPECT_EQ(read.m_LCTraderInfo.szBofAccount, "A1,A2");
  ASSERT_EQ(read.m_vLCProdLimitDb.size(), 1u);
  EXPECT_EQ(read.m_vLCProdLimitDb[0].stProdLimit.stProduct.prod_group,
            (std::vector<int32_t>{1, 2}));
  // Risk files carry no start-of-day positions; everything else comes back as written.
  EXPECT_TRUE(read.m_sodPositions.empty());
  // The source still holds its one position and would differ from what was read without this.
  written.m_sodPositions.clear();
  EXPECT_EQ(Hex(Fast(read)), Hex(Fast(written)));
}

TEST(TraderDBStream, FastFormCarriesTheStartOfDayList) {
  TraderDBStream file = Filled();
  TraderDBStream back;
  ReadFast(back, Fast(file));
  EXPECT_EQ(back.m_sodPositions.size(), 1u);
  EXPECT_EQ(back.m_sodPositions[0].m_secondWord, 1);
  EXPECT_EQ(Fast(back), Fast(file));
}

TEST(TraderDB, KeyOfAtMost127CharactersAndBothForms) {
  LCTraderInfo info;
  info.szBofAccount = "ACC";
  TraderDB entry(info, std::string(127, 'k'));
  EXPECT_EQ(entry.iIsModified, 1);
  EXPECT_EQ(std::string(entry.szTrader), std::string(127, 'k'));
  // The test pins 127 characters as accepted whole and 200 as refused by an exception, not cut
  // short.
  EXPECT_THROW(TraderDB(info, std::string(200, 'k')), std::length_error);

  entry.pstExchTraders.resize(1);
  entry.pstStartingPositions.resize(2);
  TraderDB fromFast;
  ReadFast(fromFast, Fast(entry));
  EXPECT_EQ(Fast(fromFast), Fast(entry));
  ReadThroughRegistry<TraderDB>(Named(entry), [&](TraderDB& back) {
    EXPECT_EQ(back.stTrader.szBofAccount, "ACC");
    EXPECT_EQ(back.pstStartingPositions.size(), 2u);
  });
}

TEST(LCExchTraderDb, LongerBlockKeepsItsTailWhichCopiesDrop) {
  LCExchTraderDb plain;
  const Bytes fast = Fast(plain);
  // The block length 8 covers the four bytes of the flag and four tail bytes. The plain record
  // spends 8 bytes on the class header, 2 on the attachment count, 2 on the length and 4 on the
  // flag, so its nested account starts at byte 16.
  Bytes longer = Cat({FastHeader(229), Le16(0), Le16(8), Le32(1), {9, 8, 7, 6}});
  longer.insert(longer.end(), fast.begin() + 16, fast.end());  // the nested account
  LCExchTraderDb e;
  ReadFast(e, longer);
  EXPECT_EQ(e.bDeleteFlag, 1);
  EXPECT_EQ(e.Extension(), (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(Fast(e), longer);
  LCExchTraderDb copy(e);
  EXPECT_TRUE(copy.Extension().empty());
}

TEST(TLFindSodPosition, FindsOnlyAnEqualSeries) {
  std::vector<LCSodPositionDb> list(3);
  std::strcpy(list[0].stPosition.srs.seriesKey, "A");
  std::strcpy(list[1].stPosition.srs.seriesKey, "C");
  std::strcpy(list[2].stPosition.srs.seriesKey, "E");
  std::sort(list.begin(), list.end(), [](const LCSodPositionDb& a, const LCSodPositionDb& b) {
    return a.stPosition.srs < b.stPosition.srs;
  });
  kx_core_ns::Position wanted;
  wanted.srs = list[1].stPosition.srs;
  EXPECT_EQ(TLFindSodPosition(list, wanted), list.begin() + 1);
  // "B" falls between "A" and "C", so a search that stops at the nearest place must still compare
  // for equality before it returns an element.
  std::strcpy(wanted.srs.seriesKey, "B");
  EXPECT_EQ(TLFindSodPosition(list, wanted), list.end());
}

}  // namespace
}  // namespace kx_trading_test
