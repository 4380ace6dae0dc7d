// The insides of the table module shared by its files: what one SQL
// table of the module holds (its columns, indexes, open components and
// transaction state) and what one SQL cursor holds. Not installed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sqlite/zeprim_vtab.h"

namespace zeprim::sqlext {

// What the index may do with a column's values.
enum class TColumnUse : uint8_t {
  kNone,     // BLOBs: nothing
  kEqual,    // texts and decimals: equality only (SQLite orders them otherwise)
  kOrdered,  // numbers, booleans, dates and times: equality, ranges, order
};

struct TColumn {
  std::string Name;
  TFieldType Type = ftUnknown;
  TValueKind Kind = TValueKind::kNull;
  TColumnUse Use = TColumnUse::kNone;
};

struct TIndex {
  std::string Name;          // "" for the primary index
  std::vector<int> Columns;  // -1: the record identifier (rowid)
  std::vector<bool> Desc;
  bool Unique = false;
};

struct TVtab : sqlite3_vtab {
  TConnection* Conn = nullptr;
  std::string Folder, Table, Place;  // Place: "folder/table" for messages
  std::vector<TColumn> Columns;
  std::vector<TIndex> Indexes;
  std::unique_ptr<TZEPRIMTable> Writer;
  std::vector<std::unique_ptr<TZEPRIMTable>> Pool;
  // Where each record identifier was last seen (a hint for GotoBookmark).
  std::unordered_map<int64_t, uint32_t> Places;
  bool Began = false, Doomed = false;
  uint64_t Changes = 0;
  std::vector<uint64_t> Savepoints;
};

struct TCursor : sqlite3_vtab_cursor {
  std::unique_ptr<TZEPRIMTable> T;
  bool Locked = false;
  bool Done = true;
  bool Backward = false;
  bool Ranged = false;
  // The equality prefixes to visit (one per combination of IN values).
  std::vector<std::vector<TKeyValue>> Prefixes;
  size_t PrefixAt = 0;
  std::vector<TKeyValue> Low, High;
  bool LowInclusive = true, HighInclusive = true;
  bool HasLow = false, HasHigh = false;
  int64_t Left = -1;  // rows still wanted (LIMIT + OFFSET), -1 without a limit
};

inline TVtab* VtabOf(sqlite3_vtab* v) { return static_cast<TVtab*>(v); }

// Replaces the table's error message.
void SetError(sqlite3_vtab* v, const std::string& text);
// Turns the exception being handled into the table's error message and
// returns its SQLite code.
int Fail(sqlite3_vtab* v, const std::string& place);

// The writing and transaction methods (zeprim_vtab_write.cpp).
int Update(sqlite3_vtab* v, int argc, sqlite3_value** argv, sqlite3_int64* rowid);
int Begin(sqlite3_vtab* v);
int Sync(sqlite3_vtab* v);
int Commit(sqlite3_vtab* v);
int Rollback(sqlite3_vtab* v);
int Savepoint(sqlite3_vtab* v, int n);
int ReleaseSavepoint(sqlite3_vtab* v, int n);
int RollbackTo(sqlite3_vtab* v, int n);

}  // namespace zeprim::sqlext
