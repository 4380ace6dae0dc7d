/*
 * Tests for the platform file layer: case-insensitive name resolution, create, rename and delete
 * rules, pointer-based reads and writes, byte-range locks, sharing modes and fault injection. Each
 * test works in its own TempFolder. Behaviour between processes is checked by forking a child that
 * opens its own TOSFile and reports through its exit code, where each nonzero value names the step
 * that failed.
 */
#include "platform/os_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/os_fault.h"
#include "platform/os_file_system.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Runs body in a forked child and returns its exit code (the child's answer).
int InChild(const std::function<int()>& body) {
  // The child leaves with _exit, so it skips the parent's atexit handlers and inherited stdio
  // buffers. Only the low 8 bits of body's result survive as the exit code.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, reports 255, which no
  // test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(OSFileNames, ExactMatchWinsAndCaseVariantsResolve) {
  TempFolder tmp;
  tmp.Write("ORDERS.DAT", "a");
  std::string resolved;
  // Only ORDERS.DAT exists, so the single case variant is chosen.
  ASSERT_TRUE(ResolveFileName(tmp.Str() + "/orders.dat", resolved));
  EXPECT_EQ(resolved, tmp.Str() + "/ORDERS.DAT");
  tmp.Write("orders.dat", "b");
  // Once the exact name exists it wins over the variant.
  ASSERT_TRUE(ResolveFileName(tmp.Str() + "/orders.dat", resolved));
  EXPECT_EQ(resolved, tmp.Str() + "/orders.dat");
  // Two variants and no exact match: ambiguous, nothing chosen.
  errno = 0;
  EXPECT_FALSE(ResolveFileName(tmp.Str() + "/Orders.Dat", resolved));
  EXPECT_EQ(errno, kAmbiguousNameError);
  EXPECT_FALSE(ResolveFileName(tmp.Str() + "/missing.dat", resolved));
  EXPECT_EQ(errno, ENOENT);
  // Blanks at both ends are trimmed and the non-ASCII letters are folded through UTF-8, so the two
  // names compare equal.
  EXPECT_TRUE(SameFileName(" Zażółć.DAT ", "zAŻÓŁĆ.dat"));
  // The result is negative because 'B' folds to 'b', which sorts after 'a'.
  EXPECT_LT(CompareFileNames("a", "B"), 0);
}

TEST(OSFileNames, CreateReusesCaseVariantAndRefusesAmbiguity) {
  TempFolder tmp;
  tmp.Write("ORDERS.DAT", "old content");
  TOSFile f;
  // Create reuses the existing variant's name and empties it rather than making a second entry in
  // lower case.
  ASSERT_TRUE(f.Create(tmp.Str() + "/orders.dat"));
  EXPECT_EQ(f.Path(), tmp.Str() + "/ORDERS.DAT");
  f.Close();
  EXPECT_EQ(tmp.Read("ORDERS.DAT"), "");
  EXPECT_FALSE(fs::exists(tmp.Path() / "orders.dat"));

  tmp.Write("orders.dat", "x");
  tmp.Write("Orders.dat", "y");
  fs::remove(tmp.Path() / "ORDERS.DAT");
  // With two variants and no exact match, Create is refused and neither file is touched.
  EXPECT_FALSE(f.Create(tmp.Str() + "/ORDERS.dat"));
  EXPECT_EQ(errno, kAmbiguousNameError);
  EXPECT_EQ(tmp.Read("orders.dat"), "x");
  EXPECT_EQ(tmp.Read("Orders.dat"), "y");
}

