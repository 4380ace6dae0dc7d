// Definition checks of table fields.

#include "support/field_checks.h"

#include <set>

#include "engine/errors/engine_error.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/locale_compare.h"

namespace zeprim {

namespace {

constexpr size_t kMaxFieldNameLength = 60;

// Strips only space characters at both ends; a name made of nothing but spaces gives an empty
// string.
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The byte lengths must match first; then a collated comparison with locale 0 that ignores case
// decides.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CompareCollated(0, a.c_str(), b.c_str(), true) == 0;
}

// Digits, other ASCII characters and byte 255 are refused.
bool IsValidNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

}  // namespace

void NormaliseFieldDefinition(TFieldDefinition& def) {
  if (!FieldTypeHasSize(def.DataType)) def.Size = 0;
  if (def.DataType != kFieldTypeDecimal) def.Scale = 0;
  // The physical size is computed after size and scale are cleared, so it uses the normalised
  // values.
  def.PhysicalSize = static_cast<uint16_t>(FieldValueWidth(def.DataType, def.SubType, def.Size));
}

const char* RenameReasonText(TRenameReason reason) {
  switch (reason) {
    case TRenameReason::rrReserved:
      return "a reserved name";
    case TRenameReason::rrBlank:
      return "a blank name";
    case TRenameReason::rrFirstCharacter:
      return "a name cannot start with its first character";
    case TRenameReason::rrTooLong:
      return "a name longer than 60 characters";
    case TRenameReason::rrDuplicate:
      return "the name of an earlier field";
  }
  return "";
}

// Example: field 4 is stored as "  9ab" and an earlier field is "_9AB". The first-character rule
// records "  9ab" and gives "_9ab". The duplicate rule then matches "_9AB" and gives "_4_9ab".
std::string RepairFieldName(const std::string& stored, bool storedTooLong, uint16_t number,
                            const std::vector<std::string>& earlierNames,
                            std::vector<TFieldNameFinding>& findings) {
  auto cut = [](const std::string& text) { return text.substr(0, kMaxFieldNameLength); };
  // `shown` is the name as the definition holds it at each step.
  std::string shown = cut(stored);
  // Findings keep the stored blanks while the later rules test the trimmed name. If no rule fires,
  // the returned name is the cut stored text, blanks included.
  std::string name = TrimBlanks(shown);
  if (name.empty()) {
    findings.push_back({TRenameReason::rrBlank, std::to_string(number)});
    name = "Repaired_Fld" + std::to_string(number);
    shown = name;
  }
  if (!IsValidNameStart(static_cast<unsigned char>(name[0]))) {
    findings.push_back({TRenameReason::rrFirstCharacter, shown});
    name = cut("_" + name);
    shown = name;
  }
  // A name that is too long only gets a finding here, because the 60-character cut was already
  // made. The name is trimmed again from what is shown.
  if (storedTooLong) {
    findings.push_back({TRenameReason::rrTooLong, shown});
    name = TrimBlanks(shown);
  }
  for (const std::string& earlier : earlierNames) {
    if (!SameName(earlier, name)) continue;
    // Only the later field of a pair is renamed, and to a name that can
    // open: a leading digit would be refused at every open.
    findings.push_back({TRenameReason::rrDuplicate, shown});
    name = cut("_" + std::to_string(number) + name);
    shown = name;
    // One rename is enough: the new name is not compared with earlierNames again.
    break;
  }
  return shown;
}

bool IsReservedFieldName(const std::string& name) {
  return SameName(name, "RecordID") || SameName(name, "RecordHash");
}

std::string ReservedFieldRename(const std::string& name) {
  return ("_" + name).substr(0, kMaxFieldNameLength);
}

void CheckFieldDefinitions(std::vector<TFieldDefinition>& defs, const std::string& databaseName,
                           const std::string& tableName) {
  // Field numbers seen so far; insert reports a number that is already present.
  std::set<uint16_t> numbers;
  for (size_t i = 0; i < defs.size(); ++i) {
    TFieldDefinition& def = defs[i];
    // Every check uses the trimmed name, and the trimmed form is written back before the next
    // field is checked.
    const std::string name = TrimBlanks(def.Name);
    auto fail = [&](uint16_t code) { RaiseTableError(code, databaseName, tableName, name); };

    if (name.empty() || name.size() > kMaxFieldNameLength ||
        !IsValidNameStart(static_cast<unsigned char>(name[0])) || IsReservedFieldName(name))
      fail(ZEPRIM_INVALIDFIELDNAME);
    // Each field is compared with every field before it.
    for (size_t k = 0; k < i; ++k)
      if (SameName(TrimBlanks(defs[k].Name), name)) fail(ZEPRIM_INVALIDFIELDNAME);
    def.Name = name;

    if (!numbers.insert(def.FieldNo).second) fail(ZEPRIM_INVALIDFLDTYPE);
    if (def.DataType == 0 || !IsKnownFieldType(def.DataType)) fail(ZEPRIM_INVALIDFLDTYPE);
    if (FieldTypeHasSize(def.DataType)) {
      uint16_t lo, hi;
      FieldSizeRange(def.DataType, def.SubType, lo, hi);
      if (def.Size < lo || def.Size > hi) fail(ZEPRIM_INVALIDFLDTYPE);
    }
    // Compression 1 to 9 is allowed only on BLOB fields; 0 passes for any type.
    if (def.Compression != 0 && (def.DataType != kFieldTypeBlob || def.Compression > 9))
      fail(ZEPRIM_INVALIDFLDTYPE);
    // The packed decimal holds 32 digits and a 6-bit count of places: a
    // larger scale could store no value at all.
    if (def.DataType == kFieldTypeDecimal && def.Scale > kMaxDecimalScale)
      fail(ZEPRIM_INVALIDFLDTYPE);

    // The default text is checked with the extra flag set to true; the minimum and maximum texts
    // are checked without it.
    if (!IsValidFieldText(def.DefaultValue, def, true) || !IsValidFieldText(def.MinValue, def) ||
        !IsValidFieldText(def.MaxValue, def))
      fail(ZEPRIM_INVALIDVCHKSTRUCT);

    // A definition is normalised only after it has passed every check above.
    NormaliseFieldDefinition(def);
  }
}

}  // namespace zeprim
