// TTableFileHeader: the header protocol that the data, index and BLOB files
// share. It reads the header image (deciphering it when the kind's header is
// enciphered and the table is encrypted) and remembers the change counter
// last read from or written to disk; a write raises the counter, sets the
// modified mark and writes a copy (enciphered where the header is), so the
// image in memory stays plain. The disk counter is kept apart from the in-memory one that
// MarkChanged raises, so that a reload never drops pending changes.
//
// Each table file owns one beside its header image and uses it only under
// its table's locks.
#pragma once

#include <cstdint>
#include <span>

#include "engine/storage/buffered_file.h"
#include "engine/storage/table_layout.h"

namespace zeprim {

class TTableFileHeader {
 public:
  // header is the file's own image; enciphered: the kind's header is
  // enciphered in an encrypted table (the data file's is not).
  TTableFileHeader(TBufferedFile& file, TTableHeaderImage& header, bool enciphered);
  TTableFileHeader(const TTableFileHeader&) = delete;
  TTableFileHeader& operator=(const TTableFileHeader&) = delete;

  bool Modified() const { return modified_; }
  void SetModified() { modified_ = true; }
  // A new file: nothing of it is on disk yet.
  void Created();

  void Read();
  // Writes when forced or modified; true when it wrote.
  bool Write(bool force);
  // Raises the in-memory counter, marks the header modified and the table
  // written.
  void MarkChanged();
  // Re-reads the header only when the disk counter differs from the one last
  // read or written; true when the image was replaced.
  bool ReloadIfChanged();

 private:
  bool Enciphered() const;
  void ReadImage(std::span<uint8_t> image);

  TBufferedFile& file_;
  TTableHeaderImage& header_;
  const bool enciphered_;
  bool modified_ = false;
  uint32_t diskChangeCount_ = 0;
};

// One transfer of an area of a table file (descriptors, index definitions)
// at an offset, under the base file's lock.
void ReadTableFileArea(TEngineFile& file, int64_t offset, std::span<uint8_t> bytes);
void WriteTableFileArea(TEngineFile& file, int64_t offset, std::span<const uint8_t> bytes);

}  // namespace zeprim
