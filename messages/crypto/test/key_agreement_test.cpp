// The key agreement against a real configuration and data directory: start-up from the parameter
// file, packets from a client side built here, refusals, and received parameters written back.
#include "messages/crypto/key_agreement.h"

#include <cryptopp/asn.h>
#include <cryptopp/integer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks/core_log_hook.h"
#include "messages/crypto/test/dh_test_support.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using cofrax_test::LogCapture;
using kx_dh_test::DHClient;
using kx_dh_test::DHConfig;
using kx_dh_test::Group;
using kx_dh_test::Group1024;
using kx_dh_test::Packet;
using kx_stream_ns::StreamUnderflow;

// Well-formed DER whose modulus (4) is even: the group cannot even be built from it.
constexpr const char* kEvenModulus = "3006020104020102";
constexpr const char* kEvenModulusError =
    "MontgomeryRepresentation: Montgomery representation requires an odd modulus";

// Hexadecimal DER of the committed group with its modulus raised by 2: well formed, but the
// modulus is no longer a safe prime.
std::string BrokenGroup() {
  CryptoPP::DH good;
  {
    CryptoPP::ByteQueue der;
    CryptoPP::StringSource(Group1024(), true,
                           new CryptoPP::HexDecoder(new CryptoPP::Redirector(der)));
    good.AccessGroupParameters().BERDecode(der);
  }
  CryptoPP::ByteQueue der;
  {
    CryptoPP::DERSequenceEncoder seq(der);
    (good.GetGroupParameters().GetModulus() + 2).DEREncode(seq);
    CryptoPP::Integer(2).DEREncode(seq);
    seq.MessageEnd();
  }
  std::string hex;
  CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex));
  der.TransferTo(encoder);
  encoder.MessageEnd();
  return hex;
}

std::vector<std::string> Logged(LogCapture& log, unsigned id) {
  return LogCapture::WithId(log.DefaultLines(), id);
}

// The lines with the identifier logged since `before` of them were seen.
std::vector<std::string> LoggedSince(LogCapture& log, unsigned id, size_t& before) {
  std::vector<std::string> lines = Logged(log, id);
  std::vector<std::string> fresh(lines.begin() + static_cast<long>(std::min(before, lines.size())),
                                 lines.end());
  before = lines.size();
  return fresh;
}

class KeyAgreementTest : public ::testing::Test {
 protected:
  // A session from the committed 1024-bit group.
  void StartSession() {
    config.WriteParamFile(Group1024());
    ASSERT_EQ(DHInit(false), 1);
  }
  // Deciphers into a buffer of `capacity` bytes pre-filled with 'x'.
  int Decrypt(const std::string& packet, int32_t capacity, std::string& out, int32_t& length) {
    std::vector<char> buffer(static_cast<size_t>(capacity) + 4, 'x');
    length = capacity;
    const int result = DHDecrypt(packet, buffer.data(), length);
    out.assign(buffer.data(), static_cast<size_t>(capacity));
    EXPECT_EQ(std::string(buffer.data() + capacity, 4), "xxxx") << "written past the capacity";
    return result;
  }

  DHConfig config;
  LogCapture log;
};

TEST_F(KeyAgreementTest, WithoutParameterFileNoSessionAndOnlyPlainPacketsWithChecksumZero) {
  EXPECT_EQ(DHInit(false), 0);
  EXPECT_FALSE(DHHasParameters());
  std::string parameters, publicKey;
  EXPECT_FALSE(DHGetPublicParameters(parameters, publicKey));

  std::string out;
  int32_t length = 0;
  EXPECT_EQ(Decrypt(Packet(0, "", "plain"), 8, out, length), 1);
  EXPECT_EQ(out, std::string("plain\0\0\0", 8));
  EXPECT_EQ(length, 5);
  EXPECT_EQ(Decrypt(Packet(1, "", "plain"), 8, out, length), 0);
  EXPECT_EQ(out, std::string(8, '\0'));

  EXPECT_EQ(Logged(log, 10004001),
            std::vector<std::string>{"DHInit failed; error=can't access pg_file"});
  EXPECT_EQ(Logged(log, 10004016),
            std::vector<std::string>{"DHDecrypt failed; no decryption performed"});
  EXPECT_EQ(Logged(log, 10004014), std::vector<std::string>{"DHDecrypt failed; checksum failed"});
}

