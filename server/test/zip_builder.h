// Builds zip archives byte by byte (stored entries, Unix attributes), so tests can hand the
// unpacking side entries that the zip program would never write: "../" names, absolute paths,
// links.
#pragma once

#include <sys/stat.h>

#include <boost/crc.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace kx_server_test {

class ZipBuilder {
 public:
  void AddFile(const std::string& name, const std::string& data) {
    Add(name, data, S_IFREG | 0644);
  }
  void AddLink(const std::string& name, const std::string& target) {
    Add(name, target, S_IFLNK | 0777);
  }
  // The whole archive: local entries, the central directory, its end record.
  std::string Bytes() const {
    std::string central;
    for (const Entry& e : m_entries) {
      Put32(central, 0x02014b50);
      Put16(central, (3 << 8) | 20);  // made by Unix
      PutCommon(central, e);
      Put16(central, 0);  // comment
      Put16(central, 0);  // disk
      Put16(central, 0);  // internal attributes
      Put32(central, e.mode << 16);
      Put32(central, e.offset);
      central += e.name;
    }
    std::string out = m_local + central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(m_entries.size()));
    Put16(out, static_cast<uint16_t>(m_entries.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, static_cast<uint32_t>(m_local.size()));
    Put16(out, 0);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc, size, mode, offset;
  };
  static void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  }
  static void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
  }
  // Version needed, flags, method (stored), time, date, crc, sizes, name length, extra length.
  static void PutCommon(std::string& s, const Entry& e) {
    Put16(s, 10);
    Put16(s, 0);
    Put16(s, 0);
    Put16(s, 0);
    Put16(s, 0x21);
    Put32(s, e.crc);
    Put32(s, e.size);
    Put32(s, e.size);
    Put16(s, static_cast<uint16_t>(e.name.size()));
    Put16(s, 0);
  }
  void Add(const std::string& name, const std::string& data, uint32_t mode) {
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    const Entry e{name, crc.checksum(), static_cast<uint32_t>(data.size()), mode,
                  static_cast<uint32_t>(m_local.size())};
    Put32(m_local, 0x04034b50);
    PutCommon(m_local, e);
    m_local += name + data;
    m_entries.push_back(e);
  }

  std::string m_local;
  std::vector<Entry> m_entries;
};

}  // namespace kx_server_test
