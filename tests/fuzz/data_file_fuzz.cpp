// Fuzzes opening a data file: Open and CheckHeader on a damaged file, then,
// when the header passes, reading every record and one insert and delete
// through the deleted-record chain. Every path must end in an engine error
// or succeed; any other exception, crash or hang is a finding.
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
  WriteMemFile(".dat", Mutate(base.Data, data + 1, size - 1, raw));
  TFuzzFiles f(encrypted);
  try {
    f.data->Open();
    f.data->CheckHeader();
    const uint32_t count = std::min<uint32_t>(f.data->BufferCount(), 64);
    Bytes image(f.data->RecordSize());
    for (uint32_t n = 1; n <= count; ++n) f.data->ReadRecord(nullptr, n, image);
    Bytes fresh(f.data->RecordSize(), 0);
    uint32_t n = f.data->InsertRecord(nullptr, fresh, {}, nullptr, nullptr);
    f.data->ReadRecord(nullptr, n, image);
    f.data->DeleteRecord(nullptr, n, image, {}, nullptr, nullptr);
    f.Flush();
  } catch (const EZEPRIMEngineError&) {
  }
  return 0;
}