TEST_F(KeyAgreementTest, ClientPacketsDecipherAndEachIsAgreedAfresh) {
  StartSession();
  EXPECT_TRUE(DHHasParameters());
  DHClient client = DHClient::ForServer();
  EXPECT_EQ(client.PublicLength(), 128u);

  std::string out;
  int32_t length = 0;
  ASSERT_EQ(Decrypt(client.Encrypt("s3cret"), 32, out, length), 1);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(out, std::string("s3cret") + std::string(26, '\0'));
  ASSERT_EQ(Decrypt(client.Encrypt("another password"), 32, out, length), 1);
  EXPECT_EQ(out.substr(0, 17), std::string("another password\0", 17));

  // Exactly the capacity fits without a terminator; one byte more is refused, with its length.
  const std::string full(32, 'p');
  ASSERT_EQ(Decrypt(client.Encrypt(full), 32, out, length), 1);
  EXPECT_EQ(out, full);
  EXPECT_EQ(Decrypt(client.Encrypt(full + "q"), 32, out, length), 0);
  EXPECT_EQ(length, 33);
  EXPECT_EQ(out, std::string(32, '\0'));
  EXPECT_EQ(Logged(log, 10004017), std::vector<std::string>{"DHDecrypt failed; too much data"});

  // A plain packet with the session's checksum is taken as it stands.
  EXPECT_EQ(Decrypt(Packet(client.Checksum(), "", "clear"), 8, out, length), 1);
  EXPECT_EQ(out, std::string("clear\0\0\0", 8));
}

TEST_F(KeyAgreementTest, TheChecksumCountsBytesAbove0x7FAsNegative) {
  // -128 - 1 + '0' + 'A' - 127 + 127 - 64, by hand.
  const uint8_t key[] = {0x81, 0x7F, 0xC0};
  EXPECT_EQ(DHChecksum("\x80\xFF"
                       "0A",
                       key, sizeof key),
            -80);

  // The server's own: its parameter text is hexadecimal, its public key a random number.
  StartSession();
  std::string parameters, publicKey;
  ASSERT_TRUE(DHGetPublicParameters(parameters, publicKey));
  ASSERT_TRUE(std::any_of(publicKey.begin(), publicKey.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  const int32_t checksum = kx_dh_test::HandChecksum(parameters + publicKey);
  std::string out;
  int32_t length = 0;
  EXPECT_EQ(Decrypt(Packet(checksum, "", "clear"), 8, out, length), 1);
  EXPECT_EQ(Decrypt(Packet(checksum + 256, "", "clear"), 8, out, length), 0);
}

TEST_F(KeyAgreementTest, BadPacketsAreRefusedAndLeaveTheBufferCleared) {
  StartSession();
  DHClient client = DHClient::ForServer();
  const std::string good = client.Encrypt("pw");
  const size_t publicLength = client.PublicLength();
  auto corrupt = [](std::string p, size_t at) {
    p[at] = static_cast<char>(p[at] ^ 0x01);
    return p;
  };
  // Two cipher blocks: in CBC a flipped bit of the first block flips the same bit of the second
  // plaintext block, so the padding's last byte becomes 7 over bytes that are not, every time.
  // (Flipping the last block itself garbles it at random and leaves valid padding 1 time in 256.)
  const std::string twoBlocks = client.Encrypt("0123456789");
  std::string one(publicLength, '\0');
  one.back() = 1;  // the public value 1 is no element of the group
  const std::string publicValue = good.substr(8, publicLength);
  const std::string ciphertext = good.substr(12 + publicLength);

  struct Case {
    const char* name;
    std::string packet;
    unsigned id;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"wrong checksum", corrupt(good, 0), 10004014, "DHDecrypt failed; checksum failed"},
      {"public value shorter than the server's",
       Packet(client.Checksum(), std::string(64, '\x11'), ciphertext), 10004015,
       "DHDecrypt failed; error=invalid input"},
      {"public value outside the group", Packet(client.Checksum(), one, ciphertext), 10004015,
       "DHDecrypt failed; error=Agree failed"},
      {"ciphertext with bad padding", corrupt(twoBlocks, twoBlocks.size() - 9), 10004015,
       "DHDecrypt failed; error=StreamTransformationFilter: invalid PKCS #7 block padding found"},
      {"ciphertext not a whole number of blocks",
       Packet(client.Checksum(), publicValue, ciphertext.substr(0, ciphertext.size() - 3)),
       10004015,
       "DHDecrypt failed; error=StreamTransformationFilter: ciphertext length is not a multiple "
       "of block size"},
  };
  size_t seen[2] = {0, 0};
  for (const Case& c : cases) {
    std::string out;
    int32_t length = 0;
    EXPECT_EQ(Decrypt(c.packet, 16, out, length), 0) << c.name;
    EXPECT_EQ(out, std::string(16, '\0')) << c.name;
    const auto lines = LoggedSince(log, c.id, seen[c.id == 10004015]);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.text) << c.name;
  }
}

