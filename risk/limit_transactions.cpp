// The trader-limit train, the list merges, record acceptance, deletion and purge.
#include "risk/limit_transactions.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "config/aenum_types.h"
#include "config/exchange_ids.h"
#include "core/log/escaped_text.h"
#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/sys_thread.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/risk_audit.h"
#include "risk/trader_entry_updates.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "risk/trader_table_state.h"
#include "risk/trader_validation.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_deprecated_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;

// Sends one trader's limits as a train and applies received limits, deletions and purges to the
// trader table. TLSendTraderLimits fills one header, which TLSendExchTraders and
// TLSendProductLimits copy, so the messages of a train share counters and request id. On the
// receiving side the merges and TLAcceptTraderLimit hand over to the table's own functions, while
// deletion and purge hold the table lock from lookup to removal. The senders turn messaging and
// standard exceptions from their sending into a log entry and the result 0.
kx_log::Logger& TransactionsLog() { return kx_log::GetDefaultLogger(); }

// Received text as a log line may show it.
std::string TextOfView(std::string_view view) { return kx_log::EscapeControlBytes(view); }

// The address is taken in network byte order, as inet_ntop expects. INET_ADDRSTRLEN leaves room
// for the longest dotted form and its closing zero.
std::string DottedAddress(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return "0.0.0.0";
  return text;
}

// The key a limit message names: its text up to the first zero.
std::string LimitTraderKey(const LCTraderLimit& message) { return message.szLimitTrader.c_str(); }

// Texts taken from the record pass through TextOfView, so their control bytes do not reach the log
// raw. The temporary strings behind the c_str() calls live until the Log call has returned.
void TraceTraderLimit(const std::string& subject, const LCTraderInfo& info,
                      const LCCreditLimit& credit) {
  GetRiskLimitsLog().Log(
      kx_log::kSeverityInfo, 0,
      "Sending KX_TRDLIMIT_BEGIN on: %s for Trader: %s Alias: %s Acct: %s Credit: %d Curr: %s "
      "P/L: %s Perm: %s RCheck: %s",
      subject.c_str(), TextOfView(TLMakeTraderKey(info)).c_str(),
      TextOfView(FieldText(info.szAlias)).c_str(), TextOfView(info.szBofAccount).c_str(),
      credit.iCredit, TextOfView(FieldText(credit.szCurrency)).c_str(),
      credit.eIgnorePL == LC_IGNOREPL_YES ? "Yes " : "No ",
      credit.eTradingPermitted == LC_PERMITTED_YES ? "Yes " : "No ",
      credit.eRiskCheck == LC_RISKCHECK_ON ? "On." : "Off.");
}

// The margin is divided as an integer, so the log drops the remainder: an iTrdMargin of 12500 is
// shown as 12 and 999 as 0.
void TraceProductLimit(const std::string& subject, const LCProductLimit& limit) {
  const kx_core_ns::ProdID& product = limit.stProduct;
  GetRiskLimitsLog().Log(
      kx_log::kSeverityInfo, 0,
      "Sending KX_PRDLIMIT_REPLY on: %s Prod: %s Type: %s Add. Margin %%: %d TrdOut: %s MaxQty: "
      "%d MaxPos: %d Exch: %s Last Mod: %s %s Source IP: %s",
      subject.c_str(), TextOfView(FieldText(product.prod_chr)).c_str(),
      kx_core_ns::AEnum_ProdIDs(product.prod_type).ToString().c_str(), limit.iTrdMargin / 1000,
      limit.eTradeOut == LC_TRADEOUT_YES ? "Yes" : "No", limit.iMaxOrdQty, limit.iMaxPos,
      kx_core_ns::GetExchangeName(product.srs_exch_id), limit.stDate.ToString('.').c_str(),
      limit.stTime.ToString(':').c_str(), DottedAddress(limit.stIPAddress).c_str());
}

}  // namespace

