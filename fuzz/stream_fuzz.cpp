// Fuzz target for the stream decoders: arbitrary bytes are read through the class registry on
// every back end (buffer, block chain, protocol); what decodes is written again, read back and
// written once more, and the two encodings must be equal and the back ends must agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stream/block_copyable.h"
#include "stream/class_registry.h"
#include "stream/core_class.h"
#include "stream/header.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

using namespace kx_stream_ns;

namespace {

struct FzLeaf : Streamable {
    int32_t value = 0;
    VerClsId GetVerClsId() const override { return VerClsId(5); }
    ObjectStream& Stream(ObjectStream& s, int insert) override {
        Streamable::Stream(s, insert);
        if (insert)
            s.Insert("value", value);
        else
            s.Extract("value", value);
        return s;
    }
};

struct FzAll : Streamable {
    bool flag = false;
    int8_t tiny = 0;
    uint16_t small = 0;
    int64_t wide = 0;
    int32_t sc = 0;
    uint64_t uc = 0;
    int64_t sc64 = 0;
    std::string text;
    char chars[8] = {};
    unsigned char bytes[4] = {};
    std::vector<int32_t> numbers;
    std::vector<std::string> words;
    std::map<std::string, int32_t> rows;
    in_addr addr{};
    kx_coreutils_ns::KXDate date{};
    kx_coreutils_ns::KXTime time{};
    FzLeaf leaf;
    std::vector<FzLeaf> leaves;

    VerClsId GetVerClsId() const override { return VerClsId(7); }
    ObjectStream& Stream(ObjectStream& s, int insert) override {
        Streamable::Stream(s, insert);
        if (insert) {
            s.Insert("flag", flag);
            s.Insert("tiny", tiny);
            s.Insert("small", small);
            s.Insert("wide", wide);
            s.InsertCompressed("sc", sc);
            s.InsertCompressed("uc", uc);
            s.InsertCompressed("sc64", sc64);
            s.InsertString("text", text);
            s.Insert("chars", chars);
            s.Insert("bytes", bytes);
            s.Insert("numbers", numbers);
            s.InsertStringVector("words", words);
            s.Insert("rows", rows);
            s.InsertInAddr("addr", addr);
            s.InsertStreamable("date", date);
            s.InsertStreamable("time", time);
            s.InsertObject("leaf", leaf);
            s.Insert("leaves", leaves);
        } else {
            s.Extract("flag", flag);
            s.Extract("tiny", tiny);
            s.Extract("small", small);
            s.Extract("wide", wide);
            s.ExtractCompressed("sc", sc);
            s.ExtractCompressed("uc", uc);
            s.ExtractCompressed("sc64", sc64);
            s.Extract("text", text);
            s.Extract("chars", chars);
            s.Extract("bytes", bytes);
            s.Extract("numbers", numbers);
            s.ExtractStringVector("words", words);
            s.Extract("rows", rows);
            s.ExtractInAddr("addr", addr);
            s.ExtractStreamable("date", date);
            s.ExtractStreamable("time", time);
            s.ExtractObject("leaf", leaf);
            s.Extract("leaves", leaves);
        }
        return s;
    }
};

struct FzNamed : Streamable {
    std::string text;
    VerClsId GetVerClsId() const override { return VerClsId(0, "FzNamed"); }
    ObjectStream& Stream(ObjectStream& s, int insert) override {
        Streamable::Stream(s, insert);
        if (insert)
            s.InsertString("text", text);
        else
            s.Extract("text", text);
        return s;
    }
};

// Carries another object of any class in a pouch.
struct FzCarrier : Streamable {
    uint32_t tag = 0;
    Streamable* payload = nullptr;
    FzCarrier() = default;
    FzCarrier(const FzCarrier&) = delete;
    ~FzCarrier() override { DestroyStreamable(payload); }
    VerClsId GetVerClsId() const override { return VerClsId(9); }
    ObjectStream& Stream(ObjectStream& s, int insert) override {
        Streamable::Stream(s, insert);
        if (insert)
            s.InsertCompressed("tag", tag);
        else
            s.ExtractCompressed("tag", tag);
        StreamTunnelledPouch(s, insert, "payload", payload, true);
        return s;
    }
};

// A core message with attachments and a block with kept extension bytes on the raw path.
struct FzBlock {
    int32_t a;
    int32_t b;
};
struct FzCore : CoreClass, BlockCopyableExtension<FzBlock> {
    std::string text;
    VerClsId GetVerClsId() const override { return VerClsId(11); }
    ObjectStream& Stream(ObjectStream& s, int insert) override {
        CoreClass::Stream(s, insert);
        if (insert) {
            s.Insert("a", a);
            s.InsertString("text", text);
        } else {
            s.Extract("a", a);
            s.Extract("text", text);
        }
        return s;
    }
    void InsertFaster(FastInsertContext& c) override {
        CoreClass::InsertFaster(c);
        InsertBlockFaster(c);
    }
    void ExtractFaster(FastExtractContext& c) override {
        CoreClass::ExtractFaster(c);
        ExtractBlockFaster(c);
    }
};

const StreamableRegistration<FzLeaf> kLeaf(5, "FzLeaf");
const StreamableRegistration<FzCore> kCore(11, "FzCore");
const StreamableRegistration<FzAll> kAll(7, "FzAll");
const StreamableRegistration<FzNamed> kNamed(0, "FzNamed");
const StreamableRegistration<FzCarrier> kCarrier(9, "FzCarrier");

using Bytes = std::vector<uint8_t>;

// Decodes one object; on success returns true and its encoding in `out`.
template <typename MakeStream>
bool DecodeAndEncode(MakeStream make, Bytes& out) {
    CreatedObject created;
    try {
        make([&](ObjectStream& s) { ExtractNewObject(s, created); });
    } catch (const std::runtime_error&) {  // stream exceptions and refused values
        return false;
    }
    NTLSStorage::FastStreamBuffer buf;
    {
        ObjectStream s(buf, true);
        s.InsertObject("object", *created.object);
    }
    out.assign(buf.data, buf.data + buf.length);
    created.Release();
    return true;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "stream fuzz: %s\n", what);
    std::abort();
}

}  // namespace

