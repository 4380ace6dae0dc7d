/*
 * Exercises the file registry only through its public calls. It covers one file object shared by
 * several handle ids, exclusive and cross-process conflicts checked with forked children, and
 * read-only handling. It also covers bad names and ids, chunked memory files with region locks,
 * temporary files, renames, and the plain and compressed copy streams. Each test builds its own
 * registry, and usually its own temporary folder, so tests share no state. Open and ReadAll wrap
 * the out-parameter calls, and handles are given back through CloseFile, whose last call for a
 * name frees or deletes the object.
 */
#include "engine/base/file_registry.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "engine/base/base_file.h"
#include "engine/base/memory_file.h"
#include "engine/base/physical_file.h"
#include "engine/errors/error_codes.h"
#include "support/engine_memory.h"
#include "support/zcompression.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Engine codes come back negated, so an OS access or not-found error is compared as the negative
// of its engine constant.
constexpr int32_t kEACCES = -static_cast<int32_t>(ZEPRIM_OSEACCES);
constexpr int32_t kENOENT = -static_cast<int32_t>(ZEPRIM_OSENOENT);

// Zlib directly, so that the copy tests do not depend on an engine object.
void UseZlib(TFileRegistry& r) {
  // Each hook copies the buffer that ZCompress or ZDecompress allocates into a vector and frees it
  // with EngineFreeMem, so the registry only ever sees vector-owned bytes.
  r.CompressChunk = [](const uint8_t* data, size_t count, int level) {
    void* out = nullptr;
    int32_t bytes = 0;
    ZCompress(data, static_cast<int32_t>(count), level, out, bytes);
    std::vector<uint8_t> v(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + bytes);
    EngineFreeMem(out);
    return v;
  };
  r.DecompressChunk = [](const uint8_t* data, size_t count) {
    void* out = nullptr;
    int32_t bytes = 0;
    ZDecompress(data, static_cast<int32_t>(count), out, bytes);
    std::vector<uint8_t> v(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + bytes);
    EngineFreeMem(out);
    return v;
  };
}

// Result of one OpenFile call: id is the handle id on success or a negative engine code, and the
// flags are what the registry reported back.
struct Opened {
  int32_t id = 0;
  TBaseFile* file = nullptr;
  bool readOnly = false;
  bool readOnlyOnDisk = false;
};

// readOnly is both input and output: it carries the caller's wish into OpenFile and comes back as
// whether the handle only reads. Hidden stays false, and the designated initialisers follow the
// field order Hidden, Temporary, Exclusive.
Opened Open(TFileRegistry& r, const std::string& name, bool inMemory, bool exclusive = false,
            bool readOnly = false, bool temporary = false) {
  Opened o;
  o.readOnly = readOnly;
  o.id = r.OpenFile(name, inMemory, {.Temporary = temporary, .Exclusive = exclusive}, o.readOnly,
                    o.readOnlyOnDisk, o.file);
  return o;
}

// The size comes from the file, not the handle; Seek with origin 0 and offset 0 rewinds this id,
// and a short read fails the test but still returns the partly filled string.
std::string ReadAll(TBaseFile* f, int32_t id) {
  int64_t size = f->GetSize();
  std::string s(static_cast<size_t>(size), '\0');
  f->Seek(id, 0, 0);
  EXPECT_EQ(f->Read(id, s.data(), size), size);
  return s;
}

