/*
 * Registers the three test classes under their codes or names during static initialization, and
 * fills a Rich with sample values, negative and near-limit ones among them.
 */
#include "stream/test/test_classes.h"

#include <cstring>

namespace kx_stream_test {

namespace {
const StreamableRegistration<OneInt> kOneInt(60011, "kx_stream_test::OneInt");
const StreamableRegistration<Rich> kRich(60013, "kx_stream_test::Rich");
const StreamableRegistration<NamedOnly> kNamedOnly(0, "kx_stream_test::NamedOnly");
}  // namespace

void FillRich(Rich& r) {
  r.flag = true;
  r.tiny = -3;
  r.small = -1234;
  r.plain = 0xDEADBEEF;
  r.wide = -0x123456789ALL;
  r.signedCompressed = -70000;
  r.count = 300;
  r.signed64 = INT64_MIN + 5;
  r.name = "trader limit";
  std::memcpy(r.code, "AB", 2);
  const unsigned char key[4] = {1, 2, 0xFE, 0xFF};
  std::memcpy(r.key, key, 4);
  r.numbers = {1, -1, 70000};
  r.words = {"alpha", "", "gamma"};
  r.rows = {{"EUR", 100}, {"USD", -7}};
  r.nested.value = 42;
  auto* p = new OneInt;
  p->value = 99;
  // Rich owns its payload, so the previous object is released before the pointer is overwritten;
  // otherwise filling twice would leak one.
  DestroyStreamable(r.payload);
  r.payload = p;
}

}  // namespace kx_stream_test