TEST_F(KeyAgreementTest, PacketsWhoseLengthsRunPastTheirBytesRaiseStreamUnderflow) {
  StartSession();
  DHClient client = DHClient::ForServer();
  const std::string good = client.Encrypt("pw");
  const std::string checksum = kx_dh_test::LE32(static_cast<uint32_t>(client.Checksum()));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no checksum", "\x01\x02"},
      {"no public length", checksum},
      {"public length above 128", checksum + kx_dh_test::LE32(129) + std::string(200, 'k')},
      {"public value cut short", good.substr(0, 8 + 100)},
      {"no data length", good.substr(0, 8 + client.PublicLength())},
      {"data cut short", good.substr(0, good.size() - 1)},
      {"data length near 4 GB",
       good.substr(0, 8 + client.PublicLength()) + kx_dh_test::LE32(0xFFFFFFF0u) + "abcdefgh"},
  };
  for (const auto& [name, packet] : cases) {
    std::vector<char> buffer(16, 'x');
    int32_t capacity = 16;
    EXPECT_THROW(DHDecrypt(packet, buffer.data(), capacity), StreamUnderflow) << name;
    EXPECT_EQ(std::string(buffer.data(), 16), std::string(16, '\0')) << name;
  }
}

TEST_F(KeyAgreementTest, UnusableParameterFilesLeaveNoSession) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not hexadecimal DER", "DHInit failed; error=BER decode error"},
      {kEvenModulus, "DHInit failed; error=" + std::string(kEvenModulusError)},
      {BrokenGroup(), "DHInit failed; error=ValidateDomainParameters failed"},
      {Group("dh2048_params.hex"), "DHInit failed; error=refused " + config.ParamFile().string() +
                                       ": larger than a file of its kind may be"},
  };
  size_t seen = 0;
  for (const auto& [content, line] : cases) {
    config.WriteParamFile(content);
    EXPECT_EQ(DHInit(false), 0) << line;
    EXPECT_FALSE(DHHasParameters()) << line;
    EXPECT_EQ(LoggedSince(log, 10004001, seen), std::vector<std::string>{line});
  }
  // A FIFO in the file's place is refused at once, and a received group replaces it.
  kx_dh_test::fs::remove(config.ParamFile());
  ASSERT_EQ(::mkfifo(config.ParamFile().c_str(), 0600), 0);
  EXPECT_EQ(DHInit(false), 0);
  EXPECT_EQ(LoggedSince(log, 10004001, seen),
            std::vector<std::string>{"DHInit failed; error=refused " + config.ParamFile().string() +
                                     ": not a regular file"});
  const std::string group = Group1024();
  ASSERT_EQ(DHWriteParameterFile(group.data(), group.size()), 1);
  EXPECT_EQ(cofrax_test::ReadText(config.ParamFile()), group);
}