int TLSendTraderLimits(const LCTraderLimit& request, LimitSession& session,
                       const std::string& subject) {
  const std::string key = LimitTraderKey(request);
  TransactionsLog().Log(kx_log::kSeverityInfo, 10000863, "Sending %s LIMITS on %s",
                        TextOfView(key).c_str(), subject.c_str());
  try {
    // The copy keeps the request's own header values, such as the requestId, and the next three
    // lines overwrite just the counters and the sending address.
    LCTraderLimit train(request);
    train.connectionId = TLGetTraderUpdateCounter(key.c_str());
    train.nElements = TLGetUpdateCounter();
    train.SetIP(TLGetLocalAddress());
    // Made before the trader is looked up, because an unknown trader is also answered, with an
    // END.
    const std::unique_ptr<LimitSender> sender = session.CreateSender(TLExpandSubject(subject));

    LCTraderInfo info;
    if (TLGetTraderInfo(key.c_str(), &info) == 0) {
      TransactionsLog().Log(kx_log::kSeverityError, 10000864,
                            "Limit request failed: Could not locate trader: %s",
                            TextOfView(key).c_str());
      train.trnCode = kx_stream_ns::KX_TRDLIMIT_END;
      sender->Send(train);
      return 0;
    }
    TraderLimit begin(train);
    begin.stTraderInfo = info;
    TLGetTraderCreditLimit(key.c_str(), &begin.stCreditLimit, nullptr);
    begin.trnCode = kx_stream_ns::KX_TRDLIMIT_BEGIN;
    sender->Send(begin);
    TraceTraderLimit(subject, info, begin.stCreditLimit);

    // Both results are stored before they are combined, so the product limits still go out when
    // the account list failed. The two functions catch their own messaging and standard
    // exceptions, so the END below follows a failed list as well.
    const int accounts = TLSendExchTraders(train, session, subject);
    const int limits = TLSendProductLimits(train, session, subject);
    train.trnCode = kx_stream_ns::KX_TRDLIMIT_END;
    sender->Send(train);
    // Reached after a train with its closing END; the unknown trader and a caught exception leave
    // without the pause.
    kx_coreutils_ns::SysSleepMicroseconds(25000);
    return accounts == 1 && limits == 1 ? 1 : 0;
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  } catch (const std::exception& e) {
    TransactionsLog().Log(kx_log::kSeverityError, 10000865, "%s", e.what());
  }
  return 0;
}

int TLSendTraderLimits(const LCTraderLimit& request, kx_stream_ns::QELmSession session,
                       const std::string& subject) {
  // The wrapper is a LimitSession, so the call below picks the other overload and does not
  // recurse. It lives on the stack for the length of that call, which is as long as the senders
  // made from it are needed.
  QELmLimitSession limitSession(std::move(session));
  return TLSendTraderLimits(request, limitSession, subject);
}

int TLSendExchTraders(const LCTraderLimit& train, LimitSession& session,
                      const std::string& subject) {
  const std::string key = LimitTraderKey(train);
  try {
    LCExchTraderLimitList list(train);
    list.SetIP(TLGetLocalAddress());
    const std::unique_ptr<LimitSender> sender = session.CreateSender(TLExpandSubject(subject));
    LCTraderLimit begin(train);
    begin.trnCode = kx_stream_ns::KX_EXCHTRD_BEGIN;
    sender->Send(begin);
    // A trader missing from the table leaves the list empty, and the BEGIN, REPLY and END are sent
    // all the same.
    if (const TraderDB* entry = TLFindTrader(key.c_str()); entry != nullptr) {
      for (const LCExchTraderDb& element : entry->pstExchTraders) {
        const LCExchTrader& account = element.stExchTrader;
        list.exchTraderVec.push_back(account);
        GetRiskLimitsLog().Log(kx_log::kSeverityInfo, 0, "Sending %s%s%s EXCHANGE TRADER on %s",
                               TextOfView(FieldText(account.szMember)).c_str(),
                               TextOfView(FieldText(account.szGroup)).c_str(),
                               TextOfView(FieldText(account.szTrader)).c_str(), subject.c_str());
      }
    }
    // One list object serves both messages: the REPLY carries all accounts and the END carries
    // them again, with just the code changed. A receiver therefore has to accept the same element
    // twice.
    list.trnCode = kx_stream_ns::KX_EXCHTRD_REPLY;
    sender->Send(list);
    list.trnCode = kx_stream_ns::KX_EXCHTRD_END;
    sender->Send(list);
    return 1;
  } catch (const kx_stream_ns::KXMException& e) {
    kx_log::LogExceptionText(e.GetMessage());
  } catch (const std::exception& e) {
    TransactionsLog().Log(kx_log::kSeverityError, 10000865, "%s", e.what());
  }
  return 0;
}

