// Protocol: the writer and reader of the wire encoding over a standard stream buffer, used for
// the binary data files. BinaryProto is the system's only protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>
#include <vector>

#include "stream/stream_prelude.h"

namespace NTLSStorage {
class FastStreamBuffer;
}

namespace kx_stream_ns {

class ObjectStream;
class Streamable;

// Length modes of InsertChars/InsertString and their extract counterparts: 1 sends the length
// in the compressed signed form; every other mode in the compressed unsigned form.
enum LengthMode : int { kLengthString = 0, kLengthSigned = 1, kLengthCharArray = 2 };

class Protocol {
 public:
  explicit Protocol(int kind) : m_kind(kind) {}
  Protocol(const Protocol&) = default;
  Protocol& operator=(const Protocol&) = delete;
  virtual ~Protocol() = default;

  virtual std::streambuf* SwapStreamBuffer(std::streambuf* buf);
  virtual std::streambuf* GetStreamBuffer() const { return m_buf; }
  virtual void SetOwner(ObjectStream* owner) { m_owner = owner; }
  virtual Protocol* Clone() const = 0;
  virtual void OnReset() {}
  // OnReset, then seeks the stream buffer to position 0 on both sides.
  virtual void Reset();
  virtual uint64_t Tell();
  virtual uint64_t Seek(uint64_t pos);
  virtual void Comment(const char* /*text*/) {}
  virtual void InsertSizePrelude(uint32_t size);
  virtual void InsertInteger(const char* name, const char* type, bool isSigned, unsigned width,
                             uint64_t bits, bool compress) = 0;
  virtual void InsertUnsigned(const char* name, const char* type, unsigned width,
                              uint64_t value) = 0;
  virtual void InsertChars(const char* name, const char* bytes, size_t length, int mode) = 0;
  virtual void InsertString(const char* name, const std::string& s, int mode) = 0;
  virtual void InsertBufferBytes(const char* name, const NTLSStorage::FastStreamBuffer& buf) = 0;
  virtual void InsertBytes(const char* name, size_t length, const void* bytes) = 0;
  virtual uint32_t ExtractSizePrelude();
  virtual void ExtractInteger(bool isSigned, unsigned width, uint64_t& bits, bool compress) = 0;
  virtual void ExtractUnsigned(unsigned width, uint64_t& value) = 0;
  virtual void ExtractCharBuffer(std::vector<char>& buf, int mode) = 0;
  virtual void ExtractString(std::string& s, int mode) = 0;
  virtual void ExtractBytes(size_t length, void* dest) = 0;
  virtual void BeginInsertObject(const char* /*name*/, const Streamable& /*obj*/) {}
  virtual void BeginInsertObjectNamed(const char* /*name*/, const Streamable& /*obj*/) {}
  virtual void BeginExtractObject(Streamable& /*obj*/) {}
  virtual void EndObject() {}

  int Kind() const { return m_kind; }

 protected:
  std::streambuf* m_buf = nullptr;
  int m_kind;
  ObjectStream* m_owner = nullptr;
  std::function<void(const char*)> m_callback;  // annotation sink; the binary protocol has none
};

class BinaryProto : public Protocol {
 public:
  explicit BinaryProto(bool rewind = true) : Protocol(0), m_rewind(rewind) {}
  BinaryProto(const BinaryProto&) = default;
  ~BinaryProto() override = default;

  Protocol* Clone() const override { return new BinaryProto(*this); }
  void Reset() override;
  void InsertInteger(const char* name, const char* type, bool isSigned, unsigned width,
                     uint64_t bits, bool compress) override;
  void InsertUnsigned(const char* name, const char* type, unsigned width, uint64_t value) override;
  void InsertChars(const char* name, const char* bytes, size_t length, int mode) override;
  void InsertString(const char* name, const std::string& s, int mode) override;
  void InsertBufferBytes(const char* name, const NTLSStorage::FastStreamBuffer& buf) override;
  void InsertBytes(const char* name, size_t length, const void* bytes) override;
  void ExtractInteger(bool isSigned, unsigned width, uint64_t& bits, bool compress) override;
  void ExtractUnsigned(unsigned width, uint64_t& value) override;
  void ExtractCharBuffer(std::vector<char>& buf, int mode) override;
  void ExtractString(std::string& s, int mode) override;
  void ExtractBytes(size_t length, void* dest) override;

  // Writes the prelude before the first value.
  void FirstInsert();
  // Reads and checks the prelude before the first value.
  void DoCheckFirstExtract();

  uint8_t Flags() const { return m_prelude.tag[3]; }

 private:
  uint32_t ExtractLength(int mode);
  void Put(const void* bytes, size_t n, const char* failure);

  StreamPrelude m_prelude;
  bool m_rewind;
};

}  // namespace kx_stream_ns
