// Encodes and decodes an order through its named form and its fast form beside the same fields
// through protobuf, and counts the heap allocations of each iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/bench_ratios.h"
#include "messages/trading/order.h"
#include "order_bench.pb.h"
#include "stream/object_stream.h"

using namespace kx_stream_ns;
using kx_core_ns::Order;

namespace {

// One sample order feeds six benchmarks, an encode and a decode for each of the three formats.
// FilledOrder builds it and OrderProto copies it field by field into the protobuf message, so all
// formats start from the same values. Each benchmark does its setup first, then reads the
// allocation count, runs its loop and calls CountAllocations, which divides the growth by the
// iterations: 3 allocations over 1000 iterations show as 0.003. That order matters, since a count
// read earlier would charge the setup to the loop. main then pairs the benchmarks by name.
void CountAllocations(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(kx_bench::AllocationCount() - start) /
                         static_cast<double>(state.iterations()));
}

// Sets a realistic part of the fields and leaves the others as Order's constructor made them. Both
// the stream benchmarks and OrderProto start here, so a changed value reaches all three formats,
// but a newly used field must also be copied in OrderProto or the comparison becomes uneven.
Order FilledOrder() {
  Order o;
  o.order_status = 2;
  o.status_history = 0x15;
  o.order_action = 'A';
  o.order_type = 'L';
  o.order_restrict = ' ';
  o.buy_sell = 'B';
  o.price_check = 'Y';
  o.open_close = 'O';
  o.m_firstSourceAppliedToOrder = 3;
  // The quantities agree with each other: 100 ordered, 40 executed and 60 still working.
  o.order_qty = 100;
  o.exec_qty = 40;
  o.fill_qty = 40;
  o.wrk_qty = 60;
  o.limit_prc = 1852500;
  o.order_no = 0x0000123400005678ULL;
  o.order_key = 9876543210ULL;
  o.sender = 77;
  o.order_flags = 0x100;
  o.acct = 'A';
  o.iSession = 3;
  o.order_date = {14, 12, 2026};
  // Milliseconds come first and hours last, so this is 09:30:45.123; the received and exchange
  // times follow 2 and 7 ms later.
  o.time_sent = {123, 45, 30, 9};
  o.date_received = {14, 12, 2026};
  o.time_received = {125, 45, 30, 9};
  o.date_exch = {14, 12, 2026};
  o.time_exch = {130, 45, 30, 9};
  o.m_attachedByte213 = 1;
  // strcpy checks no length, so each literal copied in this function must fit its field together
  // with the terminating zero.
  std::strcpy(o.site_order_key, "SITE0001");
  std::strcpy(o.clearing_mbr, "CLR1");
  std::strcpy(o.m_exchangeClearingAccount, "ACC-4711");
  std::strcpy(o.m_freeText, "free text");
  std::strcpy(o.destination, "EXCH-DEST");
  std::strcpy(o.exchange_order_id, "EX-20261214-000123");
  o.SetKXMGT("MBR01", "GRP", "TRADER01");
  o.SetExchangeMGT("XMBR", "XG", "EXTRD1");
  o.m_applicationID = KX_UUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  o.m_caretakerIdentifier = 1001;
  o.srs.prod.srs_exch_id = 4;
  o.srs.prod.prod_type = 2;
  o.srs.prod.prod_group = {1, 2};
  std::strcpy(o.srs.prod.prod_chr, "FDAX");
  o.srs.exp = {18, 12, 2026};
  o.srs.contr_exp = {18, 12, 2026};
  // Prices are integers scaled by the precision of 100 set below: 1850000 is 18500.00, the strike
  // named in the series key, and the limit price 1852500 is 18525.00.
  o.srs.strike = 1850000;
  std::strcpy(o.srs.currency_code, "EUR");
  o.srs.precision = 100;
  o.srs.decimals = 2;
  o.srs.tick.n = 5;
  o.srs.tick.d = 10;
  std::strcpy(o.srs.seriesKey, "FDAX DEC26 C 18500");
  std::strcpy(o.srs.seriesName, "FDAX Dec26 C18500");
  o.parents = {"P-1"};
  o.exchTransNo = "T-991";
  o.user_name = "trader01";
  return o;
}

