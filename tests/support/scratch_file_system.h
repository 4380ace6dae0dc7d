// A small memory file system mounted on a folder, so that tests can run
// the engine against a disk that really fills up. Needs the right to mount
// (root in a namespace that allows it); every function answers false with
// errno set when the system refuses. Stateless; one test thread.
#pragma once

#include <cstdint>
#include <string>

namespace zeprim {

class TScratchFileSystem {
 public:
  // Mounts a memory file system of at most `bytes` on an existing folder.
  static bool Mount(const std::string& folder, uint64_t bytes);
  // Changes the size limit of a mounted one (growing gives room again).
  static bool Resize(const std::string& folder, uint64_t bytes);
  // Unmounts it (lazily, should a file still be open).
  static bool Unmount(const std::string& folder);
};

}  // namespace zeprim
