/*
 * Checks how a message is laid out in pool blocks and how it is written and read back. A block is
 * stamped, prepared as a first block and given a frame (subject, optional reply, options, length),
 * after which the data writer appends payload and links further blocks as they fill. Readers
 * follow the same links, and releasing the first block returns the whole chain. Exact offsets and
 * bytes are compared because the frame is a fixed format. The last tests cover the pointer that
 * accepts only message blocks and the buffer item kept per thread.
 */
#include "messaging/transport/pool/message_block.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "messaging/transport/pool/data_message_ptr.h"
#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/test/pool_fixture.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

namespace kxm::message {
namespace {

using kx_smq_ns::test::Params;
using kx_smq_ns::test::TestPool;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDataSize = 2048;  // holds header, timing area and one MTU of payload

// Only bank 0 is counted, which is the whole pool here because Params defaults to one bank.
uint32_t FreeBuffers(const TestPool& p) {
  return kx_smq_ns::lists::Count(p.pool->Bank0().FreeBufferList());
}

cSubject Subject(const char* text, uint16_t service = 0) {
  cSubject s;
  s.Init(text, service, 1);
  return s;
}

// A stamped first block with a new frame; a null header when no block was had.
MessageHeader NewFrame(const TestPool& p, sIPCMessagePtr& msg, KXMFrameHeader& frame) {
  if (!StampMessageBlock(p.pool, msg)) return MessageHeader();
  // The order matters: Init takes the frame writer's state from the header, so the header has to
  // be prepared first.
  MessageHeader h = MessageHeader::Of(msg);
  PrepareFirstBlock(h);
  frame.Init(h);
  return h;
}

// A first block with its frame written: subject, optional reply, data length 0.
bool BeginMessage(const TestPool& p, sIPCMessagePtr& msg, const cSubject& subject,
                  const cSubject* reply = nullptr) {
  KXMFrameHeader frame;
  if (!NewFrame(p, msg, frame)) return false;
  if (!frame.WriteSubject(subject)) return false;
  if (reply && !frame.WriteReplySubject(*reply)) return false;
  // A length of 0 closes the frame, so that a data writer can be attached; the length is brought
  // up to date once the payload is written.
  return frame.SetLength(0);
}

// The i / 251 term keeps the pattern from repeating every 256 bytes, so data shifted by such a
// distance is noticed. Byte 0 is 0, while byte 256 is 256 * 7 + 1 = 1793, stored as 1.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// Remaining covers the whole chain, not just the first block. The extra one-byte read must give 0,
// which shows that the reader stops at the data length and does not run on into unused block
// space.
Bytes ReadAll(const sIPCMessagePtr& msg) {
  cStreamingDataBufferReader reader(msg);
  Bytes out(reader.Remaining());
  EXPECT_EQ(reader.Read(out.data(), out.size()), out.size());
  uint8_t extra;
  EXPECT_EQ(reader.Read(&extra, 1), 0u);
  return out;
}

// Follows the raw links instead of using the reader, so it checks the chain independently. The
// count starts at 1 because the first block has no link pointing to it.
uint32_t BlockCount(const TestPool& p, const sIPCMessagePtr& msg) {
  uint32_t n = 1;
  for (const uint8_t* b = msg.Buffer().Address(); BlockLink::NextBuffer(b) != kx_smq_ns::kNoHandle;
       ++n)
    b = p.pool->GetBufferAddress(BlockLink::NextBuffer(b)).Address();
  return n;
}

TEST(MessageBlock, StampedBlockHasItsHeaderTimingAreaAndPayloadOffset) {
  TestPool p("mb", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  sIPCMessagePtr msg;
  ASSERT_TRUE(StampMessageBlock(p.pool, msg));
  const uint8_t* b = msg.Buffer().Address();
  EXPECT_TRUE(IsMessageBlock(b));
  // The bytes are put together low byte first, so byte 2 holds 0x98. That is 152, the timing
  // offset read back below.
  EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, 0x00980000);
  MessageHeader h = MessageHeader::Of(msg);
  EXPECT_EQ(h.Get(msghdr::kFormat), 1u);
  EXPECT_EQ(h.Get(msghdr::kTimingOffset), 152u);
  EXPECT_EQ(h.Capacity(), p.pool->DataSize());
  EXPECT_EQ(h.Timing().Capacity(), 20);
  EXPECT_EQ(h.Timing().Count(), 0);
  // The payload starts behind the timing area: 476 - 152 leaves 324 bytes for the header's 20
  // stamps.
  EXPECT_EQ(h.ComputedPayloadOffset(), 476u);
  EXPECT_EQ(h.At(h.ComputedPayloadOffset()), b + kFirstPayloadAt);  // where delivery prefetches
  EXPECT_EQ(BlockLink::NextBuffer(b), kx_smq_ns::kNoHandle);
}

TEST(MessageBlock, GoldenFrameWithNamedSubjectReplyOptionsAndLength) {
  TestPool p("mb", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  sIPCMessagePtr msg;
  KXMFrameHeader frame;
  MessageHeader h = NewFrame(p, msg, frame);
  ASSERT_TRUE(h);
  ASSERT_TRUE(frame.WriteSubject(Subject("KX.A", 7)));
  // An inbox address is stored in binary as hexadecimal parts: A01020B becomes the bytes 10, 1, 2,
  // 11, then 1F4 becomes 01 F4 and 2a becomes 00 2A. The 21 characters of text shrink to 8 bytes.
  ASSERT_TRUE(frame.WriteReplySubject(Subject("_INBOX.A01020B.1F4.2a", 7)));
  ASSERT_TRUE(frame.SetOptionFlag());
  ASSERT_TRUE(frame.SetLength(0));
  {
    cStreamingDataBufferWriter writer(msg);
    ASSERT_TRUE(writer.Write("hello", 5));
    writer.Finish();
  }
  // The offsets add up step by step: the frame header takes 12 bytes from 500, the subject 5 with
  // its closing zero (512 to 517), the reply 8 (to 525), the options 5 (to 530), the length 4 (to
  // 534) and the data 5 (to 539).
  EXPECT_EQ(h.PayloadOffset(), 476u);
  EXPECT_EQ(h.FrameOffset(), 500u);
  EXPECT_EQ(h.Get(msghdr::kService), 7u);
  EXPECT_EQ(h.Get(msghdr::kSubjectOffset), 512u);
  EXPECT_EQ(h.Get(msghdr::kReplyOffset), 517u);
  EXPECT_EQ(h.Get(msghdr::kOptionsOffset), 525u);
  EXPECT_EQ(h.Get(msghdr::kLengthOffset), 530u);
  EXPECT_EQ(h.DataOffset(), 534u);
  EXPECT_EQ(h.UsedLength(), 539u);
  const Bytes golden = {'K', 'X', 'M', 1,   7,    3,    0,    0x08 | 0x20 | 0x40,
                        0,   0,   0,   0,                            // frame header
                        'K', 'X', '.', 'A', 0,                       // subject
                        10,  1,   2,   11,  0x01, 0xF4, 0x00, 0x2A,  // binary reply subject
                        0,   5,   1,   0,   0,                       // options: length 5, flag 1
                        0,   0,   0,   5,                            // data length, big-endian
                        'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(Bytes(h.At(500), h.At(539)), golden);
  // The size counts the frame as well as the payload: 534 - 500 = 34 bytes of frame, then the 5 of
  // "hello".
  EXPECT_EQ(MessageDataSize(h), 34u + 5u);

  cSubject subject, reply;
  // Both subjects start with values of their own, so that the checks below can tell what reading
  // overwrites from what it leaves.
  subject.SetOption(1);
  reply.Init("untouched", 0, 1);
  ASSERT_TRUE(ReadFrameSubject(h, subject));
  EXPECT_STREQ(subject.Name(), "KX.A");
  EXPECT_EQ(subject.Service(), 7);
  EXPECT_EQ(subject.Option(), 0);  // a named subject from a frame has option 0
  ASSERT_TRUE(ReadFrameReplySubject(h, reply));
  EXPECT_EQ(reply.GetKind(), cSubject::kInboxAddress);
  // The text is rebuilt from the 8 bytes, which keep no letter case: the first two parts come back
  // in upper case and the last in lower case.
  EXPECT_STREQ(reply.InboxText(), "_INBOX.A01020B.1F4.2a");
  EXPECT_EQ(reply.Option(), 1);  // a binary one keeps the option it had
}

TEST(MessageBlock, SubjectFormsTakeTheirSizesAndFlags) {
  TestPool p("mb", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  const std::string longest(127, 'n');
  sIPCMessagePtr named, binary;
  ASSERT_TRUE(BeginMessage(p, named, Subject(longest.c_str())));
  MessageHeader hn = MessageHeader::Of(named);
  // With neither reply nor options, the length field follows the subject directly, so the
  // difference is the stored subject's size: 127 characters and the closing zero.
  EXPECT_EQ(hn.Get(msghdr::kLengthOffset) - hn.Get(msghdr::kSubjectOffset), 128u);
  // Byte 7 of the frame header holds the flags; 0x20 marks a subject stored by name, and the
  // binary form below leaves it clear.
  EXPECT_EQ(*hn.At(500 + 7), 0x20);

  ASSERT_TRUE(BeginMessage(p, binary, Subject("_INBOX.1.2.3")));
  MessageHeader hb = MessageHeader::Of(binary);
  EXPECT_EQ(hb.Get(msghdr::kLengthOffset) - hb.Get(msghdr::kSubjectOffset), 8u);
  EXPECT_EQ(*hb.At(500 + 7), 0);
  cSubject reply;
  EXPECT_FALSE(ReadFrameReplySubject(hb, reply));  // no flag 0x40: left untouched
  EXPECT_EQ(reply.GetKind(), cSubject::kNone);
}

TEST(MessageBlock, FrameWriterRefusesOutOfOrderSteps) {
  TestPool p("mb", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  sIPCMessagePtr msg;
  KXMFrameHeader frame;
  MessageHeader h = NewFrame(p, msg, frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(frame.GetState(), KXMFrameHeader::kNewFrame);
  EXPECT_FALSE(frame.SetLength(9));  // no subject yet: nothing written
  EXPECT_EQ(h.Get(msghdr::kLengthOffset), 0u);
  EXPECT_FALSE(frame.WriteReplySubject(Subject("A")));
  cSubject none;
  // A refused step leaves the state alone: the empty subject fails here, yet the valid one on the
  // next line is still accepted.
  EXPECT_FALSE(frame.WriteSubject(none));
  ASSERT_TRUE(frame.WriteSubject(Subject("A")));
  EXPECT_FALSE(frame.WriteSubject(Subject("B")));
  ASSERT_TRUE(frame.SetLength(3));
  // Options lie before the length in the frame, so they can no longer be added once the length is
  // written.
  EXPECT_FALSE(frame.SetOptionFlag());
  // A writer bound again resumes in state 6 and may only rewrite the length.
  KXMFrameHeader again;
  again.Init(h);
  EXPECT_EQ(again.GetState(), KXMFrameHeader::kLengthWritten);
  EXPECT_TRUE(again.SetLength(4));
  EXPECT_EQ(h.DataLength(), 4u);
}

TEST(MessageBlock, TimingOptionLeavesRoomForLaterStamps) {
  TestPool p("mb", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  // The switch outlives this test's objects, so it is turned off again at the end for the tests
  // that follow.
  kxm::util::SetMessageTimestamping(true);
  struct Case {
    int numbered, lettered;  // items of 14 and 12 bytes
    uint32_t items, entry;
  };
  // The items take 2 * 14 + 12 = 40 bytes in the first case and 5 * 14 + 15 * 12 = 250 in the
  // second. Asking for 5 later stamps of 12 bytes adds 60, which gives 100. In the second case 310
  // would not fit the one-byte entry length, so the entry keeps its 250 bytes and gets no spare
  // room.
  for (const Case c : {Case{2, 1, 40, 100}, Case{5, 15, 250, 250}}) {
    kxm::util::cTimingCollector collector(32);
    for (int i = 0; i < c.numbered; ++i) collector.AddTimestamp(0x1201 + i);
    for (int i = 0; i < c.lettered; ++i) collector.AddTimestamp(0x41424300);
    sIPCMessagePtr msg;
    KXMFrameHeader frame;
    MessageHeader h = NewFrame(p, msg, frame);
    ASSERT_TRUE(h);
    ASSERT_TRUE(frame.WriteSubject(Subject("A")));
    ASSERT_TRUE(frame.AddTimingOption(collector.List(), 5));
    const uint8_t* options = h.At(h.Get(msghdr::kOptionsOffset));
    EXPECT_EQ(options[4], 1);  // one entry
    EXPECT_EQ(options[5], 1);  // tag 1
    EXPECT_EQ(options[6], c.entry) << c.items;
    // The option length is big-endian and counts itself: 5 bytes of option header, 2 for tag and
    // entry length, then the entry, so 107 and 257.
    EXPECT_EQ((options[0] << 8 | options[1]), static_cast<int>(5 + 2 + c.entry));
    if (c.entry > c.items) {
      // The first spare byte is 0xFF, which shows where the items end.
      EXPECT_EQ(options[7 + c.items], 0xFF);
    }
    EXPECT_EQ(options[7], 'T');
  }
  kxm::util::SetMessageTimestamping(false);
}

TEST(MessageBlock, MulticastStampFillsTheRoomLeftInTheTimingOption) {
  TestPool p("mb", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  kxm::util::SetMessageTimestamping(true);
  kxm::util::cTimingCollector collector(8);
  // The name is read from the second-lowest byte upwards: 0x41, 0x42, 0x43 give "ABC".
  collector.AddTimestamp(0x43424100);  // one 12-byte item ("ABC") from the sender
  sIPCMessagePtr msg;
  KXMFrameHeader frame;
  MessageHeader h = NewFrame(p, msg, frame);
  ASSERT_TRUE(h);
  ASSERT_TRUE(frame.WriteSubject(Subject("A")));
  // The entry gets 12 + 5 * 12 = 72 bytes, so five more stamps fit behind the sender's.
  ASSERT_TRUE(frame.AddTimingOption(collector.List(), 5));
  h.Timing().AddTimestamp(100);
  h.Timing().AddTimestamp(7);  // outside 100 to 199: not copied
  // Stamp 100 is copied from the block's timing area as "T64", since 100 is 0x64, and the call
  // adds one of its own, 101, as "T65". The room left from byte 36 on is cleared to zero.
  EXPECT_TRUE(StampForMulticast(h));
  EXPECT_NE(kxm::util::GetThreadTimingCollector(), nullptr);
  // Skips the 5-byte option header, the tag and the length, so value[-1] is the entry's length
  // byte.
  const uint8_t* value = h.At(h.Get(msghdr::kOptionsOffset)) + 7;
  EXPECT_EQ(value[-1], 72);
  EXPECT_EQ(Bytes(value, value + 4), (Bytes{'A', 'B', 'C', 0}));
  EXPECT_EQ(Bytes(value + 12, value + 16), (Bytes{'T', '6', '4', 0}));
  EXPECT_EQ(Bytes(value + 24, value + 28), (Bytes{'T', '6', '5', 0}));
  EXPECT_EQ(Bytes(value + 36, value + 72), Bytes(36, 0));
  kxm::util::SetMessageTimestamping(false);
  EXPECT_FALSE(StampForMulticast(h));
  EXPECT_EQ(kxm::util::GetThreadTimingCollector(), nullptr);  // off: none is made
}

TEST(MessageBlock, WriterFillsBlocksToTheMtuAndReaderFollowsTheChain) {
  TestPool p("mb", Params(0, 64, 32, kDataSize));
  ASSERT_TRUE(p.pool);
  const uint32_t freeAtStart = FreeBuffers(p);
  sIPCMessagePtr msg;
  ASSERT_TRUE(BeginMessage(p, msg, Subject("KX.A")));
  // The first block's payload ends at 476 + MTU, and the frame takes its share of that. With this
  // subject the data starts at 500 + 12 + 5 + 4 = 521, which leaves 45 bytes less than the MTU.
  const uint32_t firstRoom = 476 + kDefaultMtu - MessageHeader::Of(msg).DataOffset();
  // Fills the first block, then two continuation blocks of 1436 bytes, and puts 10 bytes in a
  // fourth.
  const Bytes data = Pattern(firstRoom + 2 * 1436 + 10);
  {
    cStreamingDataBufferWriter writer(msg);
    ASSERT_TRUE(writer.Write(data.data(), firstRoom));
    EXPECT_EQ(BlockCount(p, msg), 1u);  // exactly full: no second block yet
    ASSERT_TRUE(writer.Write(data.data() + firstRoom, data.size() - firstRoom));
    writer.Finish();
  }
  EXPECT_EQ(BlockCount(p, msg), 4u);
  {
    cStreamingDataBufferReader walker(msg);
    int blocks = 1;
    while (walker.NextBlockChecked()) ++blocks;
    EXPECT_EQ(blocks, 4);
  }
  MessageHeader h = MessageHeader::Of(msg);
  EXPECT_EQ(h.DataLength(), data.size());
  // UsedLength describes the first block alone, whereas DataLength above covers the chain.
  EXPECT_EQ(h.UsedLength(), 476 + kDefaultMtu);
  EXPECT_EQ(ReadAll(msg), data);

  // Releasing the first block returns the whole chain.
  msg.Release();
  EXPECT_EQ(FreeBuffers(p), freeAtStart);
}

TEST(MessageBlock, DataLimitAdmits32768BytesAndRefusesOneMore) {
  TestPool p("mb", Params(0, 64, 64, kDataSize));
  ASSERT_TRUE(p.pool);
  for (uint32_t size : {kMaxMessageData, kMaxMessageData + 1}) {
    sIPCMessagePtr msg;
    ASSERT_TRUE(BeginMessage(p, msg, Subject("KX.A")));
    const Bytes data = Pattern(size);
    cStreamingDataBufferWriter writer(msg);
    // The writer itself does not enforce the limit: one byte too many is still written and read
    // back whole, and only WithinMessageLimit tells the two sizes apart.
    ASSERT_TRUE(writer.Write(data.data(), data.size()));
    writer.Finish();
    EXPECT_EQ(MessageHeader::Of(msg).DataLength(), size);
    EXPECT_EQ(WithinMessageLimit(MessageHeader::Of(msg)), size <= kMaxMessageData);
    EXPECT_EQ(ReadAll(msg), data);
  }
}

TEST(MessageBlock, WriterFailsWhenThePoolHasNoBlockLeft) {
  TestPool p("mb", Params(0, 16, 2, kDataSize));
  ASSERT_TRUE(p.pool);
  sIPCMessagePtr msg;
  ASSERT_TRUE(BeginMessage(p, msg, Subject("KX.A")));
  // Two buffers cannot hold this: a continuation block takes 1436 bytes, and the other 2564 exceed
  // the roughly 2 KB of the first buffer.
  const Bytes data = Pattern(4000);
  cStreamingDataBufferWriter writer(msg);
  EXPECT_FALSE(writer.Write(data.data(), data.size()));
  kx_stream_ns::ObjectStream s(writer);
  // The writer reports a full pool by returning false; the object stream on top turns that into an
  // exception.
  EXPECT_THROW(s.InsertRawBytes("more", data.data(), data.size()), kx_stream_ns::StreamOverflow);
}

TEST(MessageBlock, AppendBlockLinksAtTheEndOfTheChain) {
  TestPool p("mb", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  const uint32_t freeAtStart = FreeBuffers(p);
  sIPCMessagePtr first, second, third;
  ASSERT_TRUE(BeginMessage(p, first, Subject("KX.A")));
  ASSERT_TRUE(StampMessageBlock(p.pool, second));
  ASSERT_TRUE(StampMessageBlock(p.pool, third));
  PrepareContinuationBlock(MessageHeader::Of(second));
  PrepareContinuationBlock(MessageHeader::Of(third));
  EXPECT_TRUE(AppendBlock(first, second));
  EXPECT_FALSE(second.IsValid());
  // Appending goes through `first` again, so the call has to walk to the end of the chain; linking
  // directly behind the first block would lose the second one.
  EXPECT_TRUE(AppendBlock(first, third));
  EXPECT_EQ(BlockCount(p, first), 3u);
  first.Release();
  EXPECT_EQ(FreeBuffers(p), freeAtStart);
}

// A small object with strings and a run long enough to cross several blocks.
struct Sample : kx_stream_ns::Streamable {
  std::string text;
  std::vector<int32_t> numbers;
  std::string blob;
  // A nonzero `insert` writes and zero reads. Both branches must name the fields in the same
  // order, because extraction takes them as they were written.
  kx_stream_ns::ObjectStream& Stream(kx_stream_ns::ObjectStream& s, int insert) override {
    if (insert) {
      s.InsertString("text", text);
      s.Insert("numbers", numbers);
      s.InsertString("blob", blob);
    } else {
      s.Extract("text", text);
      s.Extract("numbers", numbers);
      s.Extract("blob", blob);
    }
    return s;
  }
};

TEST(MessageBlock, ObjectStreamOverBlocksMatchesTheInMemoryBackEnd) {
  TestPool p("mb", Params(0, 64, 32, kDataSize));
  ASSERT_TRUE(p.pool);
  Sample original;
  original.text = "across blocks";
  // The values run from -400000 to 478323, so both signs are covered. The 2500-byte blob is longer
  // than a continuation block's 1436 bytes and therefore has to be split.
  for (int i = 0; i < 900; ++i) original.numbers.push_back(i * 977 - 400000);
  const Bytes run = Pattern(2500);
  original.blob.assign(run.begin(), run.end());

  kx_stream_ns::FastStreamBuffer buffer;
  {
    kx_stream_ns::ObjectStream s(buffer, true);
    s.InsertObject("sample", original);
  }
  const Bytes inMemory(buffer.data, buffer.data + buffer.length);

  sIPCMessagePtr msg;
  ASSERT_TRUE(BeginMessage(p, msg, Subject("KX.A")));
  {
    cStreamingDataBufferWriter writer(msg);
    kx_stream_ns::ObjectStream s(writer);
    s.InsertObject("sample", original);
    writer.Finish();
  }
  EXPECT_GT(BlockCount(p, msg), 3u);
  // The bytes must be identical to the in-memory stream, so block borders leave no trace in the
  // data.
  EXPECT_EQ(ReadAll(msg), inMemory);

  cStreamingDataBufferReader reader(msg);
  kx_stream_ns::ObjectStream s(reader);
  Sample back;
  s.ExtractObject("sample", back);
  EXPECT_EQ(back.text, original.text);
  EXPECT_EQ(back.numbers, original.numbers);
  EXPECT_EQ(back.blob, original.blob);
}

}  // namespace
}  // namespace kxm::message

namespace kxm::message {
namespace {

TEST(DataMessagePtr, TakesOnlyMessageBlocksAndReadsTheirSubjects) {
  TestPool p("dm", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  sIPCMessagePtr plain, msg;
  ASSERT_TRUE(p.pool->AllocateBuffer(plain, 0));
  DataMessagePtr data;
  // A refused buffer stays with the caller, while a successful take below empties the caller's
  // pointer.
  EXPECT_FALSE(data.TakeIfMessageBlock(plain));
  EXPECT_TRUE(plain.IsValid());
  const cSubject reply = Subject("_IB.reply.box");
  ASSERT_TRUE(BeginMessage(p, msg, Subject("KX.Quotes", 9), &reply));
  ASSERT_TRUE(data.TakeIfMessageBlock(msg));
  EXPECT_FALSE(msg.IsValid());
  cSubject subject, back;
  subject.SetOption(1);
  ASSERT_TRUE(data.GetSubject(subject));
  EXPECT_EQ(subject.GetKind(), cSubject::kNamed);
  EXPECT_STREQ(subject.Name(), "KX.Quotes");
  EXPECT_EQ(subject.Service(), 9);
  ASSERT_TRUE(data.GetReplySubject(back));
  EXPECT_EQ(back.GetKind(), cSubject::kNamedInbox);
  EXPECT_STREQ(back.Name(), "_IB.reply.box");
  ASSERT_NE(data.Frame(), nullptr);
  EXPECT_EQ(std::memcmp(data.Frame(), "KXM", 3), 0);
}

TEST(DataMessagePtr, ThreadItemReleasesItsBufferAndStartsEmpty) {
  TestPool p("dm", Params(0, 16, 8, kDataSize));
  ASSERT_TRUE(p.pool);
  const uint32_t start = FreeBuffers(p);
  // A new thread is used because it has no item yet. The ASSERT macros return only from this
  // lambda, so the join and the final count still run after a failure.
  std::thread([&] {
    ReleaseThreadIPCMessage();  // a thread without an item: nothing to return
    sIPCMessagePtr* item = GetThreadIPCMessage();
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->IsValid());
    ASSERT_TRUE(p.pool->AllocateBuffer(*item, 0));
    EXPECT_EQ(FreeBuffers(p), start - 1);
    ReleaseThreadIPCMessage();
    EXPECT_FALSE(GetThreadIPCMessage()->IsValid());
  }).join();
  EXPECT_EQ(FreeBuffers(p), start);
}

}  // namespace
}  // namespace kxm::message
