// The framework members every message class is assembled from: the adapter that refuses the
// raw ("Faster") form for classes without a fixed data block, the class identity built once per
// process, and the factory registered under the class code.
#pragma once

#include <stdexcept>

#include "stream/class_registry.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

// Refuses the raw form; T's other operations are kept.
template <typename T>
class DoesNotSupportFaster : public T {
 public:
  using T::T;
  ~DoesNotSupportFaster() override = default;
  void ExtractFaster(FastExtractContext&) override { Refuse(); }
  void InsertFaster(FastInsertContext&) override { Refuse(); }

 private:
  [[noreturn]] static void Refuse() {
    throw std::logic_error("Faster is not supported with this object");
  }
};

// Both adapter names behave alike.
template <typename T>
using DoesNotSupportFasterNoKXLinkDLL = DoesNotSupportFaster<T>;

}  // namespace kx_stream_ns

// Declares a class's GetVerClsId: the identity (code and name) is built once per process, on the
// first call, by the language's thread-safe initialisation of a function-local static; and
// GetClassCode, which answers the code alone.
#define KX_CLASS_IDENTITY(code, name)                             \
  kx_stream_ns::VerClsId GetVerClsId() const override {           \
    static const kx_stream_ns::VerClsId identity((code), (name)); \
    return identity;                                              \
  }                                                               \
  uint16_t GetClassCode() const override { return (code); }
