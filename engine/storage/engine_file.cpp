/*
 * Turns registry and base-file calls for one named file into engine errors, each carrying
 * GetName(): registry results below zero are raised as their negated code, and failed or short
 * transfers raise the read or write error. Open and Create fill BaseFile and HandleId and set
 * Active. Close hands them back to the registry and clears all three, so the destructor, which
 * calls Close only while Active, never closes twice. Transfers, seeks, size and locks go straight
 * to BaseFile with HandleId. The calls that do not raise do nothing, or return 0 or false, while
 * no base file is set.
 */
#include "engine/storage/engine_file.h"

#include "engine/base/base_file.h"
#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"

namespace zeprim {

TEngineFile::TEngineFile() : registry_(GetEngine().Files()) {}

TEngineFile::TEngineFile(TFileRegistry& registry) : registry_(registry) {}

TEngineFile::~TEngineFile() {
  if (!Active) return;
  try {
    // The qualified call binds to this class's Close, as a virtual call made in a destructor would
    // too.
    TEngineFile::Close();
  } catch (...) {
    // A destructor cannot report; the registry's close does not raise.
  }
}

std::string TEngineFile::GetName() const { return FileName; }

void TEngineFile::Raise(uint16_t code) const { RaiseEngineError(code, GetName()); }

void TEngineFile::Check(int32_t result) const {
  // A result of -n raises code n, e.g. -2 raises 2; zero and positive results, such as handle ids,
  // pass through.
  if (result < 0) Raise(static_cast<uint16_t>(-result));
}

void TEngineFile::Open() {
  // Checked first, so a missing file raises the not-found error before the registry is asked to
  // open it.
  if (!registry_.FileExists(FileName, InMemory)) Raise(ZEPRIM_OSENOENT);
  // Cleared so that a value from an earlier open does not carry into this call.
  ReadOnlyOnDisk = false;
  TBaseFile* file = nullptr;
  int32_t id = registry_.OpenFile(
      FileName, InMemory, {.Hidden = Hidden, .Temporary = Temporary, .Exclusive = Exclusive},
      ReadOnly, ReadOnlyOnDisk, file);
  // Raises before BaseFile, HandleId or Active change, so a failed open leaves them as they were.
  Check(id);
  BaseFile = file;
  HandleId = id;
  Active = true;
}

void TEngineFile::Close() {
  // A handle id of 0 or a null base file means nothing is open, so only the fields are reset.
  if (HandleId > 0 && BaseFile) {
    // Only fails for an object that is not registered or a handle that is
    // not open, which leaves nothing to close.
    registry_.CloseFile(BaseFile, InMemory, HandleId);
  }
  BaseFile = nullptr;
  HandleId = 0;
  Active = false;
}

void TEngineFile::Create() {
  TBaseFile* file = nullptr;
  int32_t id =
      registry_.CreateFile(FileName, InMemory, {.Temporary = Temporary, .Hidden = Hidden}, file);
  Check(id);
  BaseFile = file;
  HandleId = id;
  // A freshly created file is writable, whatever ReadOnly held before.
  ReadOnly = false;
  ReadOnlyOnDisk = false;
  Active = true;
}

// Delete, Rename and Exists work by name and need no open handle.
void TEngineFile::Delete() { Check(registry_.DeleteFile(FileName, InMemory)); }

void TEngineFile::Rename(const std::string& newName) {
  Check(registry_.RenameFile(FileName, InMemory, newName));
  // Changed only after the registry succeeded, so a raised error keeps the old name.
  FileName = newName;
}

void TEngineFile::CopyToNewFile(const std::string& destName, uint8_t compressionLevel,
                                uint8_t progressStep, const TCopyProgress& progress, void* user) {
  Check(registry_.CopyToNewFile(BaseFile, HandleId, destName, InMemory, compressionLevel,
                                progressStep, progress, user));
}

void TEngineFile::CopyFromFile(const std::string& sourceName, uint8_t progressStep,
                               const TCopyProgress& progress, void* user) {
  Check(registry_.CopyFromFile(BaseFile, HandleId, progressStep, progress, user, sourceName,
                               InMemory));
}

void TEngineFile::CopyToOpenFile(TEngineFile& dest, uint8_t compressionLevel, uint8_t progressStep,
                                 const TCopyProgress& progress, void* user) {
  Check(registry_.CopyToOpenFile(BaseFile, HandleId, dest.BaseFile, dest.HandleId, compressionLevel,
                                 progressStep, progress, user));
}

void TEngineFile::CopyFromOpenFile(TEngineFile& source, uint8_t progressStep,
                                   const TCopyProgress& progress, void* user, int64_t count) {
  Check(registry_.CopyFromOpenFile(BaseFile, HandleId, source.BaseFile, source.HandleId, count,
                                   progressStep, progress, user));
}

// Only source's handle moves; this object's own file is not used.
void TEngineFile::SkipInOpenFile(TEngineFile& source, int64_t count) {
  Check(registry_.SkipInOpenFile(source.BaseFile, source.HandleId, count));
}

int64_t TEngineFile::Read(void* buffer, int64_t count, bool allowShort) {
  if (!BaseFile) Raise(ZEPRIM_READERR);
  int64_t n = BaseFile->Read(HandleId, buffer, count);
  // A negative result raises, and so does a short one unless allowShort is set, e.g. 100 asked and
  // 40 read returns 40 only with allowShort.
  if (n < 0 || (n != count && !allowShort)) Raise(ZEPRIM_READERR);
  return n;
}

void TEngineFile::Write(const void* buffer, int64_t count) {
  if (!BaseFile) Raise(ZEPRIM_WRITEERR);
  // Any byte count other than the one asked raises, short writes included.
  if (BaseFile->Write(HandleId, buffer, count) != count) Raise(ZEPRIM_WRITEERR);
}

void TEngineFile::Flush() {
  // A failed flush means the data may not be on disk: reported as a write
  // error rather than ignored.
  if (BaseFile && !BaseFile->Flush(HandleId)) Raise(ZEPRIM_WRITEERR);
}

bool TEngineFile::LockRegion(bool lock, int64_t length, int64_t offset) {
  if (!BaseFile) return false;
  // The base file takes offset before length, the reverse of this method's parameters, and no
  // handle id.
  return lock ? BaseFile->LockRegion(offset, length) : BaseFile->UnlockRegion(offset, length);
}

int64_t TEngineFile::Seek(uint16_t origin, int64_t offset) {
  if (!BaseFile) return 0;
  return BaseFile->Seek(HandleId, origin, offset);
}

int64_t TEngineFile::GetSize() {
  if (!BaseFile) return 0;
  // Held across the three seeks, which save the position, read the end as the size and put the
  // position back, so no other user of the base file sees the moved position.
  auto guard = BaseFile->LockGuard();
  int64_t position = BaseFile->Seek(HandleId, 1, 0);
  int64_t end = BaseFile->Seek(HandleId, 2, 0);
  BaseFile->Seek(HandleId, 0, position);
  return end;
}

bool TEngineFile::Exists() { return registry_.FileExists(FileName, InMemory); }

void TEngineFile::Lock() {
  if (BaseFile) BaseFile->Lock();
}

void TEngineFile::Unlock() {
  if (BaseFile) BaseFile->Unlock();
}

}  // namespace zeprim
