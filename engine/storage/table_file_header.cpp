/*
 * Keeps a table file's header image in step with its disk copy. Read and ReloadIfChanged take the
 * image from disk (deciphered when Enciphered holds), Write sends a copy back out, and each of
 * them records the change counter that is now on disk in diskChangeCount_. MarkChanged raises only
 * the in-memory counter, so a reload can tell another writer's change from this one's pending
 * change. ReadTableFileArea and WriteTableFileArea do one seek and one transfer while a
 * TFileLockGuard on the file is held.
 */
#include "engine/storage/table_file_header.h"

#include <algorithm>
#include <array>

#include "engine/storage/file_lock_guard.h"
#include "support/byte_order.h"

namespace zeprim {

TTableFileHeader::TTableFileHeader(TBufferedFile& file, TTableHeaderImage& header, bool enciphered)
    : file_(file), header_(header), enciphered_(enciphered) {}

bool TTableFileHeader::Enciphered() const {
  // Both must hold: the kind's flag and an encrypted table. A file with no table reads and writes
  // its header in the clear.
  return enciphered_ && file_.Table() && file_.Table()->Encrypted();
}

void TTableFileHeader::ReadImage(std::span<uint8_t> image) {
  file_.ReadHeaderBytes(image);
  if (Enciphered()) file_.Table()->DecryptBuffer(image);
}

void TTableFileHeader::Created() {
  modified_ = true;
  // With 0 as the disk counter, any later ReloadIfChanged that finds a nonzero counter on disk
  // replaces the image.
  diskChangeCount_ = 0;
}

void TTableFileHeader::Read() {
  ReadImage(header_.Image());
  modified_ = false;
  diskChangeCount_ = header_.ChangeCount();
}

bool TTableFileHeader::Write(bool force) {
  if (!force && !modified_) return false;
  // This raises the counter even after MarkChanged has raised it: a counter of 5 becomes 6 on
  // MarkChanged and is written as 7.
  header_.SetChangeCount(header_.ChangeCount() + 1);
  // The mark records modified_ before it is cleared below, so a forced write of an unmodified
  // header stores a mark of 0.
  header_.SetModifiedMark(modified_);
  // The image in memory stays plain; only the copy on its way out is enciphered.
  std::array<uint8_t, kTableHeaderSize> copy;
  std::span<const uint8_t> image = header_.Image();
  std::copy(image.begin(), image.end(), copy.begin());
  if (Enciphered()) file_.Table()->EncryptBuffer(copy);
  file_.WriteHeaderBytes(copy);
  modified_ = false;
  // Once this matches the counter just written, a ReloadIfChanged with no other writer keeps the
  // image as it is.
  diskChangeCount_ = header_.ChangeCount();
  return true;
}

void TTableFileHeader::MarkChanged() {
  header_.SetChangeCount(header_.ChangeCount() + 1);
  modified_ = true;
  if (file_.Table()) file_.Table()->SetWritten();
}

bool TTableFileHeader::ReloadIfChanged() {
  // Read into a scratch image: the header in memory may hold changes not yet
  // written, which an unchanged disk counter must leave in place.
  std::array<uint8_t, kTableHeaderSize> scratch{};
  ReadImage(scratch);
  if (GetU32(scratch, kHeaderChangeCount) == diskChangeCount_) return false;
  std::span<uint8_t> image = header_.Image();
  std::copy(scratch.begin(), scratch.end(), image.begin());
  modified_ = false;
  // This is the counter just copied in from disk, so an immediate second reload returns false.
  diskChangeCount_ = header_.ChangeCount();
  return true;
}

void ReadTableFileArea(TEngineFile& file, int64_t offset, std::span<uint8_t> bytes) {
  TFileLockGuard guard(file);
  file.Seek(0, offset);
  file.Read(bytes.data(), static_cast<int64_t>(bytes.size()), false);
}

void WriteTableFileArea(TEngineFile& file, int64_t offset, std::span<const uint8_t> bytes) {
  TFileLockGuard guard(file);
  file.Seek(0, offset);
  file.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace zeprim
