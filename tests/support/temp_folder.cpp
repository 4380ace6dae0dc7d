/*
 * Makes a unique folder under the system temporary directory with mkdtemp and removes it with
 * everything below it on destruction. Write and Read move whole files relative to it.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zeprim::testing {

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zeprim-test-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, which the writable std::string::data() of
  // C++17 allows.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  // The error_code overloads keep the destructor from throwing; a failure to remove is left
  // unreported.
  std::error_code ec;
  // Give write permission back so that read-only files made by a test go too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempFolder::Write(const std::string& relative,
                                        const std::string& content) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string TempFolder::Read(const std::string& relative) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zeprim::testing
