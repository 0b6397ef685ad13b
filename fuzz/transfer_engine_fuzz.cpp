// Fuzz target of the file-transfer engine: one input is a transfer in progress (receiving or
// sending, text or binary, as requester or as acceptor) and a sequence of messages read through
// the class registry and handed to the engine in order. Whatever arrives, the engine never
// crashes, and once the transfer ends it holds no file and has left no partial or temporary file.
//
// Input: a flags byte (bit 0 sending, bit 1 text mode, bit 2 acceptor), then chunks of a 16-bit
// little-endian length and that many bytes: when sending, the first chunk is the file's content;
// every further chunk is one message.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/log/logger.h"
#include "fuzz/stream_fuzz_harness.h"
#include "stream/binary_data.h"
#include "stream/trn_code_values.h"
#include "transfer/kxftp_ex.h"

namespace kx_core_ns {

class FTPEngineProbe {
 public:
  static void Run(const uint8_t* data, size_t size);

 private:
  static void Completed(int32_t, int32_t, int32_t, kx_stream_ns::Streamable*, int32_t) {}
};

}  // namespace kx_core_ns

namespace {

constexpr int32_t kRequestId = 77;
constexpr uint32_t kRequester = 0x0100007F;

const std::string& Dir() {
  static const std::string dir = [] {
    std::string pattern = std::filesystem::temp_directory_path() / "kx_ftp_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return dir;
}

}  // namespace

void kx_core_ns::FTPEngineProbe::Run(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t flags = data[0];
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  const std::string target = Dir() + "/target";
  const std::string work = Dir() + "/work";
  std::filesystem::remove(target);

  CKXFTP_Ex engine;
  engine.m_callback = &Completed;
  engine.m_mode = flags & 2 ? kFtpText : kFtpBinary;
  engine.m_fileName = target;
  engine.m_tempName = work;
  if (flags & 1) {
    const uint8_t* content = p;
    size_t length = 0;
    kx_stream_fuzz::NextChunk(p, end, content, length);
    FILE* f = std::fopen(work.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(content, 1, length, f);
    std::fclose(f);
    engine.m_file = std::fopen(work.c_str(), "rb");
    engine.m_state = FTP_OUTBOUND;
  } else {
    engine.m_file = std::fopen(work.c_str(), "wb");
    engine.m_state = FTP_INBOUND;
  }
  if (!engine.m_file) std::abort();
  if (flags & 4) {
    engine.m_peerRequestId = kRequestId;
    engine.m_peerAddress = kRequester;
  }

  const uint8_t* chunk = nullptr;
  size_t length = 0;
  while (kx_stream_fuzz::NextChunk(p, end, chunk, length)) {
    kx_stream_ns::CreatedObject created;
    try {
      NTLSStorage::FastStreamBuffer view(chunk, static_cast<uint32_t>(length));
      kx_stream_ns::ObjectStream s(view, false);
      kx_stream_ns::ExtractNewObject(s, created);
    } catch (const std::exception&) {
      created.Release();
      continue;
    }
    try {
      engine.HandleMessage(nullptr, created.object);
    } catch (const kx_stream_ns::StreamExceptionBase&) {
      // A refused text block: the transfer goes on.
    }
    created.Release();
  }

  const bool completed = engine.IsIdle() && std::filesystem::exists(target);
  if (!engine.IsIdle()) engine.ResetTransfer("end of input", FTP_REMOVE_TIMER);
  if (engine.m_file) kx_stream_fuzz::Fail("an ended transfer still holds its file");
  if (!engine.m_tempName.empty() || std::filesystem::exists(work))
    kx_stream_fuzz::Fail("an ended transfer left its temporary file");
  if (completed && (flags & 1)) kx_stream_fuzz::Fail("a sending side wrote the target");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine logs every end; no logger runs here to take the lines.
  static const bool quiet = [] {
    kx_log::GetDefaultLogger().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    kx_log::GetMainLog().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    return true;
  }();
  (void)quiet;
  kx_core_ns::FTPEngineProbe::Run(data, size);
  return 0;
}

#ifdef KX_TRANSFER_ENGINE_FUZZ_SEEDS
// Writes the seed corpus into the directory given as the argument.
namespace {

using kx_stream_fuzz::Bytes;

void Chunk(Bytes& out, const Bytes& bytes) { kx_stream_fuzz::AppendChunk(out, bytes); }

kx_core_ns::Reply Control(int32_t code, int32_t nElements) {
  kx_core_ns::Reply r;
  r.header.trnCode = code;
  r.header.requestId = kRequestId;
  r.header.nElements = nElements;
  return r;
}

Bytes Encoded(kx_stream_ns::Streamable& object) { return kx_stream_fuzz::Encode(object); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  namespace codes = kx_stream_ns;

  // Receiving in binary: two blocks, the completion and the end.
  kx_core_ns::BinaryData block;
  block.m_cHeader = Control(codes::KX_FTP_REPLY, kRequester).header;
  block.m_data = std::string("binary\0block", 12);
  auto complete = Control(codes::KX_FTP_COMPLETE, kRequester);
  kx_core_ns::SAR_char zeros(kx_core_ns::kFtpTextBlockSize);
  complete.SetPayload(&zeros, true);
  auto endMessage = Control(codes::KX_FTP_END, kRequester);
  Bytes receive{0};
  Chunk(receive, Encoded(block));
  Chunk(receive, Encoded(block));
  Chunk(receive, Encoded(complete));
  Chunk(receive, Encoded(endMessage));
  kx_stream_fuzz::SaveSeed(dir, "receive_binary", receive);

  // Receiving in text: a line, a refused short block, the completion and the end.
  auto text = Control(codes::KX_FTP_REPLY, 6);
  kx_core_ns::SAR_char line(kx_core_ns::kFtpTextBlockSize);
  std::snprintf(line.GetArray(), kx_core_ns::kFtpTextBlockSize, "line\n");
  text.SetPayload(&line, true);
  auto shortText = Control(codes::KX_FTP_REPLY, 6);
  kx_core_ns::SAR_char shortLine(8);
  std::snprintf(shortLine.GetArray(), 8, "short\n");
  shortText.SetPayload(&shortLine, true);
  Bytes receiveText{2};
  Chunk(receiveText, Encoded(text));
  Chunk(receiveText, Encoded(shortText));
  Chunk(receiveText, Encoded(complete));
  Chunk(receiveText, Encoded(endMessage));
  kx_stream_fuzz::SaveSeed(dir, "receive_text", receiveText);

  // Sending as acceptor in text: the requester asks for blocks, accepts; one of another request.
  auto next = Control(codes::KX_FTP_NEXT, 6);
  auto accept = Control(codes::KX_FTP_ACCEPT, kRequester);
  auto stranger = Control(codes::KX_FTP_NEXT, 6);
  stranger.header.requestId = 78;
  Bytes sendText{1 | 2 | 4};
  Chunk(sendText, Bytes{'o', 'n', 'e', '\r', '\n', 't', 'w', 'o', '\n'});
  Chunk(sendText, Encoded(next));
  Chunk(sendText, Encoded(next));
  Chunk(sendText, Encoded(next));
  Chunk(sendText, Encoded(accept));
  kx_stream_fuzz::SaveSeed(dir, "send_text_acceptor", sendText);
  Bytes sendStranger{1 | 4};
  Chunk(sendStranger, Bytes(5000, 'x'));
  Chunk(sendStranger, Encoded(next));
  Chunk(sendStranger, Encoded(stranger));
  kx_stream_fuzz::SaveSeed(dir, "send_binary_stranger", sendStranger);

  // The peer gives up.
  auto failed = Control(codes::KX_FTP_FAILED, 0);
  failed.header.trnNumber = -3;
  Bytes aborted{0};
  Chunk(aborted, Encoded(block));
  Chunk(aborted, Encoded(failed));
  kx_stream_fuzz::SaveSeed(dir, "receive_aborted", aborted);
  return 0;
}
#endif
