// The transfer of the trader risk files between peers: the receiving side asks a peer for all
// of its risk files, which the peer zips and streams over a data stream; the archive is unpacked
// over this server's files and the trader database reloaded. A process-wide lock keeps a receive
// apart from every send and every other receive. Also the move of risk files whose trader no
// longer exists into "OldRskFiles".
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sys/kx_critical_section.h"
#include "messages/server/data_stream_messages.h"
#include "messaging/api/qelm_subject.h"
#include "server/received_archive.h"
#include "transfer/data_stream.h"
#include "transfer/data_stream_receive.h"
#include "transfer/data_stream_send.h"

namespace kx_server_ns {

inline constexpr int32_t kRiskFileTransferType = 1;
inline constexpr const char* kUnzipTimeoutSetting =
    "Cofrax.Core.Velmora.VelmServer.RiskReceive.Unzip-Timeout-Seconds";
inline constexpr const char* kOldRiskFilesFolder = "OldRskFiles";
inline constexpr uint32_t kZipWaitMs = 15000;
// Longer unzip waits would hold the receive loop past the peers' 30 s time-out.
inline constexpr int32_t kUnzipWaitCapSeconds = 25;
// What an unpacked archive may hold in all; a larger one is refused.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{256} << 20;
// How many files an archive may list (a risk file per trader and the traders lists); each costs
// disk blocks of its own however small it is.
inline constexpr uint64_t kMaxArchiveMembers = 50000;
// How large a received archive may grow: the unpacked cap and room for the archive's own records.
inline constexpr uint64_t kMaxReceivedArchiveBytes = kMaxUnpackedBytes + (uint64_t{32} << 20);

// Several sends at once, or one receive alone.
class RiskFileLock {
 public:
  static RiskFileLock& Instance();
  bool TryLockSending();
  bool TryLockReceiving();
  void UnlockSending();
  void UnlockReceiving();
  int32_t Sends() const;
  bool Receiving() const;

 private:
  kx_coreutils_ns::KXCriticalSection m_section;
  int32_t m_sends = 0;
  int32_t m_receiving = 0;
};

// The peer a receive asks: its IPv4 address (network byte order) and its inbox.
struct RiskFilePeer {
  uint32_t address = 0;
  std::string inbox;
};

// Decides whether a peer's request for the risk files is answered (the peer table, and the
// allow-list when one is set); the address comes from the request's receiver text, which the
// requester writes itself: the messaging layer does not tell a listener which host a message came
// from. Until one is installed every request is denied.
using RiskFilePeerCheck = std::function<bool(uint32_t address)>;
void SetRiskFilePeerCheck(RiskFilePeerCheck check);

// The unzip wait in seconds: the setting, 25 when it is missing or under 15, at most 25.
int32_t UnzipWaitSeconds();

// Unpacks the archive (a path in the data directory) into a private folder, moves the risk and
// traders-list files it may hold into the data directory, then reloads the trader database and
// moves orphaned risk files aside. The archive's listing is checked first: one that lists more
// than `maxMembers` files or more than `maxBytes` bytes in all is not unpacked. False, with the
// database untouched, when unzip could not start, did not end in time, failed, or the archive
// lists or unpacks to more than the caps.
bool UnzipRiskFiles(const std::string& archivePath, uint64_t maxBytes = kMaxUnpackedBytes,
                    uint64_t maxMembers = kMaxArchiveMembers);

// Removes from the data directory `dir` the private folders of zips and unpacks that a killed run
// left (made before `before`); returns their names.
std::vector<std::string> RemoveLeftoverRiskFileFolders(const std::string& dir,
                                                       std::filesystem::file_time_type before);

// Zips the risk and traders-list files of the data directory into "RiskFiles_<counter>.zip", or
// reuses that archive when it exists; `name` is its name. False with the reason in `error`.
bool ZipRiskFiles(std::string& name, std::string& error);

// Moves the risk files of traders that are not in the trader table into "OldRskFiles".
void MoveOrphanedRiskFiles();

// The requesting side. Created with new and used on the session's receive-loop thread; it
// deletes itself once its stream has closed (or at once when it never started one) and releases
// the receive lock then.
class ReceiveRiskFiles : public kx_datastream_ns::IDataStream {
 public:
  // `archiveLimit`: how large the received archive may grow before the transfer is refused.
  explicit ReceiveRiskFiles(uint64_t archiveLimit = kMaxReceivedArchiveBytes);
  bool Request(const RiskFilePeer& peer);
  void OnEvent(uint32_t event, const char* text, const char* detail) override;
  void Unzip();
  // Live receivers (tests).
  static size_t LiveCount();

 private:
  ~ReceiveRiskFiles() override;
  void End();

  kx_datastream_ns::DataStreamReceive m_stream;
  std::string m_path;
  uint64_t m_archiveLimit;
  std::unique_ptr<ReceivedArchive> m_file;
  bool m_complete = false;
  bool m_locked = false;
};

// The answering side, created on the receive-loop thread for each set-up request of the
// risk-file type; the caller keeps no pointer to it. It deletes itself once its stream has closed
// (or at once when it never started one) and releases its send then.
class SendRiskFiles : public kx_datastream_ns::IDataStream {
 public:
  SendRiskFiles();
  bool Send(const kx_datastream_ns::DataStreamSetupRequest& request,
            const kx_stream_ns::QELmSubject& replySubject);
  void OnEvent(uint32_t event, const char* text, const char* detail) override;
  bool Zip(std::string& name, std::string& error);
  // Live senders (tests).
  static size_t LiveCount();

 private:
  ~SendRiskFiles() override;
  void End();

  kx_datastream_ns::DataStreamSend m_stream;
  std::string m_name;
  std::ifstream m_file;
  bool m_locked = false;
};

}  // namespace kx_server_ns