TEST(FileRegistry, TwoOpensShareOneOSHandleUntilTheLastClose) {
  TempFolder tmp;
  tmp.Write("t.dat", "0123456789");
  TFileRegistry r;
  // The second open adds blanks and upper case, yet it lands on the same file object with
  // OpenCount 2 and a distinct handle id.
  std::string name = tmp.Str() + "/t.dat";
  Opened a = Open(r, name, false);
  Opened b = Open(r, "  " + tmp.Str() + "/T.DAT ", false);  // same name, other case
  ASSERT_GT(a.id, 0);
  ASSERT_GT(b.id, 0);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.file, b.file);
  auto* p = static_cast<TPhysicalFile*>(a.file);
  EXPECT_EQ(p->OpenCount, 2);
  // One OS file pointer for both handle ids.
  p->Seek(a.id, 0, 4);
  char c = 0;
  p->Read(b.id, &c, 1);
  EXPECT_EQ(c, '4');
  // The first close leaves the OS file open for b, and closing a's id again is not-found.
  EXPECT_EQ(r.CloseFile(a.file, false, a.id), 0);
  EXPECT_TRUE(p->IsOSOpen());
  EXPECT_EQ(r.CloseFile(a.file, false, a.id), kENOENT);  // already closed id
  // The last close unregisters and frees the object, and a further close with the stale pointer is
  // still answered kENOENT.
  EXPECT_EQ(r.CloseFile(b.file, false, b.id), 0);
  EXPECT_FALSE(r.IsRegistered(name, false));
  EXPECT_EQ(r.CloseFile(b.file, false, b.id), kENOENT);  // freed object
}

