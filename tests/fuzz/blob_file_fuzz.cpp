// Fuzzes opening a BLOB file beside a sound data file: Open and
// CheckHeader, then, when the header passes, reading the values of every
// record, rewriting one value and deleting a record through the chains.
// Every path must end in an engine error or succeed; any other exception,
// crash or hang is a finding.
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
  WriteMemFile(".blb", Mutate(base.Blob, data + 1, size - 1, raw));
  TFuzzFiles f(encrypted);
  try {
    f.data->Open();
    f.data->CheckHeader();
    f.blob->Open();
    f.blob->CheckHeader();
    TBlobBufferList values(*f.data, f.blob.get(), nullptr);
    Bytes image(f.data->RecordSize());
    for (uint32_t n = 1; n <= f.data->BufferCount(); ++n) {
      f.data->ReadRecord(nullptr, n, image);
      if (image[0] == 1) continue;
      for (uint16_t field : {4, 5}) {
        try {
          uint32_t length = values.OpenBlob(field, image, kBlobModeRead, false);
          Bytes out(length);
          values.ReadBlob(field, image, 0, length, out.data());
          values.CloseBlob(field, image);
        } catch (const EZEPRIMEngineError&) {
          values.DropAll();
        }
      }
    }
    f.data->ReadRecord(nullptr, 1, image);
    Bytes read = image;
    values.OpenBlob(4, image, kBlobModeWrite, false);
    Bytes value(150, 'z');
    values.WriteBlob(4, image, 0, static_cast<uint32_t>(value.size()), value.data());
    f.data->UpdateRecord(nullptr, 1, read, image, nullptr, &values);
    values.CloseBlob(4, image);
    f.data->ReadRecord(nullptr, 3, image);
    f.data->DeleteRecord(nullptr, 3, image, {}, nullptr, &values);
    f.Flush();
  } catch (const EZEPRIMEngineError&) {
  }
  return 0;
}