TEST_F(KeyAgreementTest, ANewInitMakesANewKeyPairThatOldClientsFailTheChecksumOf) {
  StartSession();
  DHClient before = DHClient::ForServer();
  // The checksum is a byte sum: about one new key pair in 3,000 has the old one's, and would let
  // the old client's packet past the checksum. Such a pair is drawn again.
  for (int draw = 0; draw < 10; ++draw) {
    ASSERT_EQ(DHInit(false), 1);
    if (DHClient::ForServer().Checksum() != before.Checksum()) break;
  }
  ASSERT_NE(DHClient::ForServer().Checksum(), before.Checksum());
  std::string out;
  int32_t length = 0;
  EXPECT_EQ(Decrypt(before.Encrypt("pw"), 8, out, length), 0);
  EXPECT_EQ(Logged(log, 10004014).size(), 1u);
  EXPECT_EQ(Decrypt(DHClient::ForServer().Encrypt("pw"), 8, out, length), 1);
}

// A known answer computed apart from the code under test (modular exponentiation over the
// committed 1024-bit group, and another program's DES-EDE3-CBC): the server's and the client's
// private values, their public values, the key and vector taken from the agreed value, and the
// ciphertext of "s3cret". A misreading shared by the server and the client helper fails here.
constexpr const char* kServerPrivate =
    "330D6B7196CECEF90F7D6CFB553F2AD2D81F56D1507B97FA81B959E2938D6A062EA85E31A32EB3596D21B8D1C9F228"
    "15D8AEBDA0A35BC0CB61AEC5ECFEC5840A975FD58BF01BAB8BBA8547B7C11F514F986D690137EF1CB5D3F03FA2E922"
    "BDCE43EDE5C1CE251E75D1C107EC532AC2649299A8FF107C2DA9469C3A0B93D2AA7F";
constexpr const char* kClientPrivate =
    "018B2173E0828D2C6C861A8D41F7870E715BC0821EF209205CAD42CAFC76BBDDC60C67EBC9F7A4571E08B4E59D0871"
    "A20906314EE45AFF2EBC68F214F25E8824876C3663D4BDFD1328C27153D35A441C369E423B8C08E640D36BE96D9935"
    "70C49C18E667D24A4D7EDF1CBEC5A8EA6B31883DE497314582400BD72A6921EAEC3B";
constexpr const char* kServerPublic =
    "9DFB591849F9BD1E7535948F8B5024AC0C8584CCEE747759253BC31DCB1E40E8B78CB976E8259EBED2DCA2C430AAD4"
    "38FCECE2EF5BD09C482C04B3C715D804F7652712211DC54DEE27F10BB55BE4A07648DFB013B48B1CDFA43045D2AC08"
    "E7994F345EC552B0E1A7B9D21B93F33E062063860F87AC9A8DBE0BCB9B202ED48722";
constexpr const char* kClientPublic =
    "C409F28E7158A7D47B02525B9DB1B3C2472930CEAF6A2A6AC45B9292BF38D00881775DE4B2811350D7033A4F7AEB78"
    "6370DDF2190B350DC82763E8A9034A74F8B1D202A124B383DC46730969A3F2D3A69688D4E771F94425E51DC354C29A"
    "82061596ABF571ED5C09CEC01E60BE9B6DDB52E2578B42AA1A8E62EB01E62E1C35FE";
constexpr const char* kKeyAndVector =
    "86E9BBB9AAA01F7CB7A86D2083D7C4A6E2BE5D1D6E9987E6"   // DES-EDE3 key, agreed bytes 0-23
    "A18CDFCEA989E4B7";                                  // CBC vector, agreed bytes 24-31
