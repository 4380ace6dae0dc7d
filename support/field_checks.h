// Definition checks of a table's fields, run when a table is created or its
// structure changed: names, numbers, types, sizes, compression and the value
// texts; accepted definitions are normalised (declared size and scale
// cleared where the type has none, physical size computed). Errors name the
// field and the table. Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "support/field_definition.h"

namespace zeprim {

// Why a field was renamed: the name was reserved (the upgrade), or the
// repair found it blank, starting with a character a name cannot start
// with, too long, or the same as an earlier field's.
enum class TRenameReason { rrReserved, rrBlank, rrFirstCharacter, rrTooLong, rrDuplicate };
// A short text of the reason, for summaries ("a reserved name").
const char* RenameReasonText(TRenameReason reason);

// One finding of the repair's check of a field name: what was wrong, and
// the name as the finding's text shows it.
struct TFieldNameFinding {
  TRenameReason Reason;
  std::string Shown;
};
// The repair's rules for the name of field `number` (from 1), stored as
// `stored` (storedTooLong: its length byte claims more than 60): a blank
// name becomes "Repaired_Fld" and the number; a first character other than
// a letter, "_" or a byte 128 to 254 gets "_" in front; a name the same as
// one of earlierNames (the fields before it, as repaired; letter case
// ignored) gets "_", its number in front; each cut to 60. Every rule that
// applies adds a finding, in that order. Returns the name the field keeps.
// The repair logs from it and the dry run foretells from it.
std::string RepairFieldName(const std::string& stored, bool storedTooLong, uint16_t number,
                            const std::vector<std::string>& earlierNames,
                            std::vector<TFieldNameFinding>& findings);

// The names of the record's pseudo fields, RecordID and RecordHash (any
// letter case), which no field may take; the upgrade renames an earlier
// field so named to ReservedFieldRename's "_" + name (cut to 60).
bool IsReservedFieldName(const std::string& name);
std::string ReservedFieldRename(const std::string& name);

// ZEPRIM_INVALIDFIELDNAME (10038): name trimmed 1 to 60 characters, starting
// with a letter, "_" or a byte 128 to 254, not RecordID or RecordHash, not
// used twice (letter case ignored).
// ZEPRIM_INVALIDFLDTYPE (10000): duplicate field numbers, type 0 or unknown,
// declared size out of range, compression on a non-BLOB field or above 9.
// ZEPRIM_INVALIDVCHKSTRUCT (10006): a default, minimum or maximum text that
// IsValidFieldText refuses.
void CheckFieldDefinitions(std::vector<TFieldDefinition>& defs, const std::string& databaseName,
                           const std::string& tableName);

// Normalises one definition (size, scale, physical size) without checking.
void NormaliseFieldDefinition(TFieldDefinition& def);

}  // namespace zeprim
