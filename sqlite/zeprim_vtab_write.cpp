// The writing half of the table module: INSERT, UPDATE and DELETE through
// the table's writer component, and SQLite's transactions on the
// database's transactions (see zeprim_vtab.cpp).
#include <cmath>

#include "sqlite/vtab_state.h"

namespace zeprim::sqlext {

namespace {

// ---------------------------------------------------------------- writes

// Stores an SQL value into field i of the record being edited: a value
// of a type the column cannot take fails naming the column.
void StoreValue(TVtab& t, TZEPRIMTable& w, size_t i, sqlite3_value* v, bool inserting) {
  // Every error raised for this field comes through wrong(). By the time it can be called, NULL
  // has already returned, so the final branch of its message covers SQLITE_INTEGER.
  const TColumn& c = t.Columns[i];
  TField& f = w.Fields(i);
  const int type = sqlite3_value_type(v);
  auto wrong = [&](const char* wanted) {
    throw EDataSetError("zeprim: " + t.Place + ": column " + c.Name + " takes " + wanted +
                        ", not " +
                        (type == SQLITE_TEXT    ? "a text"
                         : type == SQLITE_BLOB  ? "a BLOB"
                         : type == SQLITE_FLOAT ? "a real number"
                                                : "an integer"));
  };
  if (type == SQLITE_NULL) {
    // A new record keeps the field's default (and an autoincrement its
    // number) for a column left out or NULL.
    if (!inserting) f.Clear();
    return;
  }
  // sqlite3_value_bytes is read after sqlite3_value_text, so the length counts the UTF-8 text that
  // the conversion produced. The view does not depend on a terminating NUL.
  auto text = [&] {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                            static_cast<size_t>(sqlite3_value_bytes(v)));
  };
  switch (c.Kind) {
    case TValueKind::kInteger:
    case TValueKind::kBoolean:
      if (type == SQLITE_INTEGER) {
        if (c.Kind == TValueKind::kBoolean) {
          const int64_t b = sqlite3_value_int64(v);
          // A boolean column takes only the integers 0 and 1. For example, 2 fails with "takes 0
          // or 1".
          if (b != 0 && b != 1) wrong("0 or 1");
          f.SetAsBoolean(b == 1);
        } else {
          f.SetAsLargeInt(sqlite3_value_int64(v));
        }
      } else if (type == SQLITE_FLOAT &&
                 std::trunc(sqlite3_value_double(v)) == sqlite3_value_double(v)) {
        f.SetAsLargeInt(static_cast<int64_t>(sqlite3_value_double(v)));
      } else {
        wrong("whole numbers");
      }
      return;
    case TValueKind::kFloat:
      // Integers are accepted as well; sqlite3_value_double converts them.
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) wrong("numbers");
      f.SetAsFloat(sqlite3_value_double(v));
      return;
    case TValueKind::kDecimal:
      // Decimal columns are stored as text. Integers and text go through text(), where SQLite
      // renders an integer as decimal digits. A real is formatted by FormatDouble into the stack
      // buffer, and its return value is the length used.
      if (type == SQLITE_BLOB) wrong("numbers");
      if (type == SQLITE_FLOAT) {
        char room[kValueTextRoom];
        f.SetAsString(std::string_view(room, FormatDouble(sqlite3_value_double(v), room)));
      } else {
        f.SetAsString(text());
      }
      return;
    case TValueKind::kDate:
    case TValueKind::kTime:
    case TValueKind::kTimestamp:
      // Date and time columns take only text, which is handed unchanged to the field.
      if (type != SQLITE_TEXT) wrong("texts such as '2004-01-31', '13:45:10.005'");
      f.SetAsString(text());
      return;
    case TValueKind::kBytes:
      // Text is accepted for a byte column, and its bytes are stored as they are.
      if (type != SQLITE_BLOB && type != SQLITE_TEXT) wrong("BLOBs");
      f.SetAsBlob(std::string_view(static_cast<const char*>(sqlite3_value_blob(v)),
                                   static_cast<size_t>(sqlite3_value_bytes(v))));
      return;
    default:
      // The remaining kinds accept text, integers and reals, the last two in SQLite's text form;
      // only a BLOB is refused.
      if (type == SQLITE_BLOB) wrong("texts");
      f.SetAsString(text());
      return;
  }
}

// Positions the writer by a bookmark made of the rowid as record identifier and the record number
// cached in Places. A rowid missing from the cache uses record number 0.
void GoTo(TVtab& t, int64_t rowid) {
  auto at = t.Places.find(rowid);
  t.Writer->GotoBookmark({static_cast<int32_t>(rowid), at == t.Places.end() ? 0u : at->second});
}

}  // namespace

