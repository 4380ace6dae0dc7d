// A fresh temporary folder for one test, removed with its content when the
// object goes out of scope. Single-threaded test use.
#pragma once

#include <filesystem>
#include <string>

namespace zeprim::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // Writes a file under the folder (creating subfolders) and returns its path.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;
  // Reads a whole file under the folder.
  std::string Read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zeprim::testing
