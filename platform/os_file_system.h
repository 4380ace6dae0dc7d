// File-name level operations of the platform: case-insensitive resolution of
// names (a name denotes the one entry of its folder that equals it without
// regard to letter case; an exact match wins), attributes, rename without
// replacing, delete, and the comparison of file names used by the engine's
// file registry. Stateless; any thread. Every failure returns false (or an
// empty result) with errno set, so that callers translate it right away.
#pragma once

#include <cstdint>
#include <string>

namespace zeprim {

// errno reported when a name has two or more case variants in its folder and
// none matches exactly; engine code 11013, like any sharing conflict.
constexpr int kAmbiguousNameError = 17;  // EEXIST

// Trims blanks at both ends and compares without regard to letter case
// (UTF-8 aware; bytes that are not UTF-8 fold as ASCII). <0, 0, >0.
int CompareFileNames(const std::string& a, const std::string& b);
inline bool SameFileName(const std::string& a, const std::string& b) {
  return CompareFileNames(a, b) == 0;
}

// Finds the entry that a name denotes. The folder part is taken as given;
// only the last component is matched case-insensitively. True with the
// entry's actual path in resolved; false with errno ENOENT (no entry),
// kAmbiguousNameError (several case variants, none exact) or another error.
bool ResolveFileName(const std::string& name, std::string& resolved);

// Name under which a new file is to be created: an existing entry of that
// name in any case (exact first), else the name as given. Fails with
// kAmbiguousNameError when several case variants exist and none is exact.
bool ResolveNameForCreate(const std::string& name, std::string& resolved);

struct TOSFileAttributes {
  bool Exists = false;
  bool Directory = false;
  bool ReadOnly = false;  // no write permission bit in the mode, also for root
  int64_t Size = 0;
  int64_t ModifiedSeconds = 0;  // Unix time
};

// Attributes of the entry a name denotes (links are followed). False with
// errno when it does not exist or cannot be resolved.
bool GetOSFileAttributes(const std::string& name, TOSFileAttributes& attributes);

// Renames without ever replacing: fails with EEXIST when the new name exists
// in any letter case (unless that entry is the file itself, for a rename that
// only changes letter case). A file that another process holds open is
// refused with EAGAIN (a sharing violation).
bool OSRenameFile(const std::string& oldName, const std::string& newName);

// Deletes the entry a name denotes (a link itself, not its target); refuses
// a read-only file and a folder (EACCES), as Windows does, and a file that
// another process holds open (EAGAIN).
bool OSDeleteFile(const std::string& name);

}  // namespace zeprim
