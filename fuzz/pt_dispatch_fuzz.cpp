// Fuzz target of the product-table protocol's dispatcher: one input is a table of exchange 1 in
// a chosen transaction state and a sequence of messages, each read through the class registry
// and handed to the dispatcher as if it arrived on a listener of the chosen kind. The module is
// not attached to a session, so nothing leaves the process. Whatever arrives, the dispatcher
// never crashes, the table stays in a known state, and the table it leaves is written to its
// file and read back whole: as many products, written again to the same bytes (a "|" in a text
// reads back as a blank, the file's form of one).
//
// Input: a flags byte (bits 0-1 the listener kind, 1 subject, 2 inbox, 3 broadcast, 0 inbox;
// bits 2-4 the starting state modulo 5; bit 5 a completion callback that merges as the server's
// price-server road does; bit 6 a table read from its file; bit 7 send mode "modified products"),
// then chunks of a 16-bit little-endian length and that many bytes, each one message.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>

#include "config/exchange_ids.h"
#include "core/log/logger.h"
#include "fuzz/stream_fuzz_harness.h"
#include "products/prod_tbl_reply.h"
#include "products/product_table.h"
#include "products/product_table_file.h"
#include "products/pt_environment.h"
#include "products/pt_frame_state.h"
#include "products/pt_service.h"
#include "products/test/pt_table_builder.h"
#include "products/tick_table.h"
#include "stream/trn_code_values.h"

namespace {

using namespace kx_core_ns;
namespace codes = kx_stream_ns;

constexpr int32_t kExchange = 1;
constexpr const char* kEnvironment = "FUZZ";

class FixedEnvironment : public PTEnvironment {
 public:
  int64_t NowSeconds() override { return 1700000000; }
  uint32_t TimerMs(uint32_t ms) override { return ms; }
  uint32_t LocalAddress() override { return 0x0100007F; }
  const char* EnvironmentName() override { return kEnvironment; }
};

const std::string& Dir() {
  static const std::string dir = [] {
    std::string pattern = std::filesystem::temp_directory_path() / "kx_pt_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern + "/";
  }();
  return dir;
}

// The server's price-server road: tick tables set, products merged under the field mask, the
// announced count bounded by what the message holds.
int Merge(PTEvent& event) {
  Reply* reply = event.AsReply();
  if (!reply) return 1;
  if (reply->header.trnCode == codes::KX_TICKTBL_REPLY) {
    if (auto* tick = reply->PayloadAs<TickTable>()) PTSetTickTable(reply->header.exchange, *tick);
  } else if (reply->header.trnCode == codes::KX_PRODTBL_REPLY) {
    auto* list = reply->PayloadAs<SAR_ProdTblReply>();
    if (!list || !list->m_array) return 1;
    const int32_t count =
        std::min<int32_t>(reply->header.nElements, static_cast<int32_t>(list->GetSize()));
    for (int32_t i = 0; i < count; ++i) {
      ProductRecord record, merged;
      PTReplyToProduct(list->m_array[i], record);
      PTMergeProduct(&record, &merged);
    }
  }
  return 1;
}

// The server writes the table after the end of a list.
int WriteAtEnd(int32_t code, int32_t, int32_t exchange, PTEvent*, intptr_t) {
  if (code == codes::KX_PRODTBL_END) PTWriteProdTableFile(exchange, kEnvironment);
  return 1;
}

void StartTable(uint8_t flags) {
  PTClearTables();
  PTFrameState& frame = PTFrame();
  frame.completions.clear();
  frame.eventCallback = &WriteAtEnd;
  PTSetRejectionCounter(0);
  kx_products_test::BuildTable(kExchange, {{1, 3}, {2, 1}}, 5);
  ProductTable* table = _GetProductTable(kExchange, PT_GET_TABLE);
  if (flags & 0x40) {
    if (PTWriteProdTableFile(kExchange, kEnvironment) != 1) kx_stream_fuzz::Fail("seed table");
    PTClearTables();
    if (PTReadProdTableFile(kExchange, kEnvironment) != 1) kx_stream_fuzz::Fail("seed table");
    table = _GetProductTable(kExchange, PT_GET_TABLE);
  }
  const int32_t state = (flags >> 2 & 7) % 5;
  if (state == PT_INITIAL_STATE) return;
  Header header;
  header.exchange = kExchange;
  header.trnCode = codes::KX_PRODTBL_LOADREQ;
  header.trnNumber = flags & 0x80 ? PT_SEND_MODIFIED_PRODUCTS : PT_SEND_ALL_PRODUCTS;
  header.nElements = 0x0200007F;
  header.iOpaque = 3;
  _StartTransaction(state, table, header, flags & 0x20 ? &Merge : nullptr, PT_NOT_ADD_TIMER);
}

std::string Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    // Refusals and file lines are logged; no logger runs here to take them.
    kx_log::GetDefaultLogger().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    kx_log::GetMainLog().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    static FixedEnvironment environment;
    SetPTEnvironment(&environment);
    AddExchangeId(kExchange);
    PTSetFileDirectory(Dir());
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  static constexpr int32_t kKinds[] = {PT_MESSAGE_INBOX, PT_MESSAGE_SUBJECT, PT_MESSAGE_INBOX,
                                       PT_MESSAGE_BROADCAST_LISTENER};
  const int32_t kind = kKinds[flags & 3];
  StartTable(flags);