// Callers pass a mutable_ accessor, which marks the submessage as present. A date left at its
// default therefore still costs a tag and a length in the encoded message.
void SetDate(kxbench::Date* d, const kx_coreutils_ns::KXDate& v) {
  d->set_day(v.m_day);
  d->set_month(v.m_month);
  d->set_year(v.m_year);
}

void SetTime(kxbench::Time* t, const kx_coreutils_ns::KXTime& v) {
  t->set_millisecond(v.m_millisecond);
  t->set_second(v.m_second);
  t->set_minute(v.m_minute);
  t->set_hour(v.m_hour);
}

// Translates the sample order once, before any timing, so the protobuf figures cover only
// serializing and parsing. Fields that FilledOrder left alone are copied too, to give the message
// the same content as the order.
kxbench::Order OrderProto() {
  const Order o = FilledOrder();
  kxbench::Order p;
  kxbench::Series* s = p.mutable_srs();
  s->set_exchange(o.srs.prod.srs_exch_id);
  s->set_prod_type(o.srs.prod.prod_type);
  for (int32_t g : o.srs.prod.prod_group) s->add_prod_group(g);
  // The setter takes a zero-terminated string, so only the four characters of FDAX are stored,
  // without any unused rest of the field.
  s->set_prod_chr(o.srs.prod.prod_chr);
  SetDate(s->mutable_exp(), o.srs.exp);
  SetDate(s->mutable_start_date(), o.srs.start_date);
  s->set_strike(o.srs.strike);
  s->set_version(o.srs.version);
  s->set_callput(o.srs.callput);
  s->set_fractional(o.srs.fractional);
  s->set_price_display_type(o.srs.price_display_type);
  s->set_currency_code(o.srs.currency_code);
  s->set_comb_code(o.srs.comb_code);
  s->set_precision(o.srs.precision);
  s->set_decimals(o.srs.decimals);
  s->set_srs_precision(o.srs.srs_precision);
  s->set_srs_decimals(o.srs.srs_decimals);
  s->set_tick_n(o.srs.tick.n);
  s->set_tick_d(o.srs.tick.d);
  SetDate(s->mutable_contr_exp(), o.srs.contr_exp);
  s->set_strike_display_flag(o.srs.strike_display_flag);
  s->set_series_key(o.srs.seriesKey);
  s->set_series_name(o.srs.seriesName);
  p.set_order_status(o.order_status);
  p.set_order_status_modifier(o.order_status_modifier);
  p.set_status_history(o.status_history);
  p.set_hints(o.hints);
  p.set_order_action(o.order_action);
  p.set_order_action_orig(o.order_action_orig);
  p.set_order_type(o.order_type);
  p.set_order_restrict(o.order_restrict);
  p.set_buy_sell(o.buy_sell);
  p.set_price_check(o.price_check);
  p.set_approve_flag(o.approve_flag);
  p.set_open_close(o.open_close);
  p.set_first_source(o.m_firstSourceAppliedToOrder);
  p.set_order_qty(o.order_qty);
  p.set_exec_qty(o.exec_qty);
  p.set_fill_qty(o.fill_qty);
  p.set_chg_qty(o.chg_qty);
  p.set_wrk_qty(o.wrk_qty);
  p.set_min_qty(o.min_qty);
  p.set_disclosed_qty(o.disclosed_qty);
  p.set_deviation_qty(o.deviation_qty);
  p.set_limit_prc(o.limit_prc);
  p.set_stop_prc(o.stop_prc);
  p.set_stop_trigger_qty(o.stop_trigger_qty);
  p.set_order_no(o.order_no);
  p.set_order_no_old(o.order_no_old);
  p.set_order_key(o.order_key);
  p.set_sender(o.sender);
  p.set_order_flags(o.order_flags);
  SetDate(p.mutable_order_exp_date(), o.order_exp_date);
  SetTime(p.mutable_order_exp_time(), o.order_exp_time);
  SetDate(p.mutable_order_submit_date(), o.order_submit_date);
  SetTime(p.mutable_order_submit_time(), o.order_submit_time);
  SetDate(p.mutable_order_date(), o.order_date);
  SetTime(p.mutable_time_sent(), o.time_sent);
  SetDate(p.mutable_date_received(), o.date_received);
  SetTime(p.mutable_time_received(), o.time_received);
  SetDate(p.mutable_date_processed(), o.date_processed);
  SetTime(p.mutable_time_processed(), o.time_processed);
  SetDate(p.mutable_date_exch(), o.date_exch);
  SetTime(p.mutable_time_exch(), o.time_exch);
  p.set_acct(o.acct);
  p.set_cti_code(o.cti_code);
  p.set_origin(o.origin);
  p.set_exchange_clearing_account(o.m_exchangeClearingAccount);
  p.set_exchange_sub_account(o.m_exchangeSubAccount);
  p.set_free_text(o.m_freeText);
  p.set_kx_member(o.KXMember());
  p.set_kx_group(o.KXGroup());
  p.set_kx_trader(o.KXTrader());
  p.set_exchange_member(o.ExchangeMember());
  p.set_exchange_group(o.ExchangeGroup());
  p.set_exchange_trader(o.ExchangeTrader());
  p.set_cntr_member(o.cntr_member);
  p.set_cntr_group(o.cntr_group);
  p.set_cntr_trader(o.cntr_trader);
  p.set_clearing_mbr(o.clearing_mbr);
  // The same value as in set_first_source above, carried a second time under its own field.
  p.set_first_source_again(o.m_firstSourceAppliedToOrder);
  p.set_handling(o.handling);
  p.set_destination(o.destination);
  p.set_exchange_order_id(o.exchange_order_id);
  p.set_site_order_key(o.site_order_key);
  // The sample has one parent and adds no children, so these loops normally add a single string.
  for (const auto& s2 : o.parents) p.add_parents(s2);
  for (const auto& s2 : o.children) p.add_children(s2);
  p.set_i_session(o.iSession);
  p.set_batch_policies(0);
  p.set_fee_code(o.fee_code);
  p.set_exch_trans_no(o.exchTransNo);
  p.set_user_name(o.user_name);
  p.set_intended_qty(o.intended_qty);
  // The identifier goes out as its 16 raw bytes in memory order (4 + 2 + 2 + 8). The explicit
  // length is needed because a zero byte inside it would otherwise end the string early.
  p.set_application_id(std::string(reinterpret_cast<const char*>(&o.m_applicationID), 16));
  p.set_caretaker(static_cast<uint32_t>(o.m_caretakerIdentifier));
  p.set_previous_caretaker(static_cast<uint32_t>(o.m_previousCaretakerIdentifier));
  p.set_original_caretaker(static_cast<uint32_t>(o.m_originalCaretakerIdentifier));
  // The clearing account again, so its text is encoded twice in each message.
  p.set_routing_key(o.m_exchangeClearingAccount);
  p.set_byte213(static_cast<uint32_t>(o.m_attachedByte213));
  p.set_short249(static_cast<uint32_t>(o.m_attachedShort249));
  p.set_byte219(static_cast<uint32_t>(o.m_attachedByte219));
  p.set_text233(o.m_attachedText233);
  p.set_text242(o.m_attachedText242);
  p.set_text243(o.m_attachedText243);
  p.set_passing_state(static_cast<uint32_t>(o.m_orderPassingState));
  p.set_text255(o.m_attachedText255);
  p.set_value256(o.m_attachedValue256);
  p.set_text258(o.m_attachedText258);
  return p;
}

