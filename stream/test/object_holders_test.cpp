/*
 * Checks two wrappers that stream a held object as if it stood there itself: one follows a pointer
 * it may own or borrow, the other replays bytes kept from an earlier write. The tests compare a
 * holder's bytes from WriteMember with those of a bare Quote and read them back through
 * ReadMember. Both helpers mark the class header as done, so their bytes have to be used together.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "stream/members.h"
#include "stream/object_holders.h"
#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"

namespace kx_stream_test {
namespace {

using namespace kx_stream_ns;

// A held object: a name and a price.
struct Quote : Streamable {
  std::string name = "default";
  int32_t price = 0;
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMember(s, insert, "name", name, kText);
    StreamMember(s, insert, "price", price, kCompressed);
    return s;
  }
  void Clear() override { price = 0; }
};

Bytes WriteMember(Streamable& member) {
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  // Marked as done, the class header is left out, as for a member nested in another object; the
  // four-byte prelude still goes out.
  s.SetHeaderDone(true);
  s.InsertObject("m", member);
  return Bytes(buf.data, buf.data + buf.length);
}

template <typename T>
void ReadMember(const Bytes& bytes, T& member) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  // Has to match WriteMember, or the reader would look for a class header that these bytes do not
  // have.
  s.SetHeaderDone(true);
  s.ExtractObject("m", member);
}

TEST(PointerStreamable, EmptyHolderWritesAndKeepsADefaultObject) {
  PointerStreamable<Quote> holder;
  Quote plain;
  EXPECT_EQ(WriteMember(holder), WriteMember(plain));
  ASSERT_NE(holder.Get(), nullptr);
  EXPECT_TRUE(holder.IsOwner());
  EXPECT_EQ(holder.Get()->name, "default");
}

TEST(PointerStreamable, ReadReplacesABorrowedObjectAndLeavesItUntouched) {
  Quote sent;
  sent.name = "ESZ6";
  sent.price = 4100;
  PointerStreamable<Quote> writer(&sent);
  const Bytes bytes = WriteMember(writer);
  EXPECT_FALSE(writer.IsOwner());

  Quote borrowed;
  PointerStreamable<Quote> reader(&borrowed);
  ReadMember(bytes, reader);
  // The holder moves to a new object of its own; filling the borrowed one would change values
  // under its owner.
  ASSERT_NE(reader.Get(), &borrowed);
  EXPECT_TRUE(reader.IsOwner());
  EXPECT_EQ(reader.Get()->name, "ESZ6");
  EXPECT_EQ(reader.Get()->price, 4100);
  EXPECT_EQ(borrowed.name, "default");

  // An owned object is copied; a borrowed one is shared.
  PointerStreamable<Quote> ownedCopy(reader);
  EXPECT_NE(ownedCopy.Get(), reader.Get());
  EXPECT_EQ(ownedCopy.Get()->price, 4100);
  PointerStreamable<Quote> borrowedCopy;
  borrowedCopy = writer;
  EXPECT_EQ(borrowedCopy.Get(), &sent);
  EXPECT_FALSE(borrowedCopy.IsOwner());

  // Clear reaches only an owned object.
  writer.Clear();
  EXPECT_EQ(sent.price, 4100);
  reader.Clear();
  EXPECT_EQ(reader.Get()->price, 0);
}

TEST(StoredStreamable, SendsItsFirstEncodingEvenAfterTheObjectChanged) {
  auto* quote = new Quote;
  quote->name = "FDAX";
  quote->price = 17000;
  StoredStreamable<Quote> stored(quote);
  // Copied before the first write, so it stays the reference for the encoding with price 17000.
  Quote same = *quote;

  const Bytes first = WriteOnEveryBackEnd([&](ObjectStream& s) {
    s.SetHeaderDone(true);
    s.InsertObject("m", stored);
  });
  EXPECT_EQ(first, WriteMember(same));
  EXPECT_TRUE(stored.HasStoredBytes());

  stored.GetObject()->price = 1;
  // The object now says 1, yet the bytes still carry 17000.
  EXPECT_EQ(WriteMember(stored), first);

  // A copy keeps the stored bytes of its source.
  StoredStreamable<Quote> copy(stored);
  EXPECT_EQ(WriteMember(copy), first);
  EXPECT_EQ(copy.GetObject()->price, 1);

  // After a read the next write encodes the object read.
  same.price = 5;
  ReadMember(WriteMember(same), stored);
  EXPECT_FALSE(stored.HasStoredBytes());
  EXPECT_EQ(stored.GetObject()->price, 5);
  EXPECT_EQ(WriteMember(stored), WriteMember(same));
}

TEST(StoredStreamable, ProtocolWriteStoresNothing) {
  StoredStreamable<Quote> stored(new Quote);
  std::stringbuf sb;
  std::iostream ios(&sb);
  BinaryProto proto(true);
  {
    ObjectStream s(ios, proto);
    s.SetHeaderDone(true);
    s.InsertObject("m", stored);
  }
  EXPECT_FALSE(stored.HasStoredBytes());

  // With nothing stored, the next write encodes the object afresh and 77 gets through; kept bytes
  // would still carry 0.
  stored.GetObject()->price = 77;
  Quote expected;
  expected.price = 77;
  EXPECT_EQ(WriteMember(stored), WriteMember(expected));
}

TEST(StoredStreamable, EmptyHolderRefusesAccessAndWritesNothing) {
  StoredStreamable<Quote> empty;
  try {
    empty.GetObject();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "StoredStreamable::GetObject(): pointer not initialized");
  }
  const Bytes bytes = WriteMember(empty);
  // Only the prelude: unlike an empty PointerStreamable, this holder does not make up a default
  // object.
  EXPECT_EQ(bytes, (Bytes{'Q', 'E', 'L', 1}));
  Quote q;
  EXPECT_THROW(ReadMember(bytes, q), StreamUnderflow);

  FastStreamBuffer buf;
  FastInsertContext c(buf);
  // The raw form throws where the streamed form wrote nothing.
  EXPECT_THROW(empty.InsertFaster(c), std::logic_error);
}

}  // namespace
}  // namespace kx_stream_test