  const kx_stream_ns::QELmSubject peer(0, "KXTEST.PT.PEER");
  kx_stream_fuzz::ForEachMessage(data + 1, data + size, [&](kx_stream_ns::Streamable& object) {
    PTDispatch(kind, &object, peer);
  });

  const ProductTable* table = _GetProductTable(kExchange, PT_GET_TABLE);
  if (!table) return 0;
  if (table->transactionState < PT_INITIAL_STATE || table->transactionState > PT_TABLE_SERVER)
    kx_stream_fuzz::Fail("a table in an unknown state");
  const int32_t count = PTGetProductCount(kExchange);
  const std::string file = PTGetProdTableFileName(kExchange, kEnvironment);
  if (PTWriteProdTableFile(kExchange, kEnvironment) != 1) kx_stream_fuzz::Fail("table not written");
  const std::string written = Text(file);
  PTClearTables();
  if (PTReadProdTableFile(kExchange, kEnvironment) != 1)
    kx_stream_fuzz::Fail("table not read back");
  if (PTGetProductCount(kExchange) != count) kx_stream_fuzz::Fail("products lost in the file");
  if (PTWriteProdTableFile(kExchange, kEnvironment) != 1 || Text(file) != written)
    kx_stream_fuzz::Fail("the table read back is written differently");
  return 0;
}