// The order is filled once and the buffer outlives the loop, while a new ObjectStream is built on
// each pass and its construction is part of the measured cost.
void BM_OrderNamedEncode(benchmark::State& state) {
  Order o = FilledOrder();
  FastStreamBuffer buf;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    ObjectStream s(buf, true);
    s.InsertObject("order", o);
    benchmark::DoNotOptimize(buf.data);
  }
  CountAllocations(state, start);
  state.counters["bytes"] = buf.length;
}

void BM_OrderNamedDecode(benchmark::State& state) {
  Order o = FilledOrder();
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    s.InsertObject("order", o);
  }
  // One target serves all iterations: each decode writes over the order left by the previous one,
  // so building an empty Order is not timed.
  Order back;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    // Each pass wraps the encoded bytes anew and so begins at the first byte. The name passed to
    // ExtractObject is the one used when inserting.
    FastStreamBuffer view(buf.data, buf.length);
    ObjectStream s(view, false);
    s.ExtractObject("order", back);
    benchmark::DoNotOptimize(back.order_qty);
  }
  CountAllocations(state, start);
}

void BM_OrderFastEncode(benchmark::State& state) {
  Order o = FilledOrder();
  FastStreamBuffer buf;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    // Rewinds the buffer without touching its storage. Otherwise each order would land behind the
    // last one, and the bytes counter read after the loop would not be the size of one order.
    buf.length = 0;
    FastInsertContext c(buf);
    o.InsertFaster(c);
    benchmark::DoNotOptimize(buf.data);
  }
  CountAllocations(state, start);
  state.counters["bytes"] = buf.length;
}