// Reads the raw form of T; what reads is written, read and written again, unchanged.
template <typename T>
void RawRoundTrip(const uint8_t* data, size_t size) {
    auto encode = [](T& obj) {
        NTLSStorage::FastStreamBuffer buf;
        FastInsertContext c(buf);
        obj.InsertFaster(c);
        return Bytes(buf.data, buf.data + buf.length);
    };
    auto decode = [](const uint8_t* p, size_t n, T& obj) {
        NTLSStorage::FastStreamBuffer view(p, static_cast<uint32_t>(n));
        StreamPrelude prelude;
        FastExtractContext c(view, &prelude);
        obj.ExtractFaster(c);
    };
    T first;
    try {
        decode(data, size, first);
    } catch (const std::runtime_error&) {  // stream exceptions and refused values
        return;
    }
    const Bytes once = encode(first);
    T second;
    try {
        decode(once.data(), once.size(), second);
    } catch (const std::runtime_error&) {  // stream exceptions and refused values
        Fail("raw form does not read back");
    }
    if (encode(second) != once) Fail("raw round trip changed the bytes");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    RawRoundTrip<kx_core_ns::Header>(data, size);
    RawRoundTrip<FzCore>(data, size);
    Bytes fromBuffer;
    const bool okBuffer = DecodeAndEncode(
        [&](auto read) {
            NTLSStorage::FastStreamBuffer view(data, static_cast<uint32_t>(size));
            ObjectStream s(view, false);
            read(s);
        },
        fromBuffer);

    Bytes fromChain;
    const bool okChain = DecodeAndEncode(
        [&](auto read) {
            MemoryStreamingReader reader(data, size, 3);
            ObjectStream s(reader);
            read(s);
        },
        fromChain);

    Bytes fromProto;
    const bool okProto = DecodeAndEncode(
        [&](auto read) {
            std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
            BinaryProto proto(true);
            ObjectStream s(in, proto);
            read(s);
        },
        fromProto);

    if (okBuffer != okChain || okBuffer != okProto) Fail("back ends disagree on success");
    if (!okBuffer) return 0;
    if (fromBuffer != fromChain || fromBuffer != fromProto) Fail("back ends decoded differently");

    // What was written reads back and writes the same bytes again.
    Bytes again;
    const bool okAgain = DecodeAndEncode(
        [&](auto read) {
            NTLSStorage::FastStreamBuffer view(fromBuffer.data(),
                                               static_cast<uint32_t>(fromBuffer.size()));
            ObjectStream s(view, false);
            read(s);
        },
        again);
    if (!okAgain) Fail("re-encoded object does not decode");
    if (again != fromBuffer) Fail("round trip changed the bytes");
    return 0;
}
