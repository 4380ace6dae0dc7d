// Fuzzes opening an index file beside a sound data file: Open and
// CheckHeader, then, when the header passes, loading every page with the
// key layout of the index whose root it is, saving it back, reading the
// text-index settings chain and taking and freeing a page. Every path must
// end in an engine error or succeed; any other exception, crash or hang is
// a finding.
#include <cstddef>
#include <cstdint>

#include "engine/errors/engine_error.h"
#include "tests/fuzz/table_files_fuzz_common.h"

using namespace zeprim;
using namespace zeprim::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool encrypted = data[0] & 1;
  const bool raw = data[0] & 2;
  const TBaseImages& base = Base(encrypted);
  WriteMemFile(".dat", base.Data);
  WriteMemFile(".idx", Mutate(base.Index, data + 1, size - 1, raw));
  TFuzzFiles f(encrypted);
  try {
    f.data->Open();
    f.data->CheckHeader();
    f.index->Open();
    f.index->CheckHeader();
    const uint32_t count = std::min<uint32_t>(f.index->BufferCount(), 64);
    for (uint32_t n = 1; n <= count; ++n) {
      uint8_t slot = kNoIndexSlot;
      for (uint8_t s = 0; s <= f.index->SecondaryIndexCount(); ++s) {
        if (f.index->RootPage(s) == static_cast<int32_t>(n)) slot = s;
      }
      TPage* page = f.index->FetchPage(nullptr, slot, n);
      page->Dirty = true;  // packed again at the flush
      f.index->ReleaseBuffer(page);
    }
    f.index->ReadTextIndexSettings(nullptr);
    TPage* page = f.index->AllocatePage(nullptr, 1);
    f.index->FreePage(page);
    f.index->ReleaseBuffer(page);
    f.Flush();
  } catch (const EZEPRIMEngineError&) {
  }
  return 0;
}