constexpr const char* kCiphertext = "11C0546A58F402C7";  // "s3cret" with PKCS #7 padding

std::string Unhex(const char* hex) {
  std::string out;
  CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
  return out;
}
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string Text(const CryptoPP::SecByteBlock& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST_F(KeyAgreementTest, KnownAnswerForTheAgreementAndTheCipher) {
  config.WriteParamFile(Group1024());
  DHSession server;
  ASSERT_EQ(server.LoadParameters(config.ParamFile().string()), 0);
  ASSERT_EQ(server.GenerateKeyPair(), 0);
  const std::string serverPrivate = Unhex(kServerPrivate);
  ASSERT_EQ(server.UsePrivateKey(Data(serverPrivate), serverPrivate.size()), 0);
  EXPECT_EQ(Text(server.PublicKey()), Unhex(kServerPublic));

  // The server side: agree with the client's public value and decipher.
  const std::string clientPublic = Unhex(kClientPublic);
  const std::string ciphertext = Unhex(kCiphertext);
  ASSERT_EQ(server.Agree(Data(clientPublic), clientPublic.size()), 0);
  ASSERT_EQ(server.Decrypt(Data(ciphertext), ciphertext.size()), 0) << server.Error();
  EXPECT_EQ(Text(server.Plaintext()), "s3cret");

  // The client side as the test helper builds it: the same agreed value, key, vector and bytes.
  DHClient client(Group1024(), Unhex(kServerPublic));
  const std::string clientPrivate = Unhex(kClientPrivate);
  const std::string packet = client.EncryptWith(Data(clientPrivate), "s3cret");
  EXPECT_EQ(client.LastKeyAndVector(), Unhex(kKeyAndVector));
  EXPECT_EQ(packet, Packet(client.Checksum(), clientPublic, ciphertext));
}

TEST(KeyAgreementWithoutDataDirectory, NeitherInitNorWriteFindTheirFile) {
  // A configuration without the data directory: its set-up fails (a critical line, caught here
  // so that the test lives on) and the directory stays unknown.
  LogCapture log;
  cofrax_test::CofraxDir bare;
  bare.WriteLocal(cofrax_test::LocalText(""));
  bare.WriteMain(cofrax_test::MainText("", ""));
  BriskoNS::CofraxApi api(0);
  ASSERT_TRUE(api.Reload());
  kx_coreutils_ns::ResetDirectoryCache();
  static std::vector<unsigned> critical;
  critical.clear();
  const kx_core_ns::CoreLogHook previous = kx_core_ns::SetCoreLogHook(
      [](kx_core_ns::CoreLogTarget, int severity, unsigned id, const std::string&) {
        if (severity == kx_core_ns::kSevCritical) critical.push_back(id);
      });
  EXPECT_EQ(DHInit(false), 0);
  const std::string group = Group1024();
  EXPECT_EQ(DHWriteParameterFile(group.data(), group.size()), 0);
  kx_core_ns::SetCoreLogHook(previous);
  kx_coreutils_ns::ResetDirectoryCache();
  EXPECT_FALSE(critical.empty());
  EXPECT_EQ(Logged(log, 10004000),
            std::vector<std::string>{"DHInit failed; couldn't get param file"});
  EXPECT_EQ(Logged(log, 10004011),
            std::vector<std::string>{"DHWriteParameterFile failed: invalid filename"});
}

// With the short form the server reports once, as an ERROR, that peers cannot get its
// parameters: the committed 1024-bit group, the smallest accepted, takes more than 256 bytes.
TEST_F(KeyAgreementTest, TheShortFormIsReportedAsOneErrorAndTheEnhancedFormPasses) {
  EXPECT_GT(Group1024().size(), 256u);
  EXPECT_FALSE(DHCheckParameterSetting());
  const auto lines = Logged(log, 10004020);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Key-exchange parameters cannot be sent to peers in the short form: every group of "
            "1024 bits or more takes more than its 256 bytes; set "
            "Cofrax.Core.Velm.Velmora.UseEnhancedDHParam to true on every server");
  const auto raw = log.DefaultLines();
  EXPECT_EQ(std::count_if(raw.begin(), raw.end(),
                          [](const std::string& l) {
                            return l.find("10004020") != std::string::npos &&
                                   l.find("| ERROR |") != std::string::npos;
                          }),
            1);

  config.SetEnhanced("true");
  EXPECT_TRUE(DHCheckParameterSetting());
  EXPECT_EQ(Logged(log, 10004020).size(), 1u);
}

