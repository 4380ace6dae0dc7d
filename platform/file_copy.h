// Copying and deleting files as the conversion program needs them, with
// the platform's rules: names match without regard to letter case (an
// exact match wins; several case variants and no exact one are refused), a
// read-only target is neither overwritten nor deleted, and a copy keeps the
// source's modification time. Stateless; any thread.
#pragma once

#include <string>

namespace zeprim {

// Copies folder/name to targetFolder under the same name, replacing an
// existing target (in any letter case), and flushes the copy to disk. False,
// with errno set, on failure; a read-only target fails with EACCES and
// keeps its content.
bool CopyFileReplacing(const std::string& sourcePath, const std::string& targetFolder,
                       const std::string& name);
// The same copy to exactly targetPath, whatever other letter cases of its
// name the folder holds.
bool CopyFileExact(const std::string& sourcePath, const std::string& targetPath);

// Flushes a folder's entries (new names, renames, deletions) to disk.
bool SyncFolder(const std::string& path);

// Writes a small file whole and flushes it to disk (replacing its content).
bool WriteFileDurably(const std::string& path, const std::string& content);
// Appends to a file (made when missing) and flushes it to disk; a crash
// leaves the earlier content whole.
bool AppendFileDurably(const std::string& path, const std::string& content);
// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content);
// True when both files exist with the same size and modification time.
bool SameSizeAndTime(const std::string& a, const std::string& b);

// Deletes a file; a read-only file is refused (EACCES), as the platform's
// delete refuses it.
bool DeleteFileChecked(const std::string& path);

// Creates a folder; false when it cannot be made or already exists.
bool CreateFolder(const std::string& path);

// Makes a folder the process's current folder.
bool SetCurrentFolder(const std::string& path);

// The folder of the running executable, with a trailing "/".
std::string ProgramFolder();

}  // namespace zeprim
