/*
 * Mounts, resizes and unmounts a tmpfs of a given size on a folder through mount(2), each
 * answering whether the system call succeeded.
 */
#include "tests/support/scratch_file_system.h"

#include <sys/mount.h>

namespace zeprim {

namespace {

// For example, 1048576 bytes gives "size=1048576,mode=0755".
std::string SizeOption(uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }

}  // namespace

bool TScratchFileSystem::Mount(const std::string& folder, uint64_t bytes) {
  std::string options = SizeOption(bytes);
  return mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

bool TScratchFileSystem::Resize(const std::string& folder, uint64_t bytes) {
  std::string options = SizeOption(bytes);
  // MS_REMOUNT changes the options of the existing mount in place rather than mounting a new one.
  return mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
               options.c_str()) == 0;
}

bool TScratchFileSystem::Unmount(const std::string& folder) {
  return umount2(folder.c_str(), MNT_DETACH) == 0;
}

}  // namespace zeprim
