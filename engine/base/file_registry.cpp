/*
 * Keeps two sorted lists of file objects, one for disk files and one for in-memory files, each
 * guarded by its own recursive lock, and runs create, open, close, rename and delete on them by
 * trimmed name. A listed name reuses its object and open count. An unlisted disk name gets a fresh
 * TPhysicalFile, which joins the list only once it has been created or opened. Rename and delete
 * of an unlisted disk name go through a temporary object that is never listed. Operations that
 * take both locks take the list lock before the file's. The copy functions write a file as plain
 * bytes or as a marker, a level byte and length-prefixed compressed chunks, read either form back,
 * and report progress through a callback.
 */
#include "engine/base/file_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/base_file.h"
#include "engine/base/data_engine.h"
#include "engine/base/memory_file.h"
#include "engine/base/physical_file.h"
#include "engine/errors/engine_error.h"
#include "platform/os_file_system.h"
#include "support/byte_order.h"
#include "support/small_helpers.h"

namespace zeprim {

namespace {

// kChunk is the chunk size as a signed count for Read and Write, and the unit each compressed
// record is made from. kMarkerSize is the number of digest bytes copied into a stream head.
constexpr int32_t kChunk = static_cast<int32_t>(kChunkSize);
constexpr size_t kMarkerSize = 16;

// Turns an engine code into the negative result the registry functions return; results of 0 or
// more are handle ids or success.
int32_t Fail(uint16_t code) { return -static_cast<int32_t>(code); }

// Drops leading and trailing bytes up to the space character, control bytes included, so "
// a.dat\n" and "a.dat" name one file. The cast to uint8_t keeps bytes of 0x80 and above, as in
// UTF-8 names, from counting as blanks, which a negative plain char would.
std::string TrimName(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// A name the registry can hold: not empty, a short string. Sets errno and
// returns the engine code when not.
uint16_t CheckName(const std::string& name) {
  // errno is set so that TranslateOSError maps these cases like real OS failures: ENOENT for an
  // empty name, ENAMETOOLONG for one longer than kMaxFileNameLength.
  if (name.empty()) {
    errno = ENOENT;
    return TranslateOSError();
  }
  if (name.size() > kMaxFileNameLength) {
    errno = ENAMETOOLONG;
    return TranslateOSError();
  }
  return 0;
}

// Progress of a copy: 0 first, then whenever the percentage has moved by
// the step, 100 at the end.
class TCopyProgressReport {
 public:
  // The constructor reports 0 at once, so a callback sees the start even when the source is empty.
  TCopyProgressReport(const TCopyProgress& callback, void* user, std::string fileName,
                      int64_t total, uint8_t step)
      : callback_(callback),
        user_(user),
        fileName_(std::move(fileName)),
        total_(total),
        step_(step) {
    Report(0);
  }
  void Update(int64_t done) {
    if (!callback_) return;
    // The percentage is capped at 100, and a total of 0 or less counts as complete. Example with
    // total 1000 and step 10: done 250 gives 25, which is at least 0 + 10, so 25 is reported; done
    // 300 then gives 30, below 35, and is not reported. With step 0 every update reports.
    int64_t percent = total_ > 0 ? std::min<int64_t>(100, done * 100 / total_) : 100;
    if (percent >= last_ + step_) Report(static_cast<int>(percent));
  }
  // Reports 100 regardless of the last step reached.
  void Finish() { Report(100); }

 private:
  void Report(int percent) {
    if (!callback_) return;
    last_ = percent;
    callback_(user_, fileName_, percent);
  }
  // Held by reference, so the report must not outlive the callback object it was built from.
  const TCopyProgress& callback_;
  void* user_;
  std::string fileName_;
  int64_t total_;
  int last_ = 0;
  uint8_t step_;
};

// Reads exactly count bytes or reports how many came.
int64_t ReadFull(TBaseFile* file, int32_t handle, uint8_t* buffer, int64_t count) {
  return file->Read(handle, buffer, count);
}

}  // namespace

// The digest of kCopyStreamMarkerText is computed on the first call only; the function-local
// static is initialised once, even under concurrent first calls.
TDigest CopyStreamMarker() {
  static const TDigest marker = DigestText(kCopyStreamMarkerText);
  return marker;
}

TFileRegistry::TFileRegistry() = default;

// FreeAll clears the disk list and then the memory list, each under its own lock, never holding
// both at once. Pointers handed out earlier become invalid.
TFileRegistry::~TFileRegistry() { FreeAll(); }

void TFileRegistry::FreeAll() {
  {
    std::lock_guard<std::recursive_mutex> guard(diskLock_);
    diskFiles_.clear();
  }
  std::lock_guard<std::recursive_mutex> guard(memoryLock_);
  memoryFiles_.clear();
}

// Binary search over names ordered by CompareFileNames. It returns the matching index when found,
// otherwise the position where the name would go, which Insert relies on.
size_t TFileRegistry::Search(const TFileList& list, const std::string& name, bool& found) const {
  return SortedSearch(
      list.size(), [&](size_t i) { return CompareFileNames(list[i]->FileName, name); }, found);
}

// Matches by pointer identity with a linear scan, because CloseFile receives an object rather than
// a name. A null or unlisted pointer gives found false and index 0.
size_t TFileRegistry::IndexOf(const TFileList& list, const TBaseFile* file, bool& found) const {
  found = false;
  if (!file) return 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == file) {
      found = true;
      return i;
    }
  return 0;
}

// Keeps the list sorted and does not check for duplicates. Each caller has already searched and
// found the name absent.
void TFileRegistry::Insert(TFileList& list, std::unique_ptr<TBaseFile> file) {
  bool found;
  size_t at = Search(list, file->FileName, found);
  list.insert(list.begin() + static_cast<ptrdiff_t>(at), std::move(file));
}

// The name is compared as given; callers trim it first.
bool TFileRegistry::IsRegistered(const std::string& name, bool inMemory) {
  std::lock_guard<std::recursive_mutex> guard(ListLock(inMemory));
  bool found;
  Search(List(inMemory), name, found);
  return found;
}

TBaseFile* TFileRegistry::FindFile(const std::string& name, bool inMemory) {
  std::lock_guard<std::recursive_mutex> guard(ListLock(inMemory));
  bool found;
  size_t at = Search(List(inMemory), name, found);
  // The object stays owned by the list and is valid only until a close, delete or FreeAll removes
  // it.
  return found ? List(inMemory)[at].get() : nullptr;
}

// A listed name counts even if nothing is on disk yet. In-memory names exist only through the
// list. An unlisted disk name is looked up on disk, where a directory does not count.
bool TFileRegistry::FileExists(const std::string& name, bool inMemory) {
  std::string trimmed = TrimName(name);
  if (IsRegistered(trimmed, inMemory)) return true;
  if (inMemory || CheckName(trimmed) != 0) return false;
  TOSFileAttributes attributes;
  if (GetOSFileAttributes(trimmed, attributes)) return !attributes.Directory;
  // Several case variants: something is there; opening it tells which error.
  return errno == kAmbiguousNameError;
}

// Reuses a listed object only if no handle is open on it, else EACCES. Otherwise it builds an
// object of the right kind. Flags are set before Create. A new object is listed only after Create
// succeeds, so a failed create leaves nothing behind.
int32_t TFileRegistry::CreateFile(const std::string& name, bool inMemory,
                                  const TCreateFileOptions& options, TBaseFile*& file) {
  const bool temporary = options.Temporary, hidden = options.Hidden;
  file = nullptr;
  std::string trimmed = TrimName(name);
  if (uint16_t code = CheckName(trimmed)) return Fail(code);
  std::lock_guard<std::recursive_mutex> guard(ListLock(inMemory));
  TFileList& list = List(inMemory);
  bool found;
  size_t at = Search(list, trimmed, found);
  std::unique_ptr<TBaseFile> made;
  TBaseFile* target;
  if (found) {
    target = list[at].get();
    if (target->OpenCount > 0) return Fail(ZEPRIM_OSEACCES);
  } else {
    if (inMemory)
      made = std::make_unique<TMemoryFile>(this);
    else
      made = std::make_unique<TPhysicalFile>(this);
    made->FileName = trimmed;
    target = made.get();
  }
  // The file lock is taken while the list lock is held, in the order all registry operations use.
  auto fileGuard = target->LockGuard();
  target->Exclusive = true;
  target->Temporary = temporary;
  target->Hidden = hidden;
  target->ReadOnly = false;
  // On success the id is the handle of the new open; a negative engine code is passed through as
  // is.
  int32_t id = target->Create();
  if (id < 0) return id;
  if (made) Insert(list, std::move(made));
  file = target;
  return id;
}

// readOnly goes in as the access asked for and comes back as the access granted; readOnlyOnDisk
// reports the file's own attribute.
int32_t TFileRegistry::OpenFile(const std::string& name, bool inMemory,
                                const TOpenFileOptions& options, bool& readOnly,
                                bool& readOnlyOnDisk, TBaseFile*& file) {
  const bool hidden = options.Hidden, temporary = options.Temporary;
  const bool exclusive = options.Exclusive;
  file = nullptr;
  std::string trimmed = TrimName(name);
  if (uint16_t code = CheckName(trimmed)) return Fail(code);
  std::lock_guard<std::recursive_mutex> guard(ListLock(inMemory));
  TFileList& list = List(inMemory);
  bool found;
  size_t at = Search(list, trimmed, found);
  if (found) {
    TBaseFile* target = list[at].get();
    auto fileGuard = target->LockGuard();
    // Only the first opener sets the flags. Later openers cannot change Exclusive, Temporary or
    // Hidden.
    if (target->OpenCount == 0) {
      target->Exclusive = exclusive;
      target->Temporary = temporary;
      target->Hidden = hidden;
      target->ReadOnly = readOnly;
    } else {
      // Rejects an exclusive request while any handle is open, and any request while an exclusive
      // one is.
      if (target->Exclusive || exclusive) return Fail(ZEPRIM_OSEACCES);
      // The shared OS handle keeps the access of the first open: a file that
      // is read-only on disk, or that the first opener could open (or asked
      // to open) for reading only, stays read-only for every opener.
      target->ReadOnly = readOnly || target->ReadOnlyOnDisk || target->HandleReadOnly();
    }
    int32_t id = target->Open();
    if (id < 0) return id;
    readOnly = target->ReadOnly;
    readOnlyOnDisk = target->ReadOnlyOnDisk;
    file = target;
    return id;
  }
  // An in-memory file exists only as a list entry, so an unlisted name has nothing to open.
  if (inMemory) return Fail(ZEPRIM_OSENOENT);
  auto made = std::make_unique<TPhysicalFile>(this);
  made->FileName = trimmed;
  made->Exclusive = exclusive;
  made->Temporary = temporary;
  made->Hidden = hidden;
  made->ReadOnly = readOnly;
  // The new disk object is listed only after Open succeeds; on failure it is destroyed on return.
  int32_t id = made->Open();
  if (id < 0) return id;
  readOnly = made->ReadOnly;
  readOnlyOnDisk = made->ReadOnlyOnDisk;
  file = made.get();
  Insert(list, std::move(made));
  return id;
}

// Closes one handle after checking that the object is in this list, is open and owns that handle.
// Other handles left open mean it returns 0 and nothing else changes. On the last close, a
// temporary file is deleted and unlisted. A disk file is unlisted while staying on disk. An
// in-memory file stays listed with its content.
int32_t TFileRegistry::CloseFile(TBaseFile* file, bool inMemory, int32_t handleId) {
  std::lock_guard<std::recursive_mutex> guard(ListLock(inMemory));
  TFileList& list = List(inMemory);
  bool found;
  size_t at = IndexOf(list, file, found);
  if (!found || file->OpenCount == 0 || !file->HasHandle(handleId)) return Fail(ZEPRIM_OSENOENT);
  {
    // The file lock is scoped to this block and is released before the erase, because the erase
    // destroys the object that owns it.
    auto fileGuard = file->LockGuard();
    file->Close(handleId);
    if (file->OpenCount > 0) return 0;
    if (file->Temporary) {
      // The close itself succeeded; a temporary file that cannot be deleted
      // is left behind under its unique name rather than failing the close.
      file->Delete();
    } else if (inMemory) {
      return 0;  // in-memory files keep their content until deleted
    }
  }
  // Frees the object; the caller's pointer is invalid from here on.
  list.erase(list.begin() + static_cast<ptrdiff_t>(at));
  return 0;
}

// Both names are checked and trimmed. A new name that is already listed gives EACCES, open or not,
// and so does an old name with open handles.
int32_t TFileRegistry::RenameFile(const std::string& oldName, bool inMemory,
                                  const std::string& newName) {
  std::string oldTrimmed = TrimName(oldName), newTrimmed = TrimName(newName);
  if (uint16_t code = CheckName(oldTrimmed)) return Fail(code);
  if (uint16_t code = CheckName(newTrimmed)) return Fail(code);
  std::lock_guard<std::recursive_mutex> guard(ListLock(inMemory));
  TFileList& list = List(inMemory);
  bool found;
  Search(list, newTrimmed, found);
  if (found) return Fail(ZEPRIM_OSEACCES);
  size_t at = Search(list, oldTrimmed, found);
  if (found) {
    if (list[at]->OpenCount > 0) return Fail(ZEPRIM_OSEACCES);
    int32_t result;
    {
      auto fileGuard = list[at]->LockGuard();
      result = list[at]->Rename(newTrimmed);
    }
    if (result < 0) return result;
    // After the rename the object is taken out and inserted again, so the list stays sorted by the
    // new name.
    std::unique_ptr<TBaseFile> moved = std::move(list[at]);
    list.erase(list.begin() + static_cast<ptrdiff_t>(at));
    Insert(list, std::move(moved));
    return 0;
  }
  if (inMemory) return Fail(ZEPRIM_OSENOENT);
  // An unlisted disk file is renamed through a temporary object that is never listed.
  TPhysicalFile transient(this);
  transient.FileName = oldTrimmed;
  return transient.Rename(newTrimmed);
}

// A listed file is deleted only when no handle is open, then unlisted. An unlisted disk name is
// deleted through a temporary object. An unlisted in-memory name gives ENOENT.
int32_t TFileRegistry::DeleteFile(const std::string& name, bool inMemory) {
  std::string trimmed = TrimName(name);
  if (uint16_t code = CheckName(trimmed)) return Fail(code);
  std::lock_guard<std::recursive_mutex> guard(ListLock(inMemory));
  TFileList& list = List(inMemory);
  bool found;
  size_t at = Search(list, trimmed, found);
  if (found) {
    if (list[at]->OpenCount > 0) return Fail(ZEPRIM_OSEACCES);
    int32_t result;
    {
      auto fileGuard = list[at]->LockGuard();
      result = list[at]->Delete();
    }
    if (result < 0) return result;
    list.erase(list.begin() + static_cast<ptrdiff_t>(at));
    return 0;
  }
  if (inMemory) return Fail(ZEPRIM_OSENOENT);
  TPhysicalFile transient(this);
  transient.FileName = trimmed;
  return transient.Delete();
}

// ---- Copy streams ----

namespace {

// Holds references to the registry's optional chunk functions. An empty one falls back to the
// global engine's Compress or Decompress.
struct TCodec {
  const TCompressChunk& compress;
  const TDecompressChunk& decompress;
  std::vector<uint8_t> Compress(const uint8_t* data, size_t count, uint8_t level) const {
    if (compress) return compress(data, count, level);
    return GetEngine().Compress(std::span<const uint8_t>(data, count), level);
  }
  std::vector<uint8_t> Decompress(const uint8_t* data, size_t count) const {
    if (decompress) return decompress(data, count);
    return GetEngine().Decompress(std::span<const uint8_t>(data, count));
  }
};

// Writes the source from its start to the destination's position, plain or
// as a compressed stream. 0 or a negative code.
int32_t WriteStream(const TCodec& codec, TBaseFile* source, int32_t sourceHandle, TBaseFile* dest,
                    int32_t destHandle, uint8_t level, uint8_t step, const TCopyProgress& progress,
                    void* user) {
  // total is the source size before copying and is the base of the progress percentage.
  int64_t total = source->GetSize();
  // Seek takes the origin before the offset: origin 0 counts from the start, and origin 1 with
  // offset 0 gives the current position. The source is always written from its first byte.
  if (source->Seek(sourceHandle, 0, 0) != 0) return Fail(ZEPRIM_READERR);
  std::vector<uint8_t> chunk(kChunk);
  TCopyProgressReport report(progress, user, source->FileName, total, step);
  // A compressed stream starts with a 17-byte head: the 16 marker bytes, then the level. Each
  // chunk follows as a 4-byte length written by PutI32 and the packed bytes.
  if (level != 0) {
    uint8_t head[kMarkerSize + 1];
    TDigest marker = CopyStreamMarker();
    std::memcpy(head, marker.data(), kMarkerSize);
    head[kMarkerSize] = level;
    if (dest->Write(destHandle, head, sizeof head) != static_cast<int64_t>(sizeof head))
      return Fail(ZEPRIM_WRITEERR);
  }
  int64_t done = 0;
  for (;;) {
    int64_t n = source->Read(sourceHandle, chunk.data(), kChunk);
    if (n < 0) return Fail(ZEPRIM_READERR);
    if (n > 0) {
      if (level == 0) {
        if (dest->Write(destHandle, chunk.data(), n) != n) return Fail(ZEPRIM_WRITEERR);
      } else {
        std::vector<uint8_t> packed = codec.Compress(chunk.data(), static_cast<size_t>(n), level);
        // The length prefix is a signed 32-bit value, so a packed chunk larger than INT32_MAX
        // cannot be recorded.
        if (packed.size() > static_cast<size_t>(INT32_MAX)) return Fail(ZEPRIM_COMPRESS);
        uint8_t length[4];
        PutI32(length, 0, static_cast<int32_t>(packed.size()));
        if (dest->Write(destHandle, length, 4) != 4) return Fail(ZEPRIM_WRITEERR);
        int64_t size = static_cast<int64_t>(packed.size());
        if (size > 0 && dest->Write(destHandle, packed.data(), size) != size)
          return Fail(ZEPRIM_WRITEERR);
      }
      done += n;
      report.Update(done);
    }
    // A short read ends the copy. A source whose size is an exact multiple of kChunk takes one
    // more read that returns 0 and writes nothing, so no empty record is written.
    if (n < kChunk) break;
  }
  report.Finish();
  return 0;
}

// Reads a plain or compressed stream from the source's position and writes
// up to limit output bytes (all when limit < 0) from the destination's
// position; dest null only skips. Stops at the limit, at a short plain read,
// at a length of 0 or less, or at the end of the source. 0 or a negative
// code (a record cut short by the end of the file is a read error).
int32_t ReadStream(const TCodec& codec, TBaseFile* source, int32_t sourceHandle, TBaseFile* dest,
                   int32_t destHandle, int64_t limit, int64_t total, uint8_t step,
                   const TCopyProgress& progress, void* user) {
  // Reading begins where the source handle stands, not at 0.
  int64_t start = source->Seek(sourceHandle, 1, 0);
  if (start < 0) return Fail(ZEPRIM_READERR);
  // sourceEnd bounds each record length read later.
  int64_t sourceEnd = source->GetSize();
  if (sourceEnd < 0) return Fail(ZEPRIM_READERR);
  if (source->Seek(sourceHandle, 0, start) != start) return Fail(ZEPRIM_READERR);
  TCopyProgressReport report(progress, user, source->FileName, total, step);
  std::vector<uint8_t> chunk(kChunk);
  int64_t output = 0;
  int64_t consumed = 0;
  // A negative limit means no limit. With a limit of 0 the loops never run, though the head is
  // still read.
  auto room = [&]() { return limit < 0 ? INT64_MAX : limit - output; };
  // Output is clipped to the remaining room. Only the bytes actually written count toward output,
  // and with a null dest nothing is written but the count still advances, which is how skipping
  // works.
  auto put = [&](const uint8_t* data, int64_t n) -> bool {
    n = std::min(n, room());
    if (dest && n > 0 && dest->Write(destHandle, data, n) != n) return false;
    output += n;
    return true;
  };

  uint8_t head[kMarkerSize + 1];
  // Fewer than 16 bytes, or bytes that differ from the marker, mean a plain stream.
  int64_t got = ReadFull(source, sourceHandle, head, kMarkerSize);
  if (got < 0) return Fail(ZEPRIM_READERR);
  TDigest marker = CopyStreamMarker();
  bool compressed = got == static_cast<int64_t>(kMarkerSize) &&
                    std::memcmp(head, marker.data(), kMarkerSize) == 0;
  if (compressed) {
    // The stored level byte is read past but not needed for decompressing.
    if (ReadFull(source, sourceHandle, head + kMarkerSize, 1) != 1) return Fail(ZEPRIM_READERR);
    consumed = kMarkerSize + 1;
    std::vector<uint8_t> packed;
    while (room() > 0) {
      uint8_t length[4];
      int64_t n = ReadFull(source, sourceHandle, length, 4);
      if (n < 0) return Fail(ZEPRIM_READERR);
      // A length cut short by the end of the file ends the stream normally rather than as an
      // error.
      if (n < 4) break;  // the end of the file ends the stream
      int32_t size = GetI32(length, 0);
      if (size <= 0) break;
      consumed += 4;
      // Checks that the record fits in the rest of the file before allocating it, so a corrupt
      // large length fails as a read error. Example: start 0 and consumed 21 (17 head bytes and 4
      // length bytes) with sourceEnd 100 allow at most 79 bytes.
      if (size > sourceEnd - (start + consumed)) return Fail(ZEPRIM_READERR);
      packed.resize(static_cast<size_t>(size));
      if (ReadFull(source, sourceHandle, packed.data(), size) != size) return Fail(ZEPRIM_READERR);
      consumed += size;
      std::vector<uint8_t> plain = codec.Decompress(packed.data(), packed.size());
      // A record is always consumed whole, even when only part of its output fits within the
      // limit.
      if (!put(plain.data(), static_cast<int64_t>(plain.size()))) return Fail(ZEPRIM_WRITEERR);
      // Progress counts source bytes consumed, not output bytes.
      report.Update(consumed);
    }
  } else {
    // Goes back to start, because the marker check already read up to 16 bytes of plain data.
    if (source->Seek(sourceHandle, 0, start) != start) return Fail(ZEPRIM_READERR);
    while (room() > 0) {
      // Never asks for more than the remaining room, so the source stops right after the last byte
      // output.
      int64_t want = std::min<int64_t>(kChunk, room());
      int64_t n = source->Read(sourceHandle, chunk.data(), want);
      if (n < 0) return Fail(ZEPRIM_READERR);
      if (!put(chunk.data(), n)) return Fail(ZEPRIM_WRITEERR);
      consumed += n;
      report.Update(consumed);
      if (n < want) break;
    }
  }
  report.Finish();
  return 0;
}

}  // namespace

// Creates the destination, which fails if that name is open, and writes the whole source into it.
// The destination is closed on every return path.
int32_t TFileRegistry::CopyToNewFile(TBaseFile* source, int32_t handleId,
                                     const std::string& destName, bool inMemory,
                                     uint8_t compressionLevel, uint8_t progressStep,
                                     const TCopyProgress& progress, void* user) {
  if (!source) return Fail(ZEPRIM_OSENOENT);
  // Every registry operation takes the list lock before a file's lock.
  std::lock_guard<std::recursive_mutex> listGuard(ListLock(inMemory));
  auto sourceGuard = source->LockGuard();
  if (!source->HasHandle(handleId)) return Fail(ZEPRIM_OSENOENT);
  TBaseFile* dest = nullptr;
  // CreateFile takes the list lock again on this thread, which the recursive mutex allows.
  int32_t destHandle = CreateFile(destName, inMemory, {}, dest);
  if (destHandle < 0) return destHandle;
  // The closer runs after the guard has released the destination's lock,
  // since closing the last handle frees the object.
  struct TCloser {
    TFileRegistry* registry;
    TBaseFile* file;
    bool inMemory;
    int32_t handle;
    ~TCloser() { registry->CloseFile(file, inMemory, handle); }
  } closer{this, dest, inMemory, destHandle};
  int32_t result;
  {
    auto destGuard = dest->LockGuard();
    result = WriteStream(TCodec{CompressChunk, DecompressChunk}, source, handleId, dest, destHandle,
                         compressionLevel, progressStep, progress, user);
  }
  return result;
}

// Opens the named source exclusively, so it fails while anyone else has it open. It rewinds the
// destination to 0 and copies the whole stream, using a limit of -1.
int32_t TFileRegistry::CopyFromFile(TBaseFile* dest, int32_t handleId, uint8_t progressStep,
                                    const TCopyProgress& progress, void* user,
                                    const std::string& sourceName, bool inMemory) {
  if (!dest) return Fail(ZEPRIM_OSENOENT);
  // Every registry operation takes the list lock before a file's lock.
  std::lock_guard<std::recursive_mutex> listGuard(ListLock(inMemory));
  auto destGuard = dest->LockGuard();
  if (!dest->HasHandle(handleId)) return Fail(ZEPRIM_OSENOENT);
  TBaseFile* source = nullptr;
  bool readOnly = false, readOnlyOnDisk = false;
  int32_t sourceHandle =
      OpenFile(sourceName, inMemory, {.Exclusive = true}, readOnly, readOnlyOnDisk, source);
  if (sourceHandle < 0) return sourceHandle;
  struct TCloser {
    TFileRegistry* registry;
    TBaseFile* file;
    bool inMemory;
    int32_t handle;
    ~TCloser() { registry->CloseFile(file, inMemory, handle); }
  } closer{this, source, inMemory, sourceHandle};
  auto sourceGuard = source->LockGuard();
  if (source->Seek(sourceHandle, 0, 0) != 0 || dest->Seek(handleId, 0, 0) != 0)
    return Fail(ZEPRIM_READERR);
  // The size is the progress total and matches the consumed-byte units ReadStream reports; the
  // second Seek rewinds the source to 0 after the size query.
  int64_t total = source->GetSize();
  if (source->Seek(sourceHandle, 0, 0) != 0) return Fail(ZEPRIM_READERR);
  return ReadStream(TCodec{CompressChunk, DecompressChunk}, source, sourceHandle, dest, handleId,
                    -1, total, progressStep, progress, user);
}

// Takes no list lock, only the source lock and then the destination lock. The destination is
// written from its current position, since WriteStream does not move it.
int32_t TFileRegistry::CopyToOpenFile(TBaseFile* source, int32_t sourceHandle, TBaseFile* dest,
                                      int32_t destHandle, uint8_t compressionLevel,
                                      uint8_t progressStep, const TCopyProgress& progress,
                                      void* user) {
  if (!source || !dest) return Fail(ZEPRIM_OSENOENT);
  auto sourceGuard = source->LockGuard();
  auto destGuard = dest->LockGuard();
  if (!source->HasHandle(sourceHandle) || !dest->HasHandle(destHandle))
    return Fail(ZEPRIM_OSENOENT);
  return WriteStream(TCodec{CompressChunk, DecompressChunk}, source, sourceHandle, dest, destHandle,
                     compressionLevel, progressStep, progress, user);
}

// Rewinds the destination to 0 and reads from the source's current position. A negative count
// becomes a limit of 0, so nothing is copied, though the head is still read. count also serves as
// the progress total.
int32_t TFileRegistry::CopyFromOpenFile(TBaseFile* dest, int32_t destHandle, TBaseFile* source,
                                        int32_t sourceHandle, int64_t count, uint8_t progressStep,
                                        const TCopyProgress& progress, void* user) {
  if (!source || !dest) return Fail(ZEPRIM_OSENOENT);
  auto sourceGuard = source->LockGuard();
  auto destGuard = dest->LockGuard();
  if (!source->HasHandle(sourceHandle) || !dest->HasHandle(destHandle))
    return Fail(ZEPRIM_OSENOENT);
  if (dest->Seek(destHandle, 0, 0) != 0) return Fail(ZEPRIM_WRITEERR);
  return ReadStream(TCodec{CompressChunk, DecompressChunk}, source, sourceHandle, dest, destHandle,
                    std::max<int64_t>(count, 0), count, progressStep, progress, user);
}

// Passes a null destination, so the source only advances past up to count output bytes. The empty
// callback means no progress is reported.
int32_t TFileRegistry::SkipInOpenFile(TBaseFile* source, int32_t sourceHandle, int64_t count) {
  if (!source) return Fail(ZEPRIM_OSENOENT);
  auto sourceGuard = source->LockGuard();
  if (!source->HasHandle(sourceHandle)) return Fail(ZEPRIM_OSENOENT);
  return ReadStream(TCodec{CompressChunk, DecompressChunk}, source, sourceHandle, nullptr, 0,
                    std::max<int64_t>(count, 0), count, 0, TCopyProgress(), nullptr);
}

}  // namespace zeprim