int TLSendProductLimits(const LCTraderLimit& train, LimitSession& session,
                        const std::string& subject) {
  const std::string key = LimitTraderKey(train);
  try {
    LCProductLimitList list(train);
    list.SetIP(TLGetLocalAddress());
    const std::unique_ptr<LimitSender> sender = session.CreateSender(TLExpandSubject(subject));
    LCTraderLimit begin(train);
    begin.trnCode = kx_stream_ns::KX_PRDLIMIT_BEGIN;
    sender->Send(begin);
    GetRiskLimitsLog().Log(kx_log::kSeverityInfo, 0, "Sending %sPRODUCT LIMITS on %s",
                           TextOfView(key).c_str(), subject.c_str());
    // As with the accounts, an unknown trader gives an empty list and not an error. Elements are
    // copied without their deletion mark, since only the wrapped stProdLimit is sent.
    if (const TraderDB* entry = TLFindTrader(key.c_str()); entry != nullptr) {
      for (const LCProductLimitDb& element : entry->pstProdLimits) {
        list.prodLimitList.push_back(element.stProdLimit);
        TraceProductLimit(subject, element.stProdLimit);
      }
    }
    // The END repeats the full list of the REPLY, as in TLSendExchTraders.
    list.trnCode = kx_stream_ns::KX_PRDLIMIT_REPLY;
    sender->Send(list);
    list.trnCode = kx_stream_ns::KX_PRDLIMIT_END;
    sender->Send(list);
    return 1;
  } catch (const kx_stream_ns::KXMException& e) {
    TransactionsLog().Log(kx_log::kSeverityError, 10000866, "Publishing trader %s, %s",
                          TextOfView(key).c_str(), e.GetMessage().c_str());
  } catch (const std::exception& e) {
    TransactionsLog().Log(kx_log::kSeverityError, 10000867, "Publishing trader %s", e.what());
  }
  return 0;
}

int TLUpdateExchTraders(const char* key, const std::vector<LCExchTrader>& accounts) {
  for (const LCExchTrader& account : accounts) TLUpdateExchTrader(key, account);
  return 1;
}

int TLUpdateProductLimits(const char* key, const std::vector<LCProductLimit>& limits) {
  // The elements are applied in list order, so when a product occurs twice the later element is
  // applied last. An empty list changes nothing.
  for (const LCProductLimit& limit : limits) TLUpdateProductLimit(key, limit, 1);
  return 1;
}

int TLAcceptTraderLimit(const TraderLimit& record, const char* adminMember, const char* adminGroup,
                        const char* adminTrader) {
  const LCTraderInfo& trader = record.stTraderInfo;
  // A record without back-office accounts is refused before the permission test, so it is logged
  // as invalid even when the administrator could not have seen the trader.
  if (trader.szBofAccount.empty()) {
    TLLogInvalidTraderRecord(trader);
    return 0;
  }
  // The strings give the calls below zero-terminated texts, which a fixed-width field does not
  // promise: a member of 12 characters fills szMember completely.
  const std::string member(FieldText(trader.szMember));
  const std::string group(FieldText(trader.szGroup));
  const std::string id(FieldText(trader.szTrader));
  // The test applies only when all three administrator parts are given. One null pointer among
  // them is enough to accept the record unfiltered, which is how a client that is not logged in
  // takes every trader's record.
  if (adminMember != nullptr && adminGroup != nullptr && adminTrader != nullptr &&
      TLTraderVisibleToAdmin(member.c_str(), group.c_str(), id.c_str(), adminMember, adminGroup,
                             adminTrader) == 0) {
    TransactionsLog().Log(
        kx_log::kSeverityInfo, 10000862,
        "Trader Record discarded Permission test failed M:|%s| G:|%s| T:|%s| A:|%s| B:|%s|",
        TextOfView(member).c_str(), TextOfView(group).c_str(), TextOfView(id).c_str(),
        TextOfView(FieldText(trader.szAlias)).c_str(), TextOfView(trader.szBofAccount).c_str());
    return 1;
  }
  // TLAddTrader applies the identifier check (logged as an invalid record).
  if (TLAddTrader(&trader) == 0) return 0;
  // Set after TLAddTrader, so that the key built from the three parts already names an entry of
  // the table.
  TLSetCreditLimit(TLMakeTraderKey(member, group, id).c_str(), record.stCreditLimit, 1);
  return 1;
}

int TLDeleteTrader(const char* key) {
  // Held from the lookup to the removal, because the slot number is good only while no other
  // thread changes the table.
  CriticalSectionLock lock(TLGetTraderTableLock());
  // A null key is looked up as the empty text. A negative slot means that no entry has the key.
  const int32_t slot = detail::FindSlot(key != nullptr ? key : "");
  if (slot < 0) return 0;
  TLRemoveTraderAt(&detail::Table().entries[static_cast<size_t>(slot)], slot);
  return 1;
}

int TLDeleteTrader(const TrdLimitDel& request) {
  // The temporary string supplies the closing zero and lives until the inner call has returned.
  return TLDeleteTrader(std::string(FieldText(request.szTrader)).c_str());
}

int TLPurgeDeletedTraders() {
  // One lock spans the whole walk, so no entry can be marked, added or removed by another thread
  // between the test of a slot and its removal.
  CriticalSectionLock lock(TLGetTraderTableLock());
  auto& entries = detail::Table().entries;
  for (size_t slot = 0; slot < entries.size(); ++slot) {
    if (entries[slot].iDeleteFlag == 1)
      TLRemoveTraderAt(&entries[slot], static_cast<int32_t>(slot));
  }
  return 1;
}

}  // namespace kx_deprecated_core_ns
