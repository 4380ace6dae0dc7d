// TEngineFile: one opener's view of a file (name, flags, handle id) over the
// shared TBaseFile of the file registry, with operations that raise engine
// errors (EZEPRIMEngineError) naming the file (or, for table files, the
// table: descendants override GetName). Owned by whoever opens the file (the
// upgrade for plain files, the shared table for its data, index and BLOB
// files); one thread at a time, under the owner's locks.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/file_registry.h"

namespace zeprim {

class TBaseFile;

class TEngineFile {
 public:
  // Over the engine's file registry (GetEngine().Files()); starts closed.
  TEngineFile();
  // Over a given registry (tests, or a second engine object).
  explicit TEngineFile(TFileRegistry& registry);
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  // The name that errors carry.
  virtual std::string GetName() const;
  virtual void Open();
  virtual void Close();
  virtual void Create();
  virtual void Delete();
  virtual void Rename(const std::string& newName);
  virtual void CopyToNewFile(const std::string& destName, uint8_t compressionLevel,
                             uint8_t progressStep, const TCopyProgress& progress, void* user);
  virtual void CopyFromFile(const std::string& sourceName, uint8_t progressStep,
                            const TCopyProgress& progress, void* user);
  virtual void CopyToOpenFile(TEngineFile& dest, uint8_t compressionLevel, uint8_t progressStep,
                              const TCopyProgress& progress, void* user);
  virtual void CopyFromOpenFile(TEngineFile& source, uint8_t progressStep,
                                const TCopyProgress& progress, void* user, int64_t count);
  virtual void SkipInOpenFile(TEngineFile& source, int64_t count);
  // Reads at the current position; raises 9217 without a base file or when
  // fewer bytes came than asked and allowShort is false.
  virtual int64_t Read(void* buffer, int64_t count, bool allowShort);
  // Writes at the current position; 0 bytes truncates. Raises 9218.
  virtual void Write(const void* buffer, int64_t count);
  virtual void Flush();

  // lock = true locks, false unlocks; false without a base file.
  bool LockRegion(bool lock, int64_t length, int64_t offset);
  int64_t Seek(uint16_t origin, int64_t offset);
  int64_t GetSize();
  bool Exists();
  void Lock();
  void Unlock();

  TFileRegistry& Registry() const { return registry_; }

  bool InMemory = false;
  TBaseFile* BaseFile = nullptr;
  std::string FileName;
  int32_t HandleId = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyOnDisk = false;
  bool Active = false;
  bool Temporary = false;
  bool Hidden = false;

 protected:
  // Raises code naming GetName().
  [[noreturn]] void Raise(uint16_t code) const;
  // Raises a negative registry result as its engine code.
  void Check(int32_t result) const;

 private:
  TFileRegistry& registry_;
};

}  // namespace zeprim