TEST(OSFileNames, RenameNeverReplacesAnyCaseVariant) {
  TempFolder tmp;
  tmp.Write("a.dat", "a");
  tmp.Write("B.DAT", "b");
  // b.dat exists as B.DAT, which is a different file, so the rename fails with EEXIST.
  EXPECT_FALSE(OSRenameFile(tmp.Str() + "/a.dat", tmp.Str() + "/b.dat"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(OSRenameFile(tmp.Str() + "/a.dat", tmp.Str() + "/B.DAT"));
  EXPECT_EQ(tmp.Read("B.DAT"), "b");
  // Changing only the letter case of the file's own name is allowed.
  EXPECT_TRUE(OSRenameFile(tmp.Str() + "/a.dat", tmp.Str() + "/A.DAT"));
  EXPECT_EQ(tmp.Read("A.DAT"), "a");
  // "a.dat" still resolves to A.DAT case-insensitively, so the old name may be given in any case.
  EXPECT_TRUE(OSRenameFile(tmp.Str() + "/a.dat", tmp.Str() + "/c.dat"));
  EXPECT_EQ(tmp.Read("c.dat"), "a");
}

TEST(OSFileNames, ReadOnlyModeBitsAndFoldersAreHonoured) {
  TempFolder tmp;
  auto path = tmp.Write("ro.dat", "keep");
  // ReadOnly comes from the mode bits alone, so these checks hold even when the test runs as root.
  chmod(path.c_str(), 0444);
  TOSFileAttributes a;
  ASSERT_TRUE(GetOSFileAttributes(path.string(), a));
  EXPECT_TRUE(a.ReadOnly);
  EXPECT_FALSE(a.Directory);
  // Neither deleted nor recreated, also when running as root.
  EXPECT_FALSE(OSDeleteFile(path.string()));
  EXPECT_EQ(errno, EACCES);
  TOSFile f;
  EXPECT_FALSE(f.Create(path.string()));
  EXPECT_EQ(tmp.Read("ro.dat"), "keep");
  fs::create_directory(tmp.Path() / "sub");
  EXPECT_FALSE(f.Open(tmp.Str() + "/sub", true, false));
  EXPECT_FALSE(OSDeleteFile(tmp.Str() + "/sub"));
  chmod(path.c_str(), 0644);
}

TEST(OSFile, CreateReplacesASymbolicLinkNotItsTarget) {
  TempFolder tmp;
  auto target = tmp.Write("target.txt", "precious");
  fs::create_symlink(target, tmp.Path() / "planted.tmp");
  TOSFile f;
  // Create removes the link itself and then creates with O_EXCL | O_NOFOLLOW, so the target keeps
  // its content.
  ASSERT_TRUE(f.Create(tmp.Str() + "/planted.tmp"));
  ASSERT_EQ(f.Write("new", 3), 3);
  f.Close();
  EXPECT_EQ(tmp.Read("target.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(tmp.Path() / "planted.tmp"));
  EXPECT_EQ(tmp.Read("planted.tmp"), "new");
}

TEST(OSFile, PointerReadWriteSeekAndTruncateAtPointer) {
  TempFolder tmp;
  TOSFile f;
  ASSERT_TRUE(f.Create(tmp.Str() + "/f.bin"));
  EXPECT_EQ(f.Write("0123456789", 10), 10);
  // From pointer 10, an offset of -6 gives 4; the read of 3 bytes then leaves the pointer at 7.
  EXPECT_EQ(f.Seek(1, -6), 4);
  char buf[16] = {};
  EXPECT_EQ(f.Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "456");
  EXPECT_EQ(f.Seek(0, 5), 5);
  // At pointer 5 a zero-byte write cuts the ten bytes down to five.
  EXPECT_EQ(f.Write(nullptr, 0), 0);  // truncate at the pointer
  EXPECT_EQ(f.Size(), 5);
  EXPECT_EQ(f.Seek(2, 0), 5);
  EXPECT_EQ(f.Read(buf, 4), 0);
  EXPECT_EQ(f.Seek(0, -1), -1);
  // Only origins 0, 1 and 2 are valid.
  EXPECT_EQ(f.Seek(7, 0), -1);
  EXPECT_EQ(f.Seek(0, 100), 100);  // beyond the end is allowed
  EXPECT_TRUE(f.Flush());
  f.Close();
  // A handle opened for reading never writes.
  ASSERT_TRUE(f.Open(tmp.Str() + "/f.bin", true, false));
  // A read-only handle refuses both writing and truncation.
  EXPECT_EQ(f.Write("x", 1), -1);
  EXPECT_EQ(f.Write(nullptr, 0), -1);
  EXPECT_EQ(f.Size(), 5);
}

TEST(OSFile, RangeLocksBehaveAsWindowsWithinTheProcess) {
  TempFolder tmp;
  TOSFile f;
  ASSERT_TRUE(f.Create(tmp.Str() + "/l.bin"));
  const int64_t top = kMaxLockByte;
  EXPECT_TRUE(f.LockRange(100, 10));
  // The range 100..109 is held, so byte 109 overlaps even on the same handle.
  EXPECT_FALSE(f.LockRange(109, 1));  // overlap by one byte, same handle
  EXPECT_FALSE(f.LockRange(90, 11));
  EXPECT_TRUE(f.LockRange(110, 5));     // adjacent
  EXPECT_TRUE(f.LockRange(90, 10));     // adjacent below
  EXPECT_FALSE(f.UnlockRange(100, 5));  // not the exact range
  EXPECT_FALSE(f.UnlockRange(101, 9));
  EXPECT_TRUE(f.UnlockRange(100, 10));
  // The range was already released, so a second unlock fails.
  EXPECT_FALSE(f.UnlockRange(100, 10));
  // top is INT64_MAX - 1; top + 1 is the sharing byte, so the two calls after this one cover it
  // and fail.
  EXPECT_TRUE(f.LockRange(top, 1));  // far beyond the end of the file
  EXPECT_TRUE(f.LockRange(top - 65535, 65535));
  EXPECT_FALSE(f.LockRange(top + 1, 1));  // the sharing byte
  EXPECT_FALSE(f.LockRange(top, 2));
  // Ranges of zero length and negative offsets are rejected.
  EXPECT_FALSE(f.LockRange(0, 0));
  EXPECT_FALSE(f.LockRange(-1, 1));
}

TEST(OSFile, RangeLocksConflictBetweenProcessesAndGoAtClose) {
  TempFolder tmp;
  std::string name = tmp.Str() + "/l.bin";
  TOSFile f;
  ASSERT_TRUE(f.Create(name));
  f.Close();
  ASSERT_TRUE(f.Open(name, false, false));
  // Near the top, the locks test ranges far beyond the end of the file between processes; the
  // parent holds base..base+99.
  const int64_t base = kMaxLockByte - 1000;
  ASSERT_TRUE(f.LockRange(base, 100));
  int answer = InChild([&] {
    TOSFile g;
    if (!g.Open(name, false, false)) return 1;
    // Another process's overlapping lock fails at once with EAGAIN instead of waiting.
    if (g.LockRange(base + 99, 10)) return 2;  // overlaps by one byte
    if (errno != EAGAIN) return 3;
    if (!g.LockRange(base + 100, 10)) return 4;  // adjacent
    if (!g.LockRange(base - 10, 10)) return 5;
    return 0;
  });
  EXPECT_EQ(answer, 0);
  // The child's locks went with its process; closing ours frees the range.
  f.Close();
  // After the reopen the child can lock the same range, which shows that Close dropped the
  // parent's lock.
  ASSERT_TRUE(f.Open(name, false, false));
  answer = InChild([&] {
    TOSFile g;
    return g.Open(name, false, false) && g.LockRange(base, 100) ? 0 : 1;
  });
  EXPECT_EQ(answer, 0);
}

TEST(OSFile, NoSharingIsEnforcedBetweenProcesses) {
  TempFolder tmp;
  std::string name = tmp.Str() + "/s.bin";
  TOSFile f;
  ASSERT_TRUE(f.Create(name));  // created with no sharing
  auto tryOpen = [&](bool readOnly, bool exclusive) {
    return InChild([&] {
      TOSFile g;
      if (g.Open(name, readOnly, exclusive)) return 0;
      return errno == EAGAIN ? 1 : 2;
    });
  };
  // A file made by Create allows no sharing, so other processes cannot open it to read or to
  // write.
  EXPECT_EQ(tryOpen(false, false), 1);
  EXPECT_EQ(tryOpen(true, false), 1);
  // Nor may another process recreate it from under us.
  EXPECT_EQ(InChild([&] {
              TOSFile g;
              return g.Create(name) ? 0 : (errno == EAGAIN ? 1 : 2);
            }),
            1);
  f.Close();
  ASSERT_TRUE(f.Open(name, false, false));  // shared
  EXPECT_EQ(tryOpen(true, false), 0);
  // While a shared writer holds the file, readers may join, but an exclusive open in either mode
  // fails.
  EXPECT_EQ(tryOpen(false, true), 1);
  EXPECT_EQ(tryOpen(true, true), 1);
  f.Close();
  // An exclusive reader shuts out other readers, and its own handle still refuses writes.
  ASSERT_TRUE(f.Open(name, true, true));  // exclusive reader
  EXPECT_EQ(tryOpen(true, false), 1);
  EXPECT_EQ(f.Write("x", 1), -1);
}

TEST(OSFault, FailsTheKthCallAndCounts) {
  TempFolder tmp;
  TOSFile f;
  ASSERT_TRUE(f.Create(tmp.Str() + "/f.bin"));
  TOSFault::StartCounting();
  // The second write after counting starts fails with ENOSPC; the third write succeeds again.
  TOSFault::FailNth(TOSCall::ocWrite, 2, ENOSPC);
  EXPECT_EQ(f.Write("a", 1), 1);
  EXPECT_EQ(f.Write("b", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(f.Write("c", 1), 1);
  TOSFault::FailNth(TOSCall::ocFlush, 1, EIO);
  EXPECT_FALSE(f.Flush());
  EXPECT_TRUE(f.Flush());
  TOSFault::FailNth(TOSCall::ocTruncate, 1, EIO);
  // A zero-byte write is counted as a truncation, not as a write, so the write count stays at 3.
  EXPECT_EQ(f.Write(nullptr, 0), -1);
  TOSFault::FailNth(TOSCall::ocRename, 1, EXDEV);
  tmp.Write("r.bin", "r");  // not open: an open file is refused before the call
  // The rename fault fires before renameat2, so r.bin stays where it is.
  EXPECT_FALSE(OSRenameFile(tmp.Str() + "/r.bin", tmp.Str() + "/g.bin"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(fs::exists(tmp.Path() / "r.bin"));
  EXPECT_EQ(TOSFault::Count(TOSCall::ocWrite), 3u);
  EXPECT_EQ(TOSFault::Count(TOSCall::ocFlush), 2u);
  EXPECT_EQ(TOSFault::Count(TOSCall::ocTruncate), 1u);
  EXPECT_EQ(TOSFault::Count(TOSCall::ocRename), 1u);
  TOSFault::Reset();
  EXPECT_EQ(f.Write("d", 1), 1);
  // After Reset the write is not counted, so Reset also stops counting.
  EXPECT_EQ(TOSFault::Count(TOSCall::ocWrite), 0u);
}

}  // namespace
}  // namespace zeprim
