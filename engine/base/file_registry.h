// The engine-wide registry of open files: one file object per distinct
// name, in two sorted lists (disk and in-memory) with a lock each, and the
// operations through which every table file is created, opened, closed,
// renamed, deleted and copied. Owned by the engine object; safe from any
// thread. Names compare after trimming blanks, without regard to letter
// case. Nothing here raises: results are handle ids, 0, or negative engine
// codes (the compression hooks of the copy streams may raise 15001/15002).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/md5.h"

namespace zeprim {

class TBaseFile;

// Progress of a copy: user value, the name of the file copied from, percent.
using TCopyProgress = std::function<void(void* user, const std::string& fileName, int percent)>;
// The engine's compression of one chunk at a level (1..9), and its inverse.
using TCompressChunk =
    std::function<std::vector<uint8_t>(const uint8_t* data, size_t count, int level)>;
using TDecompressChunk = std::function<std::vector<uint8_t>(const uint8_t* data, size_t count)>;

// Compressed copy streams start with the MD5 digest of this text.
constexpr const char* kCopyStreamMarkerText = "ZEPRIM_COMP";
TDigest CopyStreamMarker();

class TFileRegistry {
 public:
  TFileRegistry();
  ~TFileRegistry();
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;

  // What the file object is marked with when it is made or opened.
  struct TCreateFileOptions {
    bool Temporary = false;
    bool Hidden = false;
  };
  struct TOpenFileOptions {
    bool Hidden = false;
    bool Temporary = false;
    bool Exclusive = false;
  };

  bool FileExists(const std::string& name, bool inMemory);
  int32_t CreateFile(const std::string& name, bool inMemory, const TCreateFileOptions& options,
                     TBaseFile*& file);
  int32_t OpenFile(const std::string& name, bool inMemory, const TOpenFileOptions& options,
                   bool& readOnly, bool& readOnlyOnDisk, TBaseFile*& file);
  int32_t CloseFile(TBaseFile* file, bool inMemory, int32_t handleId);
  int32_t RenameFile(const std::string& oldName, bool inMemory, const std::string& newName);
  int32_t DeleteFile(const std::string& name, bool inMemory);

  int32_t CopyToNewFile(TBaseFile* source, int32_t handleId, const std::string& destName,
                        bool inMemory, uint8_t compressionLevel, uint8_t progressStep,
                        const TCopyProgress& progress, void* user);
  int32_t CopyFromFile(TBaseFile* dest, int32_t handleId, uint8_t progressStep,
                       const TCopyProgress& progress, void* user, const std::string& sourceName,
                       bool inMemory);
  int32_t CopyToOpenFile(TBaseFile* source, int32_t sourceHandle, TBaseFile* dest,
                         int32_t destHandle, uint8_t compressionLevel, uint8_t progressStep,
                         const TCopyProgress& progress, void* user);
  int32_t CopyFromOpenFile(TBaseFile* dest, int32_t destHandle, TBaseFile* source,
                           int32_t sourceHandle, int64_t count, uint8_t progressStep,
                           const TCopyProgress& progress, void* user);
  int32_t SkipInOpenFile(TBaseFile* source, int32_t sourceHandle, int64_t count);

  // True when the name is registered in the list of the kind (no disk check);
  // for temporary names.
  bool IsRegistered(const std::string& name, bool inMemory);
  // The registered object of a name, or null.
  TBaseFile* FindFile(const std::string& name, bool inMemory);
  // Frees every object of both lists, each list under its lock (engine stop).
  void FreeAll();
  // The list locks (MakeTempFileName checks candidates under them).
  std::recursive_mutex& ListLock(bool inMemory) { return inMemory ? memoryLock_ : diskLock_; }

  // Compression of copy streams; the engine object installs its own
  // dispatch (which honours replaced compression). Defaults to zlib.
  TCompressChunk CompressChunk;
  TDecompressChunk DecompressChunk;

 private:
  using TFileList = std::vector<std::unique_ptr<TBaseFile>>;
  TFileList& List(bool inMemory) { return inMemory ? memoryFiles_ : diskFiles_; }
  // Index of the name in the list, or the insertion point with found = false.
  size_t Search(const TFileList& list, const std::string& name, bool& found) const;
  size_t IndexOf(const TFileList& list, const TBaseFile* file, bool& found) const;
  void Insert(TFileList& list, std::unique_ptr<TBaseFile> file);

  std::recursive_mutex diskLock_;
  std::recursive_mutex memoryLock_;
  TFileList diskFiles_;
  TFileList memoryFiles_;
};

}  // namespace zeprim
