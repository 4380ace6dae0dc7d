/*
 * Reads a current table's live records as typed values without going through the engine. Opened
 * runs the inspector and turns its findings into engine errors, and TFiles opens the data and BLOB
 * files again and matches the password again. The constructor precomputes each field's type, width
 * and offset. Next reads about a megabyte of records at a time into run_ and hands each live one
 * to Decode, which fills values_ through DecodeFieldValue and the shared arena_, so record_.Values
 * shows storage reused by every call.
 */
#include "components/typed_table_reader.h"

#include <algorithm>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file_layout.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/table_file_reader.h"
#include "engine/upgrade/legacy_source.h"
#include "platform/code_page.h"
#include "platform/nls.h"
#include "support/byte_order.h"
#include "support/data_password.h"
#include "support/field_types.h"

namespace zeprim {

namespace {

// Bytes read with one read: enough records to make a read's cost vanish
// beside decoding them, few enough to keep memory flat.
constexpr size_t kRunBytes = 1 << 20;

// AnsiCodePageOfLocale gives 0 for a locale it has no page for; such tables are read in the system
// code page.
uint32_t CodePageOf(const TInspectedTable& t) {
  const uint32_t cp = AnsiCodePageOfLocale(t.LocaleID);
  return cp == 0 ? kSystemCodePage : cp;
}

// The checks run in this order because an encrypted table without a password also carries a
// Problems entry: testing the password first reports ZEPRIM_NOTSUFFTABLERIGHTS rather than
// ZEPRIM_HEADERCORRUPT. RecordSize 0 is refused here because the constructor divides by it.
TInspectedTable Opened(const std::string& folder, const std::string& name,
                       const TPasswordSource& passwords) {
  TInspectedTable t = InspectTable(folder, name, passwords);
  if (t.DataPath.empty()) RaiseTableError(ZEPRIM_OSENOENT, folder, name);
  if (t.Version != kCurrentTableVersion) RaiseTableError(ZEPRIM_OLDVERSION, folder, name);
  if (t.Encrypted && !t.PasswordAtHand) RaiseTableError(ZEPRIM_NOTSUFFTABLERIGHTS, folder, name);
  if (!t.DefinitionsRead || !t.Problems.empty() || t.RecordSize == 0)
    RaiseTableError(ZEPRIM_HEADERCORRUPT, folder, name);
  // Field and index names are stored 8-bit in the table's code page and are converted in place to
  // UTF-8.
  const TCodePageText text(CodePageOf(t));
  auto utf8 = [&text](std::string& s) {
    std::string out;
    text.AppendUtf8(s, out);
    s = std::move(out);
  };
  for (TInspectedField& f : t.Fields) utf8(f.Name);
  for (TInspectedIndex& x : t.Indexes) utf8(x.Name);
  return t;
}

}  // namespace

// The files are opened again because InspectTable keeps nothing open; data must stay declared
// before reader, which is built from it.
struct TTypedTableReader::TFiles {
  TFiles(const TInspectedTable& t, const TPasswordSource& passwords)
      : data(t.DataPath, t.Name), reader(data) {
    if (!t.BlobPath.empty()) blob = std::make_unique<TLegacyFileSource>(t.BlobPath, t.Name);
    // Opened has already refused an encrypted table that no candidate fits, so this match is done
    // only for a table whose password is at hand.
    if (reader.Header().Encrypted()) {
      password = MatchHeaderPassword(reader.Header(), passwords.Passwords);
      reader.SetPassword(password.get());
    }
    fields = reader.ReadFieldDescriptors();
    physical = reader.PhysicalRecords();
  }
  TLegacyFileSource data;
  TTableFileReader reader;
  std::unique_ptr<TLegacyFileSource> blob;
  std::unique_ptr<TDataPassword> password;
  std::vector<TFieldDescriptor> fields;
  uint32_t physical = 0;
};

// table_ is initialised before files_ and text_ because both read from it; the member order in the
// class keeps that.
TTypedTableReader::TTypedTableReader(const std::string& folder, const std::string& name,
                                     const TPasswordSource& passwords)
    : table_(Opened(folder, name, passwords)),
      files_(std::make_unique<TFiles>(table_, passwords)),
      text_(CodePageOf(table_)) {
  const size_t n = files_->fields.size();
  decodings_.resize(n);
  offsets_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const TFieldDescriptor& f = files_->fields[i];
    decodings_[i] = {f.DataType(), f.SubType(), f.PhysicalSize()};
    offsets_[i] = f.Offset();
  }
  selected_.assign(n, true);
  values_.resize(n);
  // Values is a view of values_; SelectFields and Decode never resize values_, so the view stays
  // valid for the reader's life.
  record_.Values = values_;
  // E.g. a 300-byte record gives 3495 records per run (1,048,500 bytes), and a record larger than
  // a megabyte still gets a run of one.
  const size_t perRun = std::max<size_t>(1, kRunBytes / table_.RecordSize);
  run_.resize(perRun * table_.RecordSize);
}

