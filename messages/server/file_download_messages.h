// The messages of a file download: a client asks for a named file (FileDownloadRequest); the
// server announces the start (FileDownloadStartReply), sends the file in chunks of at most 2048
// bytes (FileDownloadDataReply), announces the end (FileDownloadEndReply) or refuses with a text
// (FileDownloadRejectReply). Every message names its file. The server decodes and copies them
// but runs no download of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct FileDownloadDataReplyBlockCopyableBase {
  uint32_t m_datasize = 0;  // valid bytes of `file`, at most 2048
  char file[2048] = {};
};
static_assert(sizeof(FileDownloadDataReplyBlockCopyableBase) == 2052);

// The part of the request, start and end messages: the file's name after an empty block.
class FileNameMessage : public CoreClass, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The extension bytes of a newer peer, then the name with a 16-bit length.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_fileToDownload;

 protected:
  FileNameMessage() = default;
  FileNameMessage(const FileNameMessage&) = default;
  FileNameMessage& operator=(const FileNameMessage&) = default;
  ~FileNameMessage() override = default;
};

}  // namespace detail

class FileDownloadRequest : public detail::FileNameMessage {
 public:
  static constexpr uint16_t kClassCode = 519;
  KX_CLASS_IDENTITY(kClassCode, "FileDownloadRequest")
};

class FileDownloadStartReply : public detail::FileNameMessage {
 public:
  static constexpr uint16_t kClassCode = 521;
  KX_CLASS_IDENTITY(kClassCode, "FileDownloadStartReply")
};

class FileDownloadEndReply : public detail::FileNameMessage {
 public:
  static constexpr uint16_t kClassCode = 525;
  KX_CLASS_IDENTITY(kClassCode, "FileDownloadEndReply")
};

class FileDownloadRejectReply : public CoreClass, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  static constexpr uint16_t kClassCode = 527;

  FileDownloadRejectReply() = default;
  FileDownloadRejectReply(const FileDownloadRejectReply&) = default;
  FileDownloadRejectReply& operator=(const FileDownloadRejectReply&) = default;
  ~FileDownloadRejectReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "FileDownloadRejectReply")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_errorMessage;
  std::string m_fileToDownload;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("m_errorMessage", &FileDownloadRejectReply::m_errorMessage,
                           kx_stream_ns::kText),
      kx_stream_ns::Member("m_fileToDownload", &FileDownloadRejectReply::m_fileToDownload,
                           kx_stream_ns::kText));
};

class FileDownloadDataReply : public CoreClass,
                              public kx_stream_ns::BlockCopyableExtensionNoKXLinkDLL<
                                  detail::FileDownloadDataReplyBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 523;
  static constexpr uint32_t kMaxData = sizeof(detail::FileDownloadDataReplyBlockCopyableBase::file);
  using Block =
      kx_stream_ns::BlockCopyableExtension<detail::FileDownloadDataReplyBlockCopyableBase>;

  FileDownloadDataReply() = default;
  FileDownloadDataReply(const FileDownloadDataReply&) = default;
  FileDownloadDataReply& operator=(const FileDownloadDataReply&) = default;
  ~FileDownloadDataReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "FileDownloadDataReply")
  // "m_fileToDownload", "m_datasize", then "file" as a character array of "m_datasize" bytes.
  // A size above 2048 is refused, written (StreamOverflow) or read (StreamUnderflow); every read
  // clears the whole data field first.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The whole block, then the name with a 16-bit length.
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  std::string m_fileToDownload;
};

}  // namespace kx_core_ns
