// The index structure check tells a damaged tree (false) from a failure
// that is not about the file: those pass on to the caller.
#include "engine/repair/index_structure_check.h"

#include <functional>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/storage/index_file.h"
#include "engine/storage/table_files_test_fixture.h"
#include "support/byte_order.h"

namespace zeprim {
namespace {

using testing::Field;
using testing::TTableFiles;

// A table whose secondary index (slot returned) is a sound root leaf of one
// record, with the cache emptied so that the check reads the page from the file.
size_t TableWithOneIndexPage(TTableFiles& t) {
  t.Create({Field("A", 6)});
  TIndexDefinition d;
  d.SetName("IA");
  d.SetFieldCount(1);
  d.SetFieldNumber(0, 1);
  d.SetKeyLength(9);
  const size_t slot = t.Index->AddSecondaryIndex(d);
  TPage* p = t.Index->AllocatePage(nullptr, static_cast<uint8_t>(slot));
  p->Head.Type = ptRootLeaf;
  p->SetEntryCount(1);  // record 1, key of zeros
  PutU32(std::span<uint8_t>(p->Entry(1), 9 + 4), 9, 1);
  t.Index->SetRootPage(slot, static_cast<int32_t>(p->BufferNo));
  t.Index->ReleaseBuffer(p);
  t.Reopen();
  return slot;
}

TEST(IndexStructureCheckTest, OnlyEngineErrorsCountAsDamage) {
  TTableFiles t;
  const auto slot = static_cast<uint8_t>(TableWithOneIndexPage(t));
  ASSERT_TRUE(IndexStructureSound(*t.Index, nullptr, slot, 1, 1));
  t.Reopen();
  // A page that cannot be read is damage.
  t.Table.OnMiss = [] { RaiseEngineError(ZEPRIM_READERR); };
  EXPECT_FALSE(IndexStructureSound(*t.Index, nullptr, slot, 1, 1));
  // Running out of memory, or any other failure, is not.
  t.Table.OnMiss = [] { throw std::bad_alloc(); };
  EXPECT_THROW(IndexStructureSound(*t.Index, nullptr, slot, 1, 1), std::bad_alloc);
  t.Table.OnMiss = [] { throw std::logic_error("not about the file"); };
  EXPECT_THROW(IndexStructureSound(*t.Index, nullptr, slot, 1, 1), std::logic_error);
  t.Table.OnMiss = nullptr;
}

}  // namespace
}  // namespace zeprim
