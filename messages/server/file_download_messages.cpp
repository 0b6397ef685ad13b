// File download messages: named and fast forms, with the data size bounded by the data field.
#include "messages/server/file_download_messages.h"

#include <cstring>
#include <string>

#include "stream/payload_copy.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::StreamableRegistration;

// Registers the five download messages for decoding and copying, and gives them their named and
// fast forms. Request, start and end share one implementation that carries only the file name; the
// reject adds an error text, and the data reply adds a chunk with its size. In every fast form the
// base part comes first, then the block, then the strings, and reader and writer must keep that
// same order. The data reply tests its size in all four directions, before writing and after
// reading.
const StreamableRegistration<FileDownloadRequest> kRegisterFileDownloadRequest(
    FileDownloadRequest::kClassCode, "FileDownloadRequest");
const kx_core_ns::PayloadCopyRegistration<FileDownloadRequest> kCopyFileDownloadRequest(
    FileDownloadRequest::kClassCode);
const StreamableRegistration<FileDownloadStartReply> kRegisterFileDownloadStartReply(
    FileDownloadStartReply::kClassCode, "FileDownloadStartReply");
const kx_core_ns::PayloadCopyRegistration<FileDownloadStartReply> kCopyFileDownloadStartReply(
    FileDownloadStartReply::kClassCode);
const StreamableRegistration<FileDownloadDataReply> kRegisterData(FileDownloadDataReply::kClassCode,
                                                                  "FileDownloadDataReply");
const kx_core_ns::PayloadCopyRegistration<FileDownloadDataReply> kCopyFileDownloadDataReply(
    FileDownloadDataReply::kClassCode);
const StreamableRegistration<FileDownloadEndReply> kRegisterEnd(FileDownloadEndReply::kClassCode,
                                                                "FileDownloadEndReply");
const kx_core_ns::PayloadCopyRegistration<FileDownloadEndReply> kCopyFileDownloadEndReply(
    FileDownloadEndReply::kClassCode);
const StreamableRegistration<FileDownloadRejectReply> kRegisterReject(
    FileDownloadRejectReply::kClassCode, "FileDownloadRejectReply");
const kx_core_ns::PayloadCopyRegistration<FileDownloadRejectReply> kCopyFileDownloadRejectReply(
    FileDownloadRejectReply::kClassCode);

// Builds the message shared by the overflow and underflow exceptions; its 2048 is literal text and
// must follow kMaxData if the field is resized.
std::string SizeText(uint32_t size) {
  std::string text = "file download data size ";
  text.append(std::to_string(size)).append(" exceeds its field of 2048");
  return text;
}

}  // namespace

namespace detail {

kx_stream_ns::ObjectStream& FileNameMessage::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  kx_stream_ns::StreamMember(s, insert, "m_fileToDownload", m_fileToDownload, kx_stream_ns::kText);
  return s;
}

// The block has no fields for these messages but still has its place before the name, where the
// reader expects it.
void FileNameMessage::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, m_fileToDownload);
}

void FileNameMessage::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, m_fileToDownload);
}

}  // namespace detail

kx_stream_ns::ObjectStream& FileDownloadRejectReply::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void FileDownloadRejectReply::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  InsertBlockFaster(c);
  // The error text precedes the file name. Both are plain strings, so swapping them on one side
  // only would exchange their contents without an error.
  kx_stream_ns::InsertFastString16(c.buffer, m_errorMessage);
  kx_stream_ns::InsertFastString16(c.buffer, m_fileToDownload);
}

void FileDownloadRejectReply::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, m_errorMessage);
  kx_stream_ns::ExtractFastString16(c.buffer, m_fileToDownload);
}

kx_stream_ns::ObjectStream& FileDownloadDataReply::Stream(ObjectStream& s, int insert) {
  // Tested before the base part goes out, so an oversized chunk leaves the stream untouched.
  if (insert && m_datasize > kMaxData) throw kx_stream_ns::StreamOverflow(SizeText(m_datasize));
  CoreClass::Stream(s, insert);
  kx_stream_ns::StreamMember(s, insert, "m_fileToDownload", m_fileToDownload, kx_stream_ns::kText);
  kx_stream_ns::StreamMember(s, insert, "m_datasize", m_datasize, kx_stream_ns::kPlain);
  if (insert) {
    // Only the valid bytes travel: a last chunk of 100 bytes writes 100 characters, not the whole
    // field.
    s.InsertChars("file", file, m_datasize);
    return s;
  }
  // Clearing comes before the size test and the read, so a short chunk is followed by zeros rather
  // than the tail of an earlier, longer one. With 100 bytes read, positions 100 to 2047 are zero.
  std::memset(file, 0, sizeof file);
  // The size has just come from the data, and the extraction below would write past the field if
  // it were larger than 2048.
  if (m_datasize > kMaxData) throw kx_stream_ns::StreamUnderflow(SizeText(m_datasize));
  s.ExtractChars("file", file, m_datasize);
  return s;
}

void FileDownloadDataReply::InsertFaster(FastInsertContext& c) {
  // The same limit as in the named form, applied before the context receives anything.
  if (m_datasize > kMaxData) throw kx_stream_ns::StreamOverflow(SizeText(m_datasize));
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, m_fileToDownload);
}

void FileDownloadDataReply::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  std::memset(file, 0, sizeof file);
  Block::ExtractBlockFaster(c);
  // The size is part of the block, so it can be tested only after the block is in. A refusal here
  // leaves the file name unread.
  if (m_datasize > kMaxData) throw kx_stream_ns::StreamUnderflow(SizeText(m_datasize));
  kx_stream_ns::ExtractFastString16(c.buffer, m_fileToDownload);
}

}  // namespace kx_core_ns