TTypedTableReader::~TTypedTableReader() = default;

void TTypedTableReader::SelectFields(const std::vector<size_t>& fields) {
  selected_.assign(values_.size(), false);
  for (size_t i : fields)
    if (i < selected_.size()) selected_[i] = true;
}

bool TTypedTableReader::Next() {
  const uint32_t size = table_.RecordSize;
  // Record numbers run from 1 to the physical count inclusive; the initial runFirst_ of 1 and
  // runCount_ of 0 force a read on the first call.
  while (next_ <= files_->physical) {
    if (next_ >= runFirst_ + runCount_) {
      runFirst_ = next_;
      // The last run is cut to the records left: with 5000 records and 3495 per run, the second
      // read starts at 3496 and takes 1505.
      runCount_ = static_cast<uint32_t>(
          std::min<uint64_t>(run_.size() / size, uint64_t{files_->physical} - next_ + 1));
      files_->reader.ReadRecords(runFirst_, runCount_, run_);
    }
    const uint8_t* image = run_.data() + size_t{next_ - runFirst_} * size;
    const uint32_t no = next_++;
    // Slots whose status is not live are skipped without decoding.
    if (image[record_layout::kStatus] != record_layout::kStatusLive) continue;
    record_.RecordNo = no;
    record_.RecordID = GetI32(std::span<const uint8_t>(image, size), record_layout::kRecordID);
    Decode(image);
    return true;
  }
  return false;
}

// Every value is reset first, so an unselected field or a set NULL flag leaves kNull. Text and
// bytes are appended to arena_ and kept as offsets, and they become views only after the loop,
// because later appends may move the arena's buffer.
void TTypedTableReader::Decode(const uint8_t* image) {
  const size_t size = table_.RecordSize;
  arena_.clear();
  for (size_t i = 0; i < values_.size(); ++i) {
    TTypedValue& v = values_[i];
    v = TTypedValue();
    if (!selected_[i]) continue;
    const TFieldDecoding& d = decodings_[i];
    const size_t at = offsets_[i];
    // A field is a NULL flag byte at its offset followed by Width value bytes, and both must lie
    // inside the record.
    if (at + 1 + d.Width > size) {
      v.Kind = TValueKind::kUnreadable;
      v.Bytes = "a field that lies beyond the record";
      continue;
    }
    if (image[at] == 0) continue;  // NULL
    const std::span<const uint8_t> value(image + at + 1, d.Width);
    // Sized types need some width, and fixed types need at least the width of their value.
    if (FieldTypeHasSize(d.Type) ? d.Width == 0 : d.Width < FieldValueWidth(d.Type, d.SubType, 0)) {
      v.Kind = TValueKind::kUnreadable;
      v.Bytes = "a field whose width cannot hold its type";
      continue;
    }
    if (d.Type != kFieldTypeBlob) {
      DecodeFieldValue(d, value, text_, arena_, v);
      continue;
    }
    // BLOB fields: the value from the BLOB file, memos in UTF-8.
    blob_.clear();
    try {
      // Without a BLOB file the value is an empty text or byte string rather than unreadable.
      if (files_->blob)
        files_->reader.AppendBlob(*files_->blob, GetI32(value, blob_reference::kFirstBlock), blob_,
                                  block_);
    } catch (const std::exception&) {
      v.Kind = TValueKind::kUnreadable;
      v.Bytes = "a BLOB whose blocks lie beyond the BLOB file";
      continue;
    }
    const size_t start = arena_.size();
    if (d.SubType == kSubTypeMemo) {
      v.Kind = TValueKind::kText;
      text_.AppendUtf8(blob_, arena_);
    } else {
      v.Kind = TValueKind::kBytes;
      arena_ += blob_;
    }
    SetArenaSpan(v, start, arena_.size() - start);
  }
  for (TTypedValue& v : values_) ResolveArenaSpan(v, arena_);
}

}  // namespace zeprim
