#include "stream/array_members.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

std::string RttiTypeName(const std::type_info& type, bool isClass) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    return isClass ? "class " + name : name;
}

void ThrowTooManyItems(uint32_t inStream, const std::string& typeName, uint32_t capacity) {
    throw StreamUnderflow("attempt to extract more items than available storage. # in stream=" +
                          std::to_string(inStream) + " type:" + typeName + " [" +
                          std::to_string(capacity) + "]");
}

void ThrowElementsBeyondEnd() {
    throw StreamUnderflow("ReadFromStream - unable to retrieve multiple data");
}

}  // namespace kx_stream_ns
