/*
 * Checks that the stream reuses its buffer after a reset and that a swap exchanges the texts.
 */
#include "core/log/reusable_stringstream.h"

#include <gtest/gtest.h>

namespace NTLSStorage {
namespace {

TEST(ReusableStringStreamTest, ResetKeepsStorageAndStartsAnEmptyText) {
  reusable_stringstream text(std::string(256, '\0'));
  EXPECT_EQ(text.Length(), 0u);
  // Outgrows the initial 256 bytes, so the pointer taken next is that of the enlarged storage.
  text << std::string(1000, 'x');
  const char* storage = text.Data();
  text.Reset();
  EXPECT_EQ(text.Length(), 0u);
  text << "ab" << 12;
  EXPECT_EQ(text.Data(), storage);
  EXPECT_EQ(text.Text(), "ab12");

  reusable_stringstream other;
  other << "other";
  text.swap(other);
  EXPECT_EQ(text.Text(), "other");
  EXPECT_EQ(other.Text(), "ab12");
}

}  // namespace
}  // namespace NTLSStorage