// The sample configuration turns the enhanced form on.
TEST(KeyAgreementSample, TheSampleConfigurationSendsParametersWhole) {
  cofrax_test::CofraxDir dir;
  kx_dh_test::fs::copy_file(kx_dh_test::fs::path(KX_ETC_DIR) / "cofrax.xml", dir.Main());
  kx_dh_test::fs::copy_file(kx_dh_test::fs::path(KX_ETC_DIR) / "cofrax_local.xml", dir.Local());
  BriskoNS::CofraxApi api(0);
  ASSERT_TRUE(api.Reload());
  ResetUseEnhancedDHParam();
  EXPECT_TRUE(GetUseEnhancedDHParam().IsEnabled());
  EXPECT_TRUE(DHCheckParameterSetting());
  ResetUseEnhancedDHParam();
}

ino_t Inode(const kx_dh_test::fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST_F(KeyAgreementTest, ReceivedParametersAreValidatedAndReplaceTheFileAtomically) {
  const std::string group = Group1024();
  ASSERT_EQ(DHWriteParameterFile(group.data(), group.size()), 1);
  EXPECT_EQ(cofrax_test::ReadText(config.ParamFile()), group);
  ASSERT_EQ(DHInit(false), 1);
  std::string parameters, publicKey;
  ASSERT_TRUE(DHGetPublicParameters(parameters, publicKey));
  EXPECT_EQ(parameters, group);

  // The same bytes again change nothing: the file is not even replaced.
  const ino_t inode = Inode(config.ParamFile());
  ASSERT_EQ(DHWriteParameterFile(group.data(), group.size()), 1);
  EXPECT_EQ(Inode(config.ParamFile()), inode);

  const std::vector<std::pair<std::string, const char*>> refused = {
      {Group("dh512_params.hex"), "modulus shorter than 1024 bits"},
      {Group("dh2048_params.hex"), "parameters too large for the key-exchange messages"},
      {BrokenGroup(), "ValidateDomainParameters failed"},
      {"30 zz", "BER decode error"},
      {kEvenModulus, kEvenModulusError},
      {"", "BER decode error"},
  };
  size_t seen = 0;
  for (const auto& [bytes, why] : refused) {
    EXPECT_EQ(DHWriteParameterFile(bytes.data(), bytes.size()), 0) << why;
    EXPECT_EQ(LoggedSince(log, 10004018, seen),
              std::vector<std::string>{std::string("DHWriteParameterFile refused: ") + why});
    EXPECT_EQ(cofrax_test::ReadText(config.ParamFile()), group) << why;
  }
  // Nothing but the parameter file is left in the data directory.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : kx_dh_test::fs::directory_iterator(config.DataDir()))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(KeyAgreementTest, AFailedReplacementKeepsWhatStoodAndLogsTheError) {
  // A directory where the file goes cannot be replaced, whoever runs the test.
  kx_dh_test::fs::create_directories(config.ParamFile() / "kept");
  const std::string group = Group1024();
  EXPECT_EQ(DHWriteParameterFile(group.data(), group.size()), 0);
  EXPECT_TRUE(kx_dh_test::fs::is_directory(config.ParamFile() / "kept"));
  const auto lines = Logged(log, 10004012);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("DHWriteParameterFile failed: fopen errno=", 0), 0u) << lines[0];
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : kx_dh_test::fs::directory_iterator(config.DataDir()))
    ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace kx_core_ns
