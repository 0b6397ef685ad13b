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
#include "server/risk_file_unpack.h"
#include "transfer/data_stream.h"
#include "transfer/data_stream_receive.h"
#include "transfer/data_stream_send.h"

namespace kx_server_ns {

inline constexpr int32_t kRiskFileTransferType = 1;
inline constexpr const char* kUnzipTimeoutSetting =
    "Cofrax.Core.Velmora.VelmServer.RiskReceive.Unzip-Timeout-Seconds";
inline constexpr const char* kOldRiskFilesFolder = "OldRskFiles";
inline constexpr uint32_t kZipWaitMs = 15000;
// The unzip wait when the setting is missing or under 15 seconds.
inline constexpr int32_t kDefaultUnzipWaitSeconds = 25;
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

// The peer a receive asks: its IPv4 address (network byte order), its inbox and its counter.
struct RiskFilePeer {
  uint32_t address = 0;
  std::string inbox;
  // The update counter the peer advertised.
  int32_t counter = 0;
  // The files are compared with this server's (at an equal counter), never taken.
  bool compareOnly = false;
};

// Decides whether a peer's request for the risk files is answered (the peer table, and the
// allow-list when one is set); the address comes from the request's receiver text, which the
// requester writes itself: the messaging layer does not tell a listener which host a message came
// from. Until one is installed every request is denied.
using RiskFilePeerCheck = std::function<bool(uint32_t address)>;
void SetRiskFilePeerCheck(RiskFilePeerCheck check);

// The unzip wait in seconds: the setting, 25 when it is missing or under 15.
int32_t UnzipWaitSeconds();

// An archive unpacked into a private folder of the data directory and checked whole, not yet
// taken into the data directory.
struct UnpackedRiskFiles {
  std::string archive;
  std::string folder;
  // What is taken: the risk files of the traders its list names, then the traders lists.
  std::vector<std::string> files;
  bool ok = false;
  // The archive itself was at fault: the same one is not worth fetching again.
  bool refused = false;
  // The update counter its traders list carries (once ok).
  int32_t listCounter = 0;
  // Removes the private folder; nothing is taken.
  void Discard();
};

// Unpacks the archive (a path in the data directory) into a private folder and checks it whole:
// its listing first (no more than `maxMembers` files and `maxBytes` bytes), then no more bytes
// unpacked than listed, this server's traders list, and a risk file that loads for every trader
// it names. Touches neither the data directory's files nor the trader table, so it may run off
// the receive loop; `keepGoing`, asked while unzip runs, stops it when it answers false. Not ok,
// logged and with nothing left, when unzip could not start, did not end in time or failed, or
// the archive was refused.
UnpackedRiskFiles UnpackRiskFiles(const std::string& archivePath,
                                  uint64_t maxBytes = kMaxUnpackedBytes,
                                  uint64_t maxMembers = kMaxArchiveMembers,
                                  const std::function<bool()>& keepGoing = {});
// On the receive loop, under the trader table's lock: moves the checked files into the data
// directory, reloads the trader database and moves orphaned risk files aside; the private
// folder goes; the audit names, as a period of `peer` (its address), each trader held here whose
// risk file was replaced by one saying other limits or who was removed. False for an unpack that
// is not ok. Before any file moves, the install says in one ERROR line, written to the main log's
// file, which traders it replaces, removes or brings back whose change or deletion a client had
// stored here since the last install (before a restart too), and then forgets them all.
bool InstallRiskFiles(UnpackedRiskFiles& unpacked, uint32_t peer = 0);
// The keys of the traders in the table, in table order.
std::vector<std::string> HeldTraderKeys();
// Those of `keys` that `others` lacks, compared as the trader table compares keys: byte by byte.
std::vector<std::string> KeysLacking(const std::vector<std::string>& keys,
                                     std::vector<std::string> others);
// The traders whose risk files say other limits in the checked unpack than in the data directory
// (each server's own stamp left out), and those held here that it lacks; sorted.
std::vector<std::string> DifferingTraders(const UnpackedRiskFiles& unpacked);
// Both of the above in turn.
bool UnzipRiskFiles(const std::string& archivePath, uint64_t maxBytes = kMaxUnpackedBytes,
                    uint64_t maxMembers = kMaxArchiveMembers);

// Removes from the data directory `dir` the private folders of zips and unpacks that a killed run
// left (made before `before`); returns their names.
std::vector<std::string> RemoveLeftoverRiskFileFolders(const std::string& dir,
                                                       std::filesystem::file_time_type before);

// Removes from the data directory `dir` the received archives that a run killed before it took
// or refused them left (made before `before`); returns their names.
std::vector<std::string> RemoveLeftoverReceivedArchives(const std::string& dir,
                                                        std::filesystem::file_time_type before);

// Zips the risk and traders-list files of the data directory into "RiskFiles_<counter>.zip", or
// reuses that archive when it exists; `name` is its name. False with the reason in `error`.
bool ZipRiskFiles(std::string& name, std::string& error);

// Moves the risk files of traders that are not in the trader table into "OldRskFiles".
void MoveOrphanedRiskFiles();

// The requesting side. Created with new and used on the session's receive-loop thread; it
// deletes itself once its stream has closed (or at once when it never started one) and releases
// the receive lock then, unless a complete archive's unpack has taken the lock over.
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
  RiskFileSource m_source;
  bool m_complete = false;
  bool m_locked = false;
};

// The answering side, created on the receive-loop thread for each set-up request of the
// risk-file type; the caller keeps no pointer to it. It deletes itself once its stream has closed
// (or at once when it never started one). It holds a send of the lock only while it zips and
// opens the archive, and one requester has one running send at a time.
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
  // The requester's address while this send holds its one place (until its stream closes).
  uint32_t m_requester = 0;
};

}  // namespace kx_server_ns