// Follows SQLite's xUpdate convention. One argument means delete the row whose rowid is argv[0].
// Otherwise argv[0] is the old rowid (NULL on INSERT), argv[1] is the new rowid, and argv[2]
// onward are the columns in order.
int Update(sqlite3_vtab* v, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  TVtab& t = *VtabOf(v);
  TZEPRIMTable& w = *t.Writer;
  try {
    if (argc == 1) {
      GoTo(t, sqlite3_value_int64(argv[0]));
      w.Delete();
      // The deleted record's cached place is dropped so that a later GoTo cannot reuse it.
      t.Places.erase(sqlite3_value_int64(argv[0]));
      // Changes counts each successful write; Savepoint and RollbackTo compare against it.
      ++t.Changes;
      return SQLITE_OK;
    }
    const bool inserting = sqlite3_value_type(argv[0]) == SQLITE_NULL;
    // An INSERT must leave the new rowid NULL, and an UPDATE must keep it unchanged. For example,
    // SET rowid = 5 WHERE rowid = 3 arrives as 3 and 5 and is refused.
    if (inserting ? sqlite3_value_type(argv[1]) != SQLITE_NULL
                  : sqlite3_value_int64(argv[0]) != sqlite3_value_int64(argv[1])) {
      SetError(v, "zeprim: " + t.Place +
                      ": rowid is the record identifier, which the engine gives; it cannot be set");
      return SQLITE_CONSTRAINT;
    }
    if (inserting) {
      w.Append();
    } else {
      GoTo(t, sqlite3_value_int64(argv[0]));
      w.Edit();
    }
    // If storing a value or Post throws, Cancel takes the writer out of append or edit mode. The
    // rethrow then reaches the outer catch, where Fail reports the error.
    try {
      for (int i = 2; i < argc; ++i) {
        // On UPDATE, columns that the statement does not assign report nochange and keep their
        // stored value. On INSERT every column is stored, and NULLs keep their defaults.
        if (!inserting && sqlite3_value_nochange(argv[i])) continue;
        StoreValue(t, w, static_cast<size_t>(i - 2), argv[i], inserting);
      }
      w.Post();
    } catch (...) {
      w.Cancel();
      throw;
    }
    // After Post, the bookmark holds the engine's record identifier, which an INSERT reports back
    // as the rowid. Both cases cache the record number for GoTo.
    const TBookmark b = w.GetBookmark();
    if (inserting) *rowid = b.RecordID;
    t.Places[b.RecordID] = b.RecordNo;
    ++t.Changes;
  } catch (...) {
    return Fail(v, t.Place);
  }
  return SQLITE_OK;
}

// ---------------------------------------------------------------- transactions

int Begin(sqlite3_vtab* v) {
  TVtab& t = *VtabOf(v);
  try {
    TZEPRIMDatabase* db = t.Writer->Database();
    // Joins a database transaction that is already running instead of starting a second one.
    if (!db->InTransaction()) db->StartTransaction();
  } catch (...) {
    return Fail(v, t.Place);
  }
  // These flags are reset only after the start succeeded, so every SQLite transaction begins with
  // no savepoints and not doomed.
  t.Began = true;
  t.Doomed = false;
  t.Savepoints.clear();
  return SQLITE_OK;
}

int Sync(sqlite3_vtab* v) {
  TVtab& t = *VtabOf(v);
  // Runs before the commit. A partial rollback that left writes behind is refused here, so the
  // commit does not go through.
  if (!t.Doomed) return SQLITE_OK;
  SetError(v, "zeprim: " + t.Place +
                  ": a statement or savepoint was rolled back after it had changed records, "
                  "which the tables cannot undo part-way; ROLLBACK the whole transaction");
  return SQLITE_ERROR;
}

int Commit(sqlite3_vtab* v) {
  TVtab& t = *VtabOf(v);
  // Began is cleared before the commit, so it is false even when the commit throws.
  t.Began = false;
  try {
    TZEPRIMDatabase* db = t.Writer->Database();
    if (db->InTransaction()) db->Commit();
  } catch (...) {
    return Fail(v, t.Place);
  }
  return SQLITE_OK;
}

int Rollback(sqlite3_vtab* v) {
  TVtab& t = *VtabOf(v);
  t.Began = false;
  t.Doomed = false;
  // Cached record numbers are dropped with the rolled-back work; GoTo then falls back to record
  // number 0.
  t.Places.clear();
  try {
    TZEPRIMDatabase* db = t.Writer->Database();
    if (db->InTransaction()) db->Rollback();
  } catch (...) {
    return Fail(v, t.Place);
  }
  return SQLITE_OK;
}

int Savepoint(sqlite3_vtab* v, int n) {
  TVtab& t = *VtabOf(v);
  // Savepoints[n] holds the value of Changes when savepoint n opened. resize fills any skipped
  // levels with the current count: for example, size 1 and n = 3 give size 4. The next line also
  // covers an n that already exists, which resize leaves alone.
  t.Savepoints.resize(static_cast<size_t>(n) + 1, t.Changes);
  t.Savepoints[static_cast<size_t>(n)] = t.Changes;
  return SQLITE_OK;
}

int ReleaseSavepoint(sqlite3_vtab* v, int n) {
  TVtab& t = *VtabOf(v);
  // Releasing savepoint n discards it and every savepoint above it.
  if (static_cast<size_t>(n) < t.Savepoints.size()) t.Savepoints.resize(static_cast<size_t>(n));
  return SQLITE_OK;
}

int RollbackTo(sqlite3_vtab* v, int n) {
  TVtab& t = *VtabOf(v);
  // Writes made since savepoint n cannot be undone part-way. For example, Savepoints[0] = 4 with
  // Changes = 6 marks the transaction doomed, and Sync then refuses to commit. The savepoint
  // itself stays.
  if (static_cast<size_t>(n) < t.Savepoints.size() &&
      t.Savepoints[static_cast<size_t>(n)] != t.Changes)
    t.Doomed = true;
  return SQLITE_OK;
}

}  // namespace zeprim::sqlext
