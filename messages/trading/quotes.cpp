// Quotes: named and fast forms of the single, full and mass quote and of the quote reply.
#include "messages/trading/quotes.h"

#include <string>

#include "stream/array_members.h"
#include "stream/payload_copy.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_core_ns {
namespace {

// Converts single, full and mass quotes, and the reply that holds them, to and from their named
// and fast forms. Single and full quotes share one pair of fast templates. A mass quote sends just
// the first `amount` elements of its fixed array, so that count is range-checked before it bounds
// a loop or an array transfer. The reply's named form picks one quote by request code, while its
// fast form carries both.
const kx_stream_ns::StreamableRegistration<SnglQuote> kRegisterSnglQuote(SnglQuote::kClassCode,
                                                                         "SnglQuote");
const kx_stream_ns::StreamableRegistration<Quote> kRegisterQuote(Quote::kClassCode, "Quote");
const kx_core_ns::PayloadCopyRegistration<Quote> kCopyQuote(Quote::kClassCode);
const kx_stream_ns::StreamableRegistration<MassQuote> kRegisterMassQuote(MassQuote::kClassCode,
                                                                         "MassQuote");
const kx_core_ns::PayloadCopyRegistration<MassQuote> kCopyMassQuote(MassQuote::kClassCode);
const kx_stream_ns::StreamableRegistration<QReply> kRegisterQReply(QReply::kClassCode, "QReply");
const kx_core_ns::PayloadCopyRegistration<QReply> kCopyQReply(QReply::kClassCode);

// Zero is allowed and means an empty mass quote; a negative amount is refused like one that is too
// large.
bool InRange(int32_t amount) { return amount >= 0 && amount <= MassQuote::kCapacity; }

std::string AmountText(int32_t amount) {
  std::string text = "mass quote amount ";
  // The upper limit is spelled out here, while InRange uses kCapacity; a change of capacity has to
  // be made in this text too.
  text.append(std::to_string(amount)).append(" outside 0 to 12");
  return text;
}

// The fast form of the single and full quote: the block, the series, then the user's name.
template <typename Q>
void InsertSeriesQuoteFaster(Q& q, kx_stream_ns::FastInsertContext& c) {
  // The qualified calls bypass virtual dispatch. A plain q.InsertFaster(c) would come back to this
  // template and recurse without end.
  q.CoreClass::InsertFaster(c);
  q.Q::Block::InsertBlockFaster(c);
  q.srs.InsertFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, q.user_name);
}

template <typename Q>
void ExtractSeriesQuoteFaster(Q& q, kx_stream_ns::FastExtractContext& c) {
  // The steps must stay in the order of InsertSeriesQuoteFaster, or each part would be read from
  // another's bytes.
  q.CoreClass::ExtractFaster(c);
  q.Q::Block::ExtractBlockFaster(c);
  q.srs.ExtractFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, q.user_name);
}

}  // namespace

kx_stream_ns::ObjectStream& SnglQuote::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void SnglQuote::InsertFaster(FastInsertContext& c) { InsertSeriesQuoteFaster(*this, c); }

void SnglQuote::ExtractFaster(FastExtractContext& c) { ExtractSeriesQuoteFaster(*this, c); }

kx_stream_ns::ObjectStream& Quote::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void Quote::InsertFaster(FastInsertContext& c) { InsertSeriesQuoteFaster(*this, c); }

void Quote::ExtractFaster(FastExtractContext& c) { ExtractSeriesQuoteFaster(*this, c); }

kx_stream_ns::ObjectStream& MassQuote::Stream(ObjectStream& s, int insert) {
  // Checked before the first write, so a refused quote leaves nothing in the stream. On a read the
  // amount is not known yet, and StreamArray checks it instead.
  if (insert && !InRange(amount)) throw kx_stream_ns::StreamOverflow(AmountText(amount));
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void MassQuote::StreamArray(ObjectStream& s, int insert) {
  if (insert) {
    std::string comment = "array: non-char array (size:";
    comment.append(std::to_string(amount)).append("); members folow:");
    s.Comment(comment.c_str());
    kx_stream_ns::InsertElementArray(s, "array", array, static_cast<uint32_t>(amount));
    return;
  }
  // "amount" was read just before: the stream's count may not exceed it, nor it the array.
  if (!InRange(amount)) throw kx_stream_ns::StreamUnderflow(AmountText(amount));
  (void)kx_stream_ns::ExtractElementArray(s, "array", array, static_cast<uint32_t>(amount));
}

void MassQuote::InsertFaster(FastInsertContext& c) {
  if (!InRange(amount)) throw kx_stream_ns::StreamOverflow(AmountText(amount));
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  // Only elements in use are sent: with amount 3, array[0] to array[2] go out and the user name
  // follows directly.
  for (int32_t i = 0; i < amount; ++i) array[i].InsertFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, user_name);
}

void MassQuote::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  // The amount has just arrived with the block, so this is the earliest point to test it, and it
  // must happen before the loop indexes the array. On a throw the block fields already hold the
  // received values.
  if (!InRange(amount)) throw kx_stream_ns::StreamUnderflow(AmountText(amount));
  // Elements from `amount` onward are not reset and keep their earlier contents.
  for (int32_t i = 0; i < amount; ++i) array[i].ExtractFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, user_name);
}

kx_stream_ns::ObjectStream& QReply::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void QReply::StreamQuote(ObjectStream& s, int insert) {
  // reqTrnCode must already hold the received value when a read gets here. Add and delete share a
  // layout, other codes carry no quote, and a quote that is not selected stays unchanged.
  switch (reqTrnCode) {
    case kx_stream_ns::KX_QUOTE_ADD:
    case kx_stream_ns::KX_QUOTE_DEL:
      StreamMember(s, insert, "sq", sq, kx_stream_ns::kNested);
      break;
    case kx_stream_ns::KX_QUOTE_MASS_ADD:
    case kx_stream_ns::KX_QUOTE_MASS_DEL:
      StreamMember(s, insert, "mq", mq, kx_stream_ns::kNested);
      break;
    default:
      break;
  }
}

void QReply::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  // Both quotes go out whatever reqTrnCode says, so an out-of-range mq.amount makes even a
  // single-quote reply throw. The order, mq before sq, must match ExtractFaster.
  mq.InsertFaster(c);
  sq.InsertFaster(c);
}

void QReply::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  mq.ExtractFaster(c);
  sq.ExtractFaster(c);
}

}  // namespace kx_core_ns
