/*
 * Reads table files without writing them, going only through a TTableByteSource. ReadSourceExact
 * underlies every read and turns a short read into a table error. The reader takes the data header
 * at construction; descriptor, record and BLOB offsets are derived from that header's field count,
 * record size and block size. Everything after the data header is deciphered with the password set
 * by SetPassword, when there is one.
 */
#include "engine/storage/table_file_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file_layout.h"
#include "support/byte_order.h"
#include "support/data_password.h"

namespace zeprim {

void ReadSourceExact(TTableByteSource& source, uint64_t offset, std::span<uint8_t> dest) {
  // An empty request returns before the source is touched, so its offset may lie past the end.
  if (dest.empty()) return;
  if (source.ReadAt(offset, dest) != dest.size())
    RaiseTableError(ZEPRIM_READERR, source.DatabaseName(), source.TableName());
}

std::unique_ptr<TDataPassword> MatchHeaderPassword(const TDataHeader& header,
                                                   const std::vector<std::string>& candidates) {
  // Each candidate gets a fresh password. The first one that matches is returned to the caller, so
  // the candidates' order decides between any that match alike.
  std::array<uint8_t, 16> check = header.PasswordCheck();
  for (const std::string& text : candidates) {
    auto p = std::make_unique<TDataPassword>();
    p->SetPassword(text);
    if (p->MatchesCheckValue(check.data())) return p;
  }
  return nullptr;
}

TIndexFileHead ReadIndexFileHead(TTableByteSource& index, TDataPassword* password) {
  std::vector<uint8_t> head(kIndexFileHeaderSize);
  ReadSourceExact(index, 0, head);
  TIndexFileHead out;
  std::memcpy(out.Header.Image().data(), head.data(), index_header::kSize);
  // Both parts are deciphered before the slot loop copies from head, so the slots receive plain
  // bytes.
  if (password) {
    password->DecryptBuffer(out.Header.Image().data(), index_header::kSize);
    password->DecryptBuffer(head.data() + kIndexDefinitionAreaOffset, kIndexDefinitionAreaSize);
  }
  out.Slots.resize(kIndexSlots);
  for (size_t j = 0; j < kIndexSlots; ++j)
    std::memcpy(out.Slots[j].Image().data(),
                head.data() + kIndexDefinitionAreaOffset + j * index_definition::kSize,
                index_definition::kSize);
  return out;
}

TTableFileReader::TTableFileReader(TTableByteSource& data) : data_(data) {
  ReadSourceExact(data_, 0, header_.Image());
}

uint64_t TTableFileReader::RecordsOffset() const {
  return data_header::kSize + uint64_t{header_.FieldCount()} * field_descriptor::kSize;
}

uint32_t TTableFileReader::PhysicalRecords() {
  const uint64_t recordsAt = RecordsOffset();
  const uint64_t size = data_.Size();
  // This guards the division and a file that ends inside the descriptors. With 250 bytes after
  // RecordsOffset and RecordSize 100, the result is 2, and the partial tail is dropped.
  if (header_.RecordSize() == 0 || size <= recordsAt) return 0;
  return static_cast<uint32_t>((size - recordsAt) / header_.RecordSize());
}

std::vector<TFieldDescriptor> TTableFileReader::ReadFieldDescriptors() {
  std::vector<uint8_t> area(header_.FieldCount() * field_descriptor::kSize);
  ReadSourceExact(data_, data_header::kSize, area);
  // The whole descriptor area is deciphered as one buffer, unlike records, which are deciphered
  // one by one.
  if (password_) password_->DecryptBuffer(area.data(), area.size());
  std::vector<TFieldDescriptor> fields(header_.FieldCount());
  for (size_t i = 0; i < fields.size(); ++i)
    std::memcpy(fields[i].Image().data(), area.data() + i * field_descriptor::kSize,
                field_descriptor::kSize);
  return fields;
}

void TTableFileReader::ReadRecords(uint32_t first, uint32_t count, std::span<uint8_t> records) {
  const size_t size = header_.RecordSize();
  // Slots are numbered from 1, so first 1 reads at RecordsOffset. records must hold count *
  // RecordSize bytes.
  ReadSourceExact(data_, RecordsOffset() + uint64_t(first - 1) * size,
                  records.first(size_t{count} * size));
  if (password_)
    for (uint32_t k = 0; k < count; ++k) password_->DecryptBuffer(records.data() + k * size, size);
}

void TTableFileReader::ReadRecord(uint32_t recordNo, std::vector<uint8_t>& record) {
  record.resize(header_.RecordSize());
  ReadSourceExact(data_, RecordsOffset() + uint64_t(recordNo - 1) * header_.RecordSize(), record);
  if (password_) password_->DecryptBuffer(record.data(), record.size());
}

std::string TTableFileReader::ReadBlob(TTableByteSource& blob, int32_t firstBlock) {
  std::string out;
  std::vector<uint8_t> block;
  AppendBlob(blob, firstBlock, out, block);
  return out;
}

void TTableFileReader::AppendBlob(TTableByteSource& blob, int32_t firstBlock, std::string& out,
                                  std::vector<uint8_t>& block) {
  // Lengths are measured from start, so text already in out does not count toward the stored
  // length.
  const size_t start = out.size();
  const uint32_t blockSize = header_.BlobBlockSize();
  // A block no larger than its header has no room for data.
  if (firstBlock <= 0 || blockSize <= blob_block::kHeaderSize) return;
  block.resize(blockSize);
  uint32_t stored = 0;
  // A damaged chain cannot loop: at most as many blocks as the file holds.
  uint64_t maxBlocks = blob.Size() / blockSize + 1;
  for (int32_t b = firstBlock; b > 0 && maxBlocks-- > 0;) {
    // Block 1 starts right after the BLOB file header.
    const uint64_t at = blob_header::kSize + uint64_t(b - 1) * blockSize;
    ReadSourceExact(blob, at, block);
    if (password_) password_->DecryptBuffer(block.data(), block.size());
    // Only the first block's stored length counts.
    if (b == firstBlock) stored = GetU32(block, blob_block::kStoredLength);
    // The clamp stops a damaged used count from appending bytes past the block.
    const uint32_t used = std::min<uint32_t>(GetU16(block, blob_block::kUsedCount),
                                             blockSize - blob_block::kHeaderSize);
    out.append(reinterpret_cast<const char*>(block.data() + blob_block::kHeaderSize), used);
    if (out.size() - start >= stored) break;
    b = GetI32(block, blob_block::kNextBlock);
  }
  // This trims the excess when the last block held more than the value needs: with a stored length
  // of 10 and 12 bytes appended, 10 are kept.
  if (out.size() - start > stored) out.resize(start + stored);
}

}  // namespace zeprim
