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