TEST(FileRegistry, ExclusiveConflictsInsideAndBetweenProcesses) {
  TempFolder tmp;
  tmp.Write("t.dat", "x");
  std::string name = tmp.Str() + "/t.dat";
  TFileRegistry r;
  Opened a = Open(r, name, false);
  ASSERT_GT(a.id, 0);
  // While a shared handle is open, an exclusive open, a create over the name and a delete all get
  // kEACCES within the process.
  EXPECT_EQ(Open(r, name, false, true).id, kEACCES);
  TBaseFile* created = nullptr;
  EXPECT_EQ(r.CreateFile(name, false, {}, created), kEACCES);
  EXPECT_EQ(r.DeleteFile(name, false), kEACCES);
  r.CloseFile(a.file, false, a.id);

  // Once the file is held exclusively, even a shared open in the same process is refused.
  Opened x = Open(r, name, false, true);
  ASSERT_GT(x.id, 0);
  EXPECT_EQ(Open(r, name, false).id, kEACCES);
  // Another process cannot open the file either, shared or exclusive.
  pid_t pid = fork();
  // The child builds its own registry, so only the OS-level lock can refuse it. It reports through
  // its exit status, and _exit avoids running the test framework's teardown in the forked copy.
  if (pid == 0) {
    TFileRegistry other;
    Opened s = Open(other, name, false);
    Opened e = Open(other, name, false, true);
    _exit(s.id == kEACCES && e.id == kEACCES ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  r.CloseFile(x.file, false, x.id);
}

// A file that another process holds open, even shared, can be neither
// created over, deleted nor renamed; once that process has gone, all three
// work. A process that dies holding the file never blocks a later one.
TEST(FileRegistry, CreateDeleteAndRenameRespectOtherProcessesOpeners) {
  TempFolder tmp;
  tmp.Write("t.dat", "keep");
  const std::string name = tmp.Str() + "/t.dat";
  // Two pipes order the processes: the child reports over toParent whether its shared open
  // succeeded, then blocks reading toChild until it is killed.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t holder = fork();
  if (holder == 0) {
    TFileRegistry other;
    Opened s = Open(other, name, false);
    char c = s.id > 0 ? 1 : 0;
    if (write(toParent[1], &c, 1) != 1) _exit(2);
    if (read(toChild[0], &c, 1) != 1) _exit(3);  // waits until told to die
    _exit(0);
  }
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 1);
  TFileRegistry r;
  TBaseFile* created = nullptr;
  EXPECT_EQ(r.CreateFile(name, false, {}, created), kEACCES);
  EXPECT_EQ(r.DeleteFile(name, false), kEACCES);
  EXPECT_EQ(r.RenameFile(name, false, tmp.Str() + "/u.dat"), kEACCES);
  // The upper-case spelling of the source is refused as well while the child holds the file.
  EXPECT_EQ(r.RenameFile(tmp.Str() + "/T.DAT", false, tmp.Str() + "/u.dat"), kEACCES);
  EXPECT_EQ(tmp.Read("t.dat"), "keep");
  EXPECT_FALSE(fs::exists(tmp.Path() / "u.dat"));
  // The holder dies without closing anything: the system drops its locks.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // With the holder gone, a rename there and back succeeds, and a create followed by a close and a
  // delete leaves no file.
  EXPECT_EQ(r.RenameFile(name, false, tmp.Str() + "/u.dat"), 0);
  EXPECT_EQ(r.RenameFile(tmp.Str() + "/u.dat", false, name), 0);
  int32_t id = r.CreateFile(name, false, {}, created);
  ASSERT_GT(id, 0);
  r.CloseFile(created, false, id);
  EXPECT_EQ(r.DeleteFile(name, false), 0);
  EXPECT_FALSE(fs::exists(tmp.Path() / "t.dat"));
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// Exclusive means no sharing also for a file without write permission; a
// second opener in the process learns that the shared handle only reads.
TEST(FileRegistry, ExclusiveReadOnlyFilesAndSharedReadOnlyHandles) {
  TempFolder tmp;
  auto path = tmp.Write("ro.dat", "abc");
  // Without write permission the exclusive open still succeeds, but only as a read-only handle.
  chmod(path.c_str(), 0444);
  const std::string name = path.string();
  TFileRegistry r;
  Opened x = Open(r, name, false, true);
  ASSERT_GT(x.id, 0);
  EXPECT_TRUE(x.readOnly);
  pid_t pid = fork();
  if (pid == 0) {
    TFileRegistry other;
    // The child asks only to read, yet it is refused because the parent's exclusive hold allows no
    // sharing at all.
    Opened s = Open(other, name, false, false, true);
    _exit(s.id == kEACCES ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  r.CloseFile(x.file, false, x.id);

  // The first opener asked to read only; the handle it made only reads, so
  // a second opener asking for reading and writing is told so.
  tmp.Write("rw.dat", "abc");
  const std::string rw = tmp.Str() + "/rw.dat";
  Opened a = Open(r, rw, false, false, true);
  ASSERT_GT(a.id, 0);
  // This open asks for writing but shares the read-only handle made by the first opener, so
  // readOnly comes back true and a write returns -1.
  Opened b = Open(r, rw, false);
  ASSERT_GT(b.id, 0);
  EXPECT_TRUE(b.readOnly);
  EXPECT_EQ(b.file->Write(b.id, "x", 1), -1);
  r.CloseFile(b.file, false, b.id);
  r.CloseFile(a.file, false, a.id);
}

// A copy runs while another thread opens and closes its source by name:
// both take the list lock before the file's lock, so neither waits for the
// other forever.
TEST(FileRegistry, CopiesAndOpensOfTheSameFileTakeLocksInOneOrder) {
  TempFolder tmp;
  // 70000 bytes exceed the 65528-byte chunk used elsewhere in these tests, so each copy reads the
  // source more than once.
  tmp.Write("s.dat", std::string(70000, 's'));
  const std::string name = tmp.Str() + "/s.dat";
  TFileRegistry r;
  Opened source = Open(r, name, false);
  ASSERT_GT(source.id, 0);
  std::thread opener([&] {
    for (int i = 0; i < 300; ++i) {
      Opened o = Open(r, name, false);
      if (o.id > 0) r.CloseFile(o.file, false, o.id);
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Four destination names are cycled; from the fifth copy on, each is deleted first so that
    // every copy makes a fresh file.
    const std::string dest = tmp.Str() + "/d" + std::to_string(i % 4) + ".dat";
    if (i >= 4) r.DeleteFile(dest, false);
    EXPECT_EQ(r.CopyToNewFile(source.file, source.id, dest, false, 0, 100, nullptr, nullptr), 0);
  }
  opener.join();
  r.CloseFile(source.file, false, source.id);
}

TEST(FileRegistry, ReadOnlyAttributeAndMissingFiles) {
  TempFolder tmp;
  auto path = tmp.Write("ro.dat", "abc");
  chmod(path.c_str(), 0444);
  TFileRegistry r;
  Opened o = Open(r, path.string(), false);
  ASSERT_GT(o.id, 0);
  // A file without write permission sets both readOnly and readOnlyOnDisk, and writes through it
  // return -1.
  EXPECT_TRUE(o.readOnly);
  EXPECT_TRUE(o.readOnlyOnDisk);
  EXPECT_EQ(o.file->Write(o.id, "z", 1), -1);
  // A second opener asking for writing still gets a read-only file.
  Opened o2 = Open(r, path.string(), false);
  EXPECT_TRUE(o2.readOnly);
  r.CloseFile(o.file, false, o.id);
  r.CloseFile(o2.file, false, o2.id);
  chmod(path.c_str(), 0644);

  EXPECT_EQ(Open(r, tmp.Str() + "/none.dat", false).id, kENOENT);
  // An unknown memory name is also not-found, since a memory file exists only as a registered
  // object.
  EXPECT_EQ(Open(r, "unknown", true).id, kENOENT);
  EXPECT_FALSE(r.FileExists(tmp.Str() + "/none.dat", false));
  // FileExists finds the disk file under an upper-case spelling and reports a directory as no
  // file; after both closes the name is no longer registered.
  EXPECT_TRUE(r.FileExists(tmp.Str() + "/RO.DAT", false));
  fs::create_directory(tmp.Path() / "dir");
  EXPECT_FALSE(r.FileExists(tmp.Str() + "/dir", false));
  EXPECT_EQ(r.IsRegistered(tmp.Str() + "/ro.dat", false), false);
}

TEST(FileRegistry, BadNamesAndHandleIdsFailWithoutHarm) {
  TempFolder tmp;
  TFileRegistry r;
  // The 300-character final component is longer than the usual 255-byte file name limit, so create
  // and open fail and f stays null.
  std::string longName = tmp.Str() + "/" + std::string(300, 'a');
  TBaseFile* f = nullptr;
  EXPECT_LT(r.CreateFile(longName, false, {}, f), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_LT(Open(r, longName, false).id, 0);
  EXPECT_LT(r.CreateFile(longName, true, {}, f), 0);
  EXPECT_FALSE(r.FileExists(longName, false));
  // The memory list refuses the long name too, and an all-blank name is refused because trimming
  // leaves nothing.
  EXPECT_LT(r.CreateFile("   ", false, {}, f), 0);
  EXPECT_EQ(r.CloseFile(nullptr, false, 1), kENOENT);

  int32_t id = r.CreateFile(tmp.Str() + "/f.dat", false, {}, f);
  ASSERT_GT(id, 0);
  char buf[4];
  // Zero, negative, one past the real id and INT32_MAX are all unknown handles: read and write
  // give -1, seek 0, flush false and close kENOENT.
  for (int32_t bad : {0, -5, id + 1, INT32_MAX}) {
    EXPECT_EQ(f->Read(bad, buf, 4), -1);
    EXPECT_EQ(f->Write(bad, buf, 4), -1);
    EXPECT_EQ(f->Seek(bad, 0, 10), 0);
    EXPECT_FALSE(f->Flush(bad));
    EXPECT_EQ(r.CloseFile(f, false, bad), kENOENT);
  }
  // A negative count is refused even with a valid id.
  EXPECT_EQ(f->Read(id, buf, -1), -1);
  EXPECT_EQ(r.CloseFile(f, false, id), 0);

  TBaseFile* m = nullptr;
  int32_t mid = r.CreateFile("mem.dat", true, {}, m);
  ASSERT_GT(mid, 0);
  // A memory file answers an unknown id with 0 for read, write and seek, where a disk file gives
  // -1.
  EXPECT_EQ(m->Read(mid + 7, buf, 4), 0);
  EXPECT_EQ(m->Write(mid + 7, buf, 4), 0);
  EXPECT_EQ(m->Seek(mid + 7, 0, 3), 0);
  // A seek to a negative offset is accepted, but a write there fails and a read returns nothing.
  m->Seek(mid, 0, -10);
  EXPECT_EQ(m->Write(mid, buf, 4), -1);
  EXPECT_EQ(m->Read(mid, buf, 4), 0);
  // A position near INT64_MAX cannot be backed by memory, so the write fails and the size stays 0.
  m->Seek(mid, 0, INT64_MAX - 1);
  EXPECT_EQ(m->Write(mid, buf, 4), -1);  // beyond any memory file
  EXPECT_EQ(m->GetSize(), 0);
}

TEST(FileRegistry, MemoryFilesKeepContentTruncateAndLockRegions) {
  TFileRegistry r;
  TBaseFile* m = nullptr;
  int32_t id = r.CreateFile("Memory/T.dat", true, {}, m);
  ASSERT_GT(id, 0);
  std::vector<uint8_t> data(200000);
  std::iota(data.begin(), data.end(), 0);
  // 200000 bytes need four chunks of 65528 (three hold only 196584), so Capacity is 4 * 65528.
  EXPECT_EQ(m->Write(id, data.data(), 200000), 200000);  // spans four chunks
  EXPECT_EQ(static_cast<TMemoryFile*>(m)->Capacity, 4 * 65528u);
  // A non-temporary memory file stays registered with its content after its last close, and is
  // found again under other case.
  EXPECT_EQ(r.CloseFile(m, true, id), 0);
  EXPECT_TRUE(r.IsRegistered("memory/t.DAT", true));

  Opened a = Open(r, "memory/t.dat", true);
  Opened b = Open(r, "memory/t.dat", true);
  ASSERT_GT(a.id, 0);
  // Positions are per handle id.
  EXPECT_EQ(a.file->Seek(a.id, 0, 65527), 65527);
  uint8_t two[2];
  EXPECT_EQ(a.file->Read(a.id, two, 2), 2);
  EXPECT_EQ(two[0], static_cast<uint8_t>(65527));
  EXPECT_EQ(two[1], static_cast<uint8_t>(65528));
  // b seeks with origin 1 and offset 0 and is still at 0, so a's seek did not move it.
  EXPECT_EQ(b.file->Seek(b.id, 1, 0), 0);
  // Origin 2 counts from the end: 200000 - 1 = 199999, so one byte remains and the following read
  // returns 0.
  EXPECT_EQ(a.file->Seek(a.id, 2, -1), 199999);
  EXPECT_EQ(a.file->Read(a.id, two, 2), 1);
  EXPECT_EQ(a.file->Read(a.id, two, 2), 0);

  // Truncate in the middle; growing again shows zeros, not the old bytes.
  a.file->Seek(a.id, 0, 70000);
  // A zero-length write truncates at the current position, here 70000.
  EXPECT_EQ(a.file->Write(a.id, nullptr, 0), 0);
  EXPECT_EQ(a.file->GetSize(), 70000);
  // Writing one byte at 150000 grows the file, and the gap from 70000 reads as zeros, including
  // offset 131056, where the third chunk starts (2 * 65528).
  a.file->Seek(a.id, 0, 150000);
  uint8_t one = 0xEE;
  a.file->Write(a.id, &one, 1);
  std::vector<uint8_t> back(150001);
  a.file->Seek(a.id, 0, 0);
  ASSERT_EQ(a.file->Read(a.id, back.data(), 150001), 150001);
  EXPECT_EQ(back[69999], static_cast<uint8_t>(69999));
  EXPECT_EQ(back[70000], 0);
  EXPECT_EQ(back[131056], 0);
  EXPECT_EQ(back[150000], 0xEE);
  // Truncating at 0 releases all memory.
  a.file->Seek(a.id, 0, 0);
  a.file->Write(a.id, nullptr, 0);
  EXPECT_EQ(static_cast<TMemoryFile*>(a.file)->Capacity, 0u);
  EXPECT_EQ(a.file->GetSize(), 0);

  // Region locks refuse any overlap, even of one byte or a shared start, but allow touching
  // ranges. A range whose end would pass INT64_MAX is refused.
  EXPECT_TRUE(a.file->LockRegion(100, 10));
  EXPECT_FALSE(a.file->LockRegion(109, 5));  // overlap by one byte
  EXPECT_FALSE(a.file->LockRegion(95, 6));
  EXPECT_FALSE(a.file->LockRegion(100, 1));  // same start
  EXPECT_TRUE(a.file->LockRegion(110, 5));   // adjacent above
  EXPECT_TRUE(a.file->LockRegion(90, 10));   // adjacent below
  EXPECT_FALSE(a.file->LockRegion(INT64_MAX, 2));
  // Unlock matches on the start offset alone: 101 matches no lock, while 100 releases the lock
  // there whatever length is given, so the range can be taken again.
  EXPECT_FALSE(a.file->UnlockRegion(101, 9));
  EXPECT_TRUE(a.file->UnlockRegion(100, 999));  // the length is not compared
  EXPECT_TRUE(a.file->LockRegion(100, 10));

  // A memory file with open handles cannot be deleted. After both closes the delete removes it, so
  // both the open and a second delete are not-found.
  EXPECT_EQ(r.DeleteFile("memory/t.dat", true), kEACCES);
  r.CloseFile(a.file, true, a.id);
  r.CloseFile(b.file, true, b.id);
  EXPECT_EQ(r.DeleteFile("memory/t.dat", true), 0);
  EXPECT_EQ(Open(r, "memory/t.dat", true).id, kENOENT);
  EXPECT_EQ(r.DeleteFile("memory/t.dat", true), kENOENT);
}

TEST(FileRegistry, TemporaryFilesGoAtTheLastClose) {
  TempFolder tmp;
  TFileRegistry r;
  std::string name = tmp.Str() + "/tmp1.dat";
  TBaseFile* f = nullptr;
  // A temporary disk file exists while open and is removed from disk and from the list at its last
  // close; a temporary memory file is unregistered the same way.
  int32_t id = r.CreateFile(name, false, {.Temporary = true}, f);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(fs::exists(name));
  r.CloseFile(f, false, id);
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(r.IsRegistered(name, false));

  id = r.CreateFile("tmp.dat", true, {.Temporary = true}, f);
  ASSERT_GT(id, 0);
  r.CloseFile(f, true, id);
  EXPECT_FALSE(r.IsRegistered("tmp.dat", true));
}

TEST(FileRegistry, RenamesOntoRegisteredNamesAreRefused) {
  TempFolder tmp;
  tmp.Write("a.dat", "a");
  tmp.Write("b.dat", "b");
  std::string a = tmp.Str() + "/a.dat", b = tmp.Str() + "/b.dat", c = tmp.Str() + "/c.dat";
  TFileRegistry r;
  Opened ob = Open(r, b, false);
  EXPECT_EQ(r.RenameFile(a, false, b), kEACCES);  // target registered and open
  EXPECT_EQ(r.RenameFile(b, false, c), kEACCES);  // source open
  r.CloseFile(ob.file, false, ob.id);
  // b is closed and unregistered now, but renaming onto its upper-case spelling is still refused
  // because it exists on disk.
  EXPECT_EQ(r.RenameFile(a, false, tmp.Str() + "/B.DAT"), kEACCES);  // exists on disk
  EXPECT_EQ(r.RenameFile(a, false, c), 0);
  EXPECT_EQ(tmp.Read("c.dat"), "a");
  // a has already moved to c, so renaming it again is not-found.
  EXPECT_EQ(r.RenameFile(a, false, c), kENOENT);

  TBaseFile* m = nullptr;
  int32_t id1 = r.CreateFile("m1", true, {}, m);
  r.CloseFile(m, true, id1);
  int32_t id2 = r.CreateFile("m2", true, {}, m);
  r.CloseFile(m, true, id2);
  // Closed memory files stay registered, so their names block a rename even with nothing open,
  // compared without regard to case.
  EXPECT_EQ(r.RenameFile("m1", true, "M2"), kEACCES);  // registered, closed
  EXPECT_EQ(r.RenameFile("m1", true, "m3"), 0);
  EXPECT_TRUE(r.IsRegistered("m3", true));
  EXPECT_FALSE(r.IsRegistered("m1", true));
  EXPECT_EQ(r.RenameFile("nothing", true, "m4"), kENOENT);
}

TEST(FileRegistry, CompressedCopyOfAnEmptySourceHoldsMarkerAndLevel) {
  TempFolder tmp;
  TFileRegistry r;
  UseZlib(r);
  TBaseFile* src = nullptr;
  int32_t sid = r.CreateFile(tmp.Str() + "/empty.idx", false, {}, src);
  std::vector<int> reports;
  auto progress = [&](void*, const std::string&, int p) { reports.push_back(p); };
  // Copying at level 6 with progress step 10: the empty source contributes only the stream header.
  ASSERT_EQ(r.CopyToNewFile(src, sid, tmp.Str() + "/save.tmp", false, 6, 10, progress, nullptr), 0);
  std::string saved = tmp.Read("save.tmp");
  // 17 bytes: the 16-byte MD5 digest of the marker text, then the level byte, with no chunk
  // records after them.
  ASSERT_EQ(saved.size(), 17u);
  TDigest marker = DigestText("ZEPRIM_COMP");
  EXPECT_EQ(std::memcmp(saved.data(), marker.data(), 16), 0);
  EXPECT_EQ(saved[16], 6);
  // Progress is reported from 0 to 100 even when there is nothing to copy.
  EXPECT_EQ(reports.front(), 0);
  EXPECT_EQ(reports.back(), 100);
  // Reading it back writes nothing.
  TBaseFile* dst = nullptr;
  int32_t did = r.CreateFile(tmp.Str() + "/dest.idx", false, {}, dst);
  // Reading back recognises the marker, writes nothing, and closes the source it opened by name.
  ASSERT_EQ(r.CopyFromFile(dst, did, 0, nullptr, nullptr, tmp.Str() + "/save.tmp", false), 0);
  EXPECT_EQ(dst->GetSize(), 0);
  EXPECT_FALSE(r.IsRegistered(tmp.Str() + "/save.tmp", false));  // source closed
  r.CloseFile(src, false, sid);
  r.CloseFile(dst, false, did);
}

TEST(FileRegistry, CopyStreamsRoundTripPlainAndCompressed) {
  TempFolder tmp;
  TFileRegistry r;
  UseZlib(r);
  // Two chunks and a bit; a multiple of the chunk size ends with a 0 read.
  for (int64_t size : {int64_t{0}, int64_t{65528}, int64_t{140000}}) {
    // Sizes of zero, exactly one chunk and over two chunks are each tried plain and at level 9.
    for (uint8_t level : {uint8_t{0}, uint8_t{9}}) {
      SCOPED_TRACE(std::to_string(size) + " level " + std::to_string(level));
      TBaseFile* src = nullptr;
      // The fixed memory names can be reused on each pass because temporary memory files are
      // unregistered at their last close.
      int32_t sid = r.CreateFile("src", true, {.Temporary = true}, src);
      std::string content(static_cast<size_t>(size), '\0');
      // A position-dependent pattern makes misplaced or repeated bytes show up in the comparison.
      for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 251);
      src->Write(sid, content.data(), size);

      // Two streams back to back in one open file, then read one by one.
      TBaseFile* backup = nullptr;
      int32_t bid = r.CreateFile("backup", true, {.Temporary = true}, backup);
      // A plain stream is the raw bytes, so two streams back to back make the file exactly twice
      // the size.
      ASSERT_EQ(r.CopyToOpenFile(src, sid, backup, bid, level, 0, nullptr, nullptr), 0);
      ASSERT_EQ(r.CopyToOpenFile(src, sid, backup, bid, level, 0, nullptr, nullptr), 0);
      if (level == 0) {
        EXPECT_EQ(backup->GetSize(), 2 * size);
      }
      backup->Seek(bid, 0, 0);
      // SkipInOpenFile passes the first stream given only its uncompressed size, leaving the
      // position at the start of the second.
      ASSERT_EQ(r.SkipInOpenFile(backup, bid, size), 0);
      TBaseFile* out = nullptr;
      int32_t oid = r.CreateFile("out", true, {.Temporary = true}, out);
      std::vector<int> reports;
      // Progress step 25 over a counted read from the open backup; the last report is 100.
      ASSERT_EQ(r.CopyFromOpenFile(
                    out, oid, backup, bid, size, 25,
                    [&](void*, const std::string&, int p) { reports.push_back(p); }, nullptr),
                0);
      EXPECT_EQ(ReadAll(out, oid), content);
      EXPECT_EQ(reports.back(), 100);
      r.CloseFile(out, true, oid);
      r.CloseFile(backup, true, bid);

      // The same content goes through a named disk file, is read back by CopyFromFile and is then
      // deleted, so the next pass starts clean.
      ASSERT_EQ(r.CopyToNewFile(src, sid, tmp.Str() + "/copy", false, level, 0, nullptr, nullptr),
                0);
      TBaseFile* back = nullptr;
      int32_t kid = r.CreateFile("back", true, {.Temporary = true}, back);
      ASSERT_EQ(r.CopyFromFile(back, kid, 0, nullptr, nullptr, tmp.Str() + "/copy", false), 0);
      EXPECT_EQ(ReadAll(back, kid), content);
      r.CloseFile(back, true, kid);
      r.CloseFile(src, true, sid);
      ASSERT_EQ(r.DeleteFile(tmp.Str() + "/copy", false), 0);
    }
  }
}

TEST(FileRegistry, DamagedCompressedStreamsFailAsErrors) {
  TempFolder tmp;
  TFileRegistry r;
  UseZlib(r);
  TDigest marker = DigestText("ZEPRIM_COMP");
  std::string stream(reinterpret_cast<const char*>(marker.data()), 16);
  stream += '\x05';
  // After the marker and level byte, a record header claims far more bytes than the three that
  // follow.
  stream += std::string("\xff\xff\xff\x7f", 4);  // a record far longer than the file
  stream += "abc";
  tmp.Write("bad.tmp", stream);
  TBaseFile* dst = nullptr;
  int32_t did = r.CreateFile("dst", true, {.Temporary = true}, dst);
  // The bad record fails as ZEPRIM_READERR instead of raising, and the source opened by name is
  // closed and unregistered.
  EXPECT_EQ(r.CopyFromFile(dst, did, 0, nullptr, nullptr, tmp.Str() + "/bad.tmp", false),
            -static_cast<int32_t>(ZEPRIM_READERR));
  EXPECT_FALSE(r.IsRegistered(tmp.Str() + "/bad.tmp", false));
  // A missing source name is kENOENT.
  EXPECT_EQ(r.CopyFromFile(dst, did, 0, nullptr, nullptr, tmp.Str() + "/none.tmp", false), kENOENT);
  r.CloseFile(dst, true, did);
}

}  // namespace
}  // namespace zeprim

namespace zeprim {
namespace {

TEST(FileRegistry, CopyStreamsUseTheEnginesCompressionByDefault) {
  TFileRegistry r;  // no hooks installed: the engine object's dispatch
  TBaseFile* src = nullptr;
  int32_t sid = r.CreateFile("src", true, {.Temporary = true}, src);
  std::string content(100000, 'q');
  src->Write(sid, content.data(), static_cast<int64_t>(content.size()));
  TBaseFile* dst = nullptr;
  int32_t did = r.CreateFile("dst", true, {.Temporary = true}, dst);
  // 100000 identical bytes at level 9 end up under 2000, so a compressing hook ran although
  // UseZlib was not called.
  ASSERT_EQ(r.CopyToOpenFile(src, sid, dst, did, 9, 0, nullptr, nullptr), 0);
  EXPECT_LT(dst->GetSize(), 2000);
  dst->Seek(did, 0, 0);
  TBaseFile* out = nullptr;
  int32_t oid = r.CreateFile("out", true, {.Temporary = true}, out);
  // Reading back by count restores all 100000 bytes.
  ASSERT_EQ(r.CopyFromOpenFile(out, oid, dst, did, 100000, 0, nullptr, nullptr), 0);
  EXPECT_EQ(out->GetSize(), 100000);
  // The three temporary memory files are closed, which also unregisters them.
  for (auto [f, id] : {std::pair{src, sid}, std::pair{dst, did}, std::pair{out, oid}})
    r.CloseFile(f, true, id);
}

}  // namespace
}  // namespace zeprim
