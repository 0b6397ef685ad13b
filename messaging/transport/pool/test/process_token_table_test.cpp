/*
 * Checks that a token stops resolving once its entry is removed, even after its slot is filled
 * again: the low 16 bits pick the slot and the high 16 tell one filling from the next.
 */
#include "messaging/transport/pool/process_token_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace kx_smq_ns {
namespace {

TEST(ProcessTokenTable, StaleAndForeignTokensResolveToNothing) {
  ProcessTokenTable<int> table;
  const uint32_t a = table.Add(std::make_unique<int>(1));
  ASSERT_NE(a, 0u);  // token 0 is never issued
  EXPECT_EQ(*table.Resolve(a), 1);
  EXPECT_EQ(table.Resolve(0), nullptr);
  EXPECT_EQ(table.Resolve(a + 1), nullptr);  // a slot never filled
  EXPECT_TRUE(table.Remove(a));
  EXPECT_FALSE(table.Remove(a));
  EXPECT_EQ(table.Resolve(a), nullptr);
  const uint32_t b = table.Add(std::make_unique<int>(2));  // reuses the slot, new generation
  EXPECT_EQ(b & 0xFFFF, a & 0xFFFF);
  EXPECT_NE(b, a);
  EXPECT_EQ(table.Resolve(a), nullptr);
  EXPECT_EQ(*table.Resolve(b), 2);

  const uint64_t wide = ProcessTokenTable<int>::Wide(b);
  EXPECT_EQ(wide & 0xFFFFFFFF, b & 0xFFFF);
  EXPECT_EQ(wide >> 32, b >> 16);
  EXPECT_EQ(*table.ResolveWide(wide), 2);
  // Bit 40 lies in the generation half, so the slot still matches and the generation alone refuses
  // it.
  EXPECT_EQ(table.ResolveWide(wide | (uint64_t{1} << 40)), nullptr);
  EXPECT_EQ(table.Size(), 1u);
}

}  // namespace
}  // namespace kx_smq_ns