#ifdef KX_PT_DISPATCH_FUZZ_SEEDS
// Writes the seed corpus into the directory given as the argument.
namespace {

using kx_stream_fuzz::Bytes;

ProductRecord Product(int32_t type, int i) {
  return kx_products_test::NumberedProduct(kExchange, type, i);
}

void Chunk(Bytes& out, kx_stream_ns::Streamable& message) {
  kx_stream_fuzz::AppendChunk(out, kx_stream_fuzz::Encode(message));
}

Reply Message(int32_t code, int32_t nElements = 0x0200007F) {
  Reply r;
  r.header.trnCode = code;
  r.header.exchange = kExchange;
  r.header.nElements = nElements;
  r.header.iOpaque = 3;
  return r;
}

// A chunk of `count` products of one type from `first` on; `deleted` marks them deleted.
Reply Products(int32_t type, int first, int count, int32_t announced, bool deleted = false) {
  Reply r = Message(codes::KX_PRODTBL_REPLY, announced);
  SAR_ProdTblReply list(static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i)
    PTProductToReply(Product(type, first + i), list.GetArray()[i], deleted ? 1 : 0);
  r.SetPayload(&list, true);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  Reply tickBegin = Message(codes::KX_TICKTBL_BEGIN);
  Reply tick = Message(codes::KX_TICKTBL_REPLY);
  TickTable ticks = kx_products_test::TickTableT1();
  tick.SetPayload(&ticks, true);
  Reply tickEnd = Message(codes::KX_TICKTBL_END);
  Reply begin = Message(codes::KX_PRODTBL_BEGIN);
  Reply end = Message(codes::KX_PRODTBL_END);
  SAR_char counter(16);
  std::snprintf(counter.GetArray(), 16, "%d", 17);
  end.SetPayload(&counter, true);

  // A load by messages on the inbox: tick tables, chunks of 50, 50, 20 and 10, the end.
  Bytes load{2 | PT_LOAD_TABLE_PT << 2};
  Chunk(load, tickBegin);
  Chunk(load, tick);
  Chunk(load, tickEnd);
  Chunk(load, begin);
  for (auto [type, first, count] : {std::tuple{1, 0, 50}, {1, 50, 50}, {1, 100, 20}, {2, 0, 10}}) {
    Reply chunk = Products(type, first, count, count);
    Chunk(load, chunk);
  }
  Chunk(load, end);
  kx_stream_fuzz::SaveSeed(dir, "load_by_messages", load);

  // A price server's update merged by the completion callback, with a count above what the
  // chunk holds and a deleted product.
  Bytes merge{2 | PT_UPDATE_TABLE_PT << 2 | 0x20};
  Chunk(merge, tickBegin);
  Chunk(merge, tick);
  Reply overlong = Products(1, 0, 2, 1000);
  Chunk(merge, overlong);
  Reply gone = Products(2, 0, 1, 1, true);
  Chunk(merge, gone);
  Chunk(merge, end);
  kx_stream_fuzz::SaveSeed(dir, "update_merged", merge);

  // A peer's broadcast on the exchange subject of a table read from its file, modified products.
  Bytes broadcast{1 | 0x40 | 0x80};
  Chunk(broadcast, begin);
  Reply changed = Products(1, 1, 2, 2);
  Chunk(broadcast, changed);
  Chunk(broadcast, gone);
  Chunk(broadcast, end);
  kx_stream_fuzz::SaveSeed(dir, "broadcast_update", broadcast);

  // Serving: the requester asks for the table and for the next chunk, fails, and accepts.
  Bytes serve{2 | PT_TABLE_SERVER << 2};
  Reply request = Message(codes::KX_PRODTBL_REQUEST);
  Chunk(serve, request);
  Reply next = Message(codes::KX_PRODTBL_REQNEXT);
  SAR_ProdID last(1);
  last.GetArray()[0] = Product(1, 1).id;
  next.SetPayload(&last, true);
  Chunk(serve, next);
  Reply failed = Message(codes::KX_PRODTBL_FAILED);
  failed.header.requestId = PT_ERROR_BAD_STATE;
  Chunk(serve, failed);
  Reply accept = Message(codes::KX_PRODTBL_ACCEPT);
  Chunk(serve, accept);
  kx_stream_fuzz::SaveSeed(dir, "serve_and_refuse", serve);

  // A write order, an updated notice and a load acceptance on a loading table.
  Bytes write{2 | PT_LOAD_TABLE_PT << 2 | 0x40};
  Reply loadAccepted = Message(codes::KX_PRODTBL_LOADACC);
  Chunk(write, loadAccepted);
  Reply order = Message(codes::KX_PRODTBL_WRITE);
  Chunk(write, order);
  Reply updated = Message(codes::KX_PRODTBL_UPDATED);
  Chunk(write, updated);
  kx_stream_fuzz::SaveSeed(dir, "write_and_updated", write);
  return 0;
}
#endif