// Mirrors the named decode step by step, with one encoding made up front and one reused target, so
// the two differ only in the form they read.
void BM_OrderFastDecode(benchmark::State& state) {
  Order o = FilledOrder();
  FastStreamBuffer buf;
  {
    FastInsertContext c(buf);
    o.InsertFaster(c);
  }
  Order back;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    FastStreamBuffer view(buf.data, buf.length);
    // The context receives a pointer to the prelude, so the prelude is declared first and outlives
    // it.
    StreamPrelude prelude;
    FastExtractContext c(view, &prelude);
    back.ExtractFaster(c);
    benchmark::DoNotOptimize(back.order_qty);
  }
  CountAllocations(state, start);
}

void BM_ProtobufOrderEncode(benchmark::State& state) {
  const kxbench::Order p = OrderProto();
  std::string out;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so growth of the output falls on the first pass and
    // fades from the average as iterations add up.
    out.clear();
    p.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, start);
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_ProtobufOrderDecode(benchmark::State& state) {
  const std::string bytes = OrderProto().SerializeAsString();
  // Parsing clears the message first but lets protobuf reuse the memory it already holds, so later
  // passes can allocate less than the first.
  kxbench::Order back;
  const uint64_t start = kx_bench::AllocationCount();
  for (auto _ : state) {
    back.ParseFromString(bytes);
    benchmark::DoNotOptimize(back);
  }
  CountAllocations(state, start);
}

// The function name becomes the benchmark's name, which main uses as a lookup string; renaming one
// means changing both.
BENCHMARK(BM_OrderNamedEncode);
BENCHMARK(BM_OrderNamedDecode);
BENCHMARK(BM_OrderFastEncode);
BENCHMARK(BM_OrderFastDecode);
BENCHMARK(BM_ProtobufOrderEncode);
BENCHMARK(BM_ProtobufOrderDecode);

}  // namespace

// Each protobuf benchmark is the reference for two pairs, the named form and the fast form, and
// encodes are only set against encodes, decodes against decodes.
int main(int argc, char** argv) {
  return kx_bench::RunWithRatios(argc, argv,
                                 {{"BM_OrderNamedEncode", "BM_ProtobufOrderEncode"},
                                  {"BM_OrderNamedDecode", "BM_ProtobufOrderDecode"},
                                  {"BM_OrderFastEncode", "BM_ProtobufOrderEncode"},
                                  {"BM_OrderFastDecode", "BM_ProtobufOrderDecode"}});
}
