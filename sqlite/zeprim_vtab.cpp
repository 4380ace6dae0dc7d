// The table module "zeprim": a ZEPRIM table as an SQL table, in place.
//
// Reading: each SQL cursor takes an open table component from the table's
// pool and moves through it in physical order or along an index chosen by
// xBestIndex (equality and ranges on the index's leading fields, IN lists,
// ORDER BY in the index's order). Constraints are never omitted: SQLite
// checks each row again with its own comparisons, so an index search only
// narrows what is read. Outside a write transaction the cursor holds the
// table's read lock from xFilter to xClose: the statement sees one state.
//
// Writing: xUpdate changes records through the table's writer component
// (the engine's checks, keys and record locks); xBegin starts the
// database's transaction, xCommit and xRollback end it. Savepoints cannot
// be undone part-way: rolling back to one after changes dooms the
// transaction, whose COMMIT is then refused until a ROLLBACK.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "sqlite/vtab_state.h"
#include "tools/shared/sqlite_mapping.h"

namespace zeprim::sqlext {

namespace fs = std::filesystem;

void SetError(sqlite3_vtab* v, const std::string& text) {
  sqlite3_free(v->zErrMsg);
  v->zErrMsg = sqlite3_mprintf("%s", text.c_str());
}

int Fail(sqlite3_vtab* v, const std::string& place) {
  std::string message;
  const int rc = ExplainException(place, message);
  SetError(v, message);
  return rc;
}

namespace {

TCursor* CursorOf(sqlite3_vtab_cursor* c) { return static_cast<TCursor*>(c); }

// 'baza' -> baza; "x""y" -> x"y; bare words stay.
std::string Unquoted(std::string_view arg) {
  while (!arg.empty() && (arg.front() == ' ' || arg.front() == '\t')) arg.remove_prefix(1);
  while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.remove_suffix(1);
  if (arg.size() >= 2 && (arg.front() == '\'' || arg.front() == '"') && arg.back() == arg.front()) {
    const char q = arg.front();
    std::string out;
    for (size_t i = 1; i + 1 < arg.size(); ++i) {
      out += arg[i];
      if (arg[i] == q && i + 2 < arg.size() && arg[i + 1] == q) ++i;
    }
    return out;
  }
  return std::string(arg);
}

TColumnUse UseOf(TValueKind kind) {
  switch (kind) {
    case TValueKind::kInteger:
    case TValueKind::kBoolean:
    case TValueKind::kFloat:
    case TValueKind::kDate:
    case TValueKind::kTime:
    case TValueKind::kTimestamp:
      return TColumnUse::kOrdered;
    case TValueKind::kText:
    case TValueKind::kDecimal:
      return TColumnUse::kEqual;
    default:
      return TColumnUse::kNone;
  }
}

bool Digits(std::string_view s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Whether text has the exact shape of the fixed text of the kind, so that
// SQLite's text order and the value's order agree for it.
bool CanonicalShape(TValueKind kind, std::string_view s) {
  auto date = [&](size_t at) {
    return Digits(s, at, 4) && s[at + 4] == '-' && Digits(s, at + 5, 2) && s[at + 7] == '-' &&
           Digits(s, at + 8, 2);
  };
  auto time = [&](size_t at) {
    return Digits(s, at, 2) && s[at + 2] == ':' && Digits(s, at + 3, 2) && s[at + 5] == ':' &&
           Digits(s, at + 6, 2) && s[at + 8] == '.' && Digits(s, at + 9, 3);
  };
  switch (kind) {
    case TValueKind::kDate:
      return s.size() == 10 && date(0);
    case TValueKind::kTime:
      return s.size() == 12 && time(0);
    case TValueKind::kTimestamp:
      return s.size() == 23 && date(0) && s[10] == ' ' && time(11);
    default:
      return false;
  }
}

// The key text of an SQL value for an index search on column c (-1: the
// record identifier), or nothing when the value cannot stand for the
// column's values in the index (the search then leaves the constraint to
// SQLite). A NULL gives a null optional inside (no row can match).
std::optional<TKeyValue> KeyOf(const TVtab& t, int c, sqlite3_value* v) {
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return TKeyValue{};
  const TValueKind kind = c < 0 ? TValueKind::kInteger : t.Columns[c].Kind;
  auto whole = [&]() -> std::optional<TKeyValue> {
    if (type == SQLITE_INTEGER) return TKeyValue{std::to_string(sqlite3_value_int64(v))};
    if (type == SQLITE_FLOAT) {
      const double d = sqlite3_value_double(v);
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15)
        return TKeyValue{std::to_string(static_cast<int64_t>(d))};
    }
    return std::nullopt;
  };
  switch (kind) {
    case TValueKind::kInteger:
    case TValueKind::kBoolean:
      return whole();
    case TValueKind::kFloat: {
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
      char text[kValueTextRoom];
      const double d = sqlite3_value_double(v);
      if (!std::isfinite(d)) return std::nullopt;
      return TKeyValue{std::string(text, FormatDouble(d, text))};
    }
    case TValueKind::kDate:
    case TValueKind::kTime:
    case TValueKind::kTimestamp: {
      if (type != SQLITE_TEXT) return std::nullopt;
      std::string s(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                    static_cast<size_t>(sqlite3_value_bytes(v)));
      if (!CanonicalShape(kind, s)) return std::nullopt;
      return TKeyValue{s};
    }
    case TValueKind::kText:
    case TValueKind::kDecimal:
      if (type != SQLITE_TEXT) return std::nullopt;
      return TKeyValue{std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                   static_cast<size_t>(sqlite3_value_bytes(v)))};
    default:
      return std::nullopt;
  }
}

std::unique_ptr<TZEPRIMTable> OpenComponent(TVtab& t) {
  auto c = std::make_unique<TZEPRIMTable>();
  c->SetSessionName(t.Conn->Session.GetSessionName());
  c->SetDatabaseName(t.Folder);
  c->SetTableName(t.Table);
  c->Open();
  return c;
}

// ---------------------------------------------------------------- connect

int Connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
            char** err) {
  auto fail = [&](const std::string& text) {
    *err = sqlite3_mprintf("%s", text.c_str());
    return SQLITE_ERROR;
  };
  if (argc < 5 || argc > 6)
    return fail(
        "zeprim: give the folder and the table, and optionally a password file: "
        "USING zeprim('baza', 'ORDERS' [, 'passwords.txt'])");
  auto t = std::make_unique<TVtab>();
  t->Conn = static_cast<TConnection*>(aux);
  const std::string folder = Unquoted(argv[3]);
  t->Table = Unquoted(argv[4]);
  t->Folder = AbsoluteFolder(folder);
  t->Place = folder + "/" + t->Table;
  if (t->Folder.empty()) return fail("zeprim: no such folder: " + folder);
  if (t->Table.empty() || t->Table.find('/') != std::string::npos)
    return fail("zeprim: " + t->Table + ": name a table of the folder, without a path");
  bool found = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(t->Folder, ec))
    found = found || sqlmap::FoldedName(e.path().filename().string()) ==
                         sqlmap::FoldedName(t->Table + ".dat");
  if (!found) return fail("zeprim: no table " + t->Table + " in " + folder);
  if (argc == 6) {
    const std::string why = AddPasswordFile(*t->Conn, Unquoted(argv[5]));
    if (!why.empty()) return fail("zeprim: " + why);
  }
  try {
    t->Writer = OpenComponent(*t);
  } catch (...) {
    std::string message;
    ExplainException(t->Place, message);
    return fail(message);
  }
  TZEPRIMTable& w = *t->Writer;
  std::string schema = "CREATE TABLE x(";
  for (size_t i = 0; i < w.FieldCount(); ++i) {
    TField& f = w.Fields(i);
    TColumn c;
    c.Name = f.FieldName();
    c.Type = f.DataType();
    uint8_t type = 0, sub = 0;
    FieldTypeCodes(c.Type, type, sub);
    c.Kind = ValueKindOfField(type, sub);
    c.Use = UseOf(c.Kind);
    schema += (i ? ", " : "") + sqlmap::Quoted(c.Name) + " " + sqlmap::ColumnType(c.Kind);
    t->Columns.push_back(std::move(c));
  }
  schema += ")";
  for (const TIndexDef& d : w.IndexDefinitions()) {
    TIndex x;
    x.Name = d.Name;
    x.Unique = d.Unique;
    auto split = [](const std::string& s) {
      std::vector<std::string> out;
      size_t at = 0;
      while (at <= s.size() && !s.empty()) {
        size_t end = s.find(';', at);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(at, end - at));
        at = end + 1;
      }
      return out;
    };
    const std::vector<std::string> desc = split(d.DescFields);
    for (const std::string& name : split(d.Fields)) {
      int column = -2;
      if (name == "RecordID") column = -1;
      for (size_t i = 0; i < t->Columns.size() && column == -2; ++i)
        if (t->Columns[i].Name == name) column = static_cast<int>(i);
      if (column == -2) break;
      x.Columns.push_back(column);
      bool isDesc = false;
      for (const std::string& n : desc) isDesc = isDesc || n == name;
      x.Desc.push_back(isDesc);
    }
    if (!x.Columns.empty()) t->Indexes.push_back(std::move(x));
  }
  if (const int rc = sqlite3_declare_vtab(db, schema.c_str()); rc != SQLITE_OK)
    return fail("zeprim: " + t->Place + ": " + sqlite3_errmsg(db));
  *out = t.release();
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* v) {
  delete VtabOf(v);
  return SQLITE_OK;
}

// ---------------------------------------------------------------- plans

// A plan, kept in idxStr: the index slot (-1: physical order), direction,
// the equality fields used, the range operators and whether a limit and an
// offset follow. The arguments come in that order.
struct TPlan {
  int Slot = -1;
  bool Backward = false;
  int Equal = 0;
  int LowOp = 0;   // 0 none, 1 >, 2 >=
  int HighOp = 0;  // 0 none, 1 <, 2 <=
  bool Limit = false, Offset = false;
  int InMask = 0;  // the equality fields given as whole IN lists
};

std::string PlanText(const TPlan& p) {
  return std::to_string(p.Slot) + " " + std::to_string(p.Backward) + " " + std::to_string(p.Equal) +
         " " + std::to_string(p.LowOp) + " " + std::to_string(p.HighOp) + " " +
         std::to_string(p.Limit) + " " + std::to_string(p.Offset) + " " + std::to_string(p.InMask);
}

TPlan ParsePlan(const char* s) {
  TPlan p;
  int b = 0, l = 0, o = 0;
  // After the words EXPLAIN QUERY PLAN shows: "index ByName |0 0 1 0 0 0 0".
  if (s && std::strchr(s, '|')) s = std::strchr(s, '|') + 1;
  if (s)
    std::sscanf(s, "%d %d %d %d %d %d %d %d", &p.Slot, &b, &p.Equal, &p.LowOp, &p.HighOp, &l, &o,
                &p.InMask);
  p.Backward = b;
  p.Limit = l;
  p.Offset = o;
  return p;
}

int BestIndex(sqlite3_vtab* v, sqlite3_index_info* info) {
  TVtab& t = *VtabOf(v);
  double n = 1000;
  try {
    n = std::max<double>(1, t.Writer->RecordCount());
  } catch (...) {
    // The count is only an estimate; the default stands.
  }
  const double descent = std::log2(n + 2);
  auto usableFor = [&](int column, bool range) {
    if (column < 0) return true;
    const TColumnUse use = t.Columns[column].Use;
    return range ? use == TColumnUse::kOrdered : use != TColumnUse::kNone;
  };
  int limitAt = -1, offsetAt = -1, others = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.op == SQLITE_INDEX_CONSTRAINT_LIMIT)
      limitAt = c.usable ? i : -1;
    else if (c.op == SQLITE_INDEX_CONSTRAINT_OFFSET)
      offsetAt = c.usable ? i : -1;
    else
      ++others;
  }
  auto find = [&](int column, std::initializer_list<int> ops) {
    for (int i = 0; i < info->nConstraint; ++i) {
      const auto& c = info->aConstraint[i];
      if (!c.usable || c.iColumn != column) continue;
      for (int op : ops)
        if (c.op == op) return i;
    }
    return -1;
  };
  // The best plan, its cost and its constraints (argument order).
  TPlan best;
  double bestCost = n + 1;
  double bestRows = n;
  std::vector<int> bestArgs;
  bool bestOrdered = false;
  auto sortCost = [&](double rows) { return rows * 0.2 * std::log2(rows + 2); };
  if (info->nOrderBy > 0) bestCost += sortCost(n);
  for (size_t k = 0; k < t.Indexes.size(); ++k) {
    const TIndex& x = t.Indexes[k];
    TPlan p;
    p.Slot = static_cast<int>(k);
    std::vector<int> args;
    bool hasIn = false;
    size_t f = 0;
    for (; f < x.Columns.size(); ++f) {
      const int at = find(x.Columns[f], {SQLITE_INDEX_CONSTRAINT_EQ});
      if (at < 0 || !usableFor(x.Columns[f], false)) break;
      hasIn = hasIn || sqlite3_vtab_in(info, at, -1);
      args.push_back(at);
      ++p.Equal;
    }
    if (f < x.Columns.size() && usableFor(x.Columns[f], true)) {
      const int lo = find(x.Columns[f], {SQLITE_INDEX_CONSTRAINT_GT, SQLITE_INDEX_CONSTRAINT_GE});
      const int hi = find(x.Columns[f], {SQLITE_INDEX_CONSTRAINT_LT, SQLITE_INDEX_CONSTRAINT_LE});
      // Stored descending, the larger values come first: the bounds swap.
      const bool swap = x.Desc[f];
      if (lo >= 0) {
        const bool ge = info->aConstraint[lo].op == SQLITE_INDEX_CONSTRAINT_GE;
        (swap ? p.HighOp : p.LowOp) = ge ? 2 : 1;
      }
      if (hi >= 0) {
        const bool le = info->aConstraint[hi].op == SQLITE_INDEX_CONSTRAINT_LE;
        (swap ? p.LowOp : p.HighOp) = le ? 2 : 1;
      }
      const int first = swap ? hi : lo, second = swap ? lo : hi;
      if (p.LowOp) args.push_back(first);
      if (p.HighOp) args.push_back(second);
    }
    double rows = n / std::pow(10.0, p.Equal);
    if (x.Unique && p.Equal == static_cast<int>(x.Columns.size())) rows = 1;
    if (p.LowOp) rows /= 3;
    if (p.HighOp) rows /= 3;
    rows = std::max(1.0, rows);
    // ORDER BY in the index's order after the equality fields.
    bool ordered = info->nOrderBy > 0 && !hasIn;
    int direction = -1;
    for (int j = 0; ordered && j < info->nOrderBy; ++j) {
      const size_t at = static_cast<size_t>(p.Equal + j);
      const auto& o = info->aOrderBy[j];
      if (at >= x.Columns.size() || x.Columns[at] != o.iColumn ||
          (o.iColumn >= 0 && t.Columns[o.iColumn].Use != TColumnUse::kOrdered)) {
        ordered = false;
        break;
      }
      const int d = o.desc != x.Desc[at];
      if (direction >= 0 && d != direction) ordered = false;
      direction = d;
    }
    p.Backward = ordered && direction == 1;
    if (args.empty() && !ordered) continue;  // no better than the physical scan
    double cost = descent * (hasIn ? 4 : 1) + rows * 1.2;
    if (info->nOrderBy > 0 && !ordered) cost += sortCost(rows);
    if (cost < bestCost) {
      best = p;
      bestCost = cost;
      bestRows = rows;
      bestArgs = args;
      bestOrdered = ordered;
    }
  }
  // LIMIT and OFFSET only when no other constraint is left for SQLite to
  // check on rows the scan would count.
  if (limitAt >= 0 && others == 0 && (info->nOrderBy == 0 || bestOrdered)) {
    best.Limit = true;
    bestArgs.push_back(limitAt);
    if (offsetAt >= 0) {
      best.Offset = true;
      bestArgs.push_back(offsetAt);
    }
  }
  for (size_t i = 0; i < bestArgs.size(); ++i) {
    auto& u = info->aConstraintUsage[bestArgs[i]];
    u.argvIndex = static_cast<int>(i) + 1;
    const auto op = info->aConstraint[bestArgs[i]].op;
    // LIMIT and OFFSET are the module's; every other value SQLite checks again.
    u.omit = op == SQLITE_INDEX_CONSTRAINT_LIMIT || op == SQLITE_INDEX_CONSTRAINT_OFFSET;
    if (static_cast<int>(i) < best.Equal && sqlite3_vtab_in(info, bestArgs[i], -1) &&
        sqlite3_vtab_in(info, bestArgs[i], 1))
      best.InMask |= 1 << i;
  }
  info->orderByConsumed = bestOrdered;
  info->estimatedCost = bestCost;
  info->estimatedRows = static_cast<sqlite3_int64>(bestRows);
  if (best.Slot >= 0 && bestRows <= 1 && best.Equal > 0) info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
  info->idxNum = best.Slot;
  std::string shown = best.Slot < 0 ? std::string("physical order")
                      : t.Indexes[static_cast<size_t>(best.Slot)].Name.empty()
                          ? std::string("primary index")
                          : "index " + t.Indexes[static_cast<size_t>(best.Slot)].Name;
  if (best.Equal) shown += ", " + std::to_string(best.Equal) + " equal";
  if (best.LowOp || best.HighOp) shown += ", range";
  if (bestOrdered) shown += best.Backward ? ", order backward" : ", order";
  if (best.Limit) shown += ", limit";
  info->idxStr = sqlite3_mprintf("%s |%s", shown.c_str(), PlanText(best).c_str());
  info->needToFreeIdxStr = 1;
  return SQLITE_OK;
}

// ---------------------------------------------------------------- cursors

int Open(sqlite3_vtab* v, sqlite3_vtab_cursor** out) {
  TVtab& t = *VtabOf(v);
  auto c = std::make_unique<TCursor>();
  try {
    if (!t.Pool.empty()) {
      c->T = std::move(t.Pool.back());
      t.Pool.pop_back();
    } else {
      c->T = OpenComponent(t);
    }
  } catch (...) {
    return Fail(v, t.Place);
  }
  *out = c.release();
  return SQLITE_OK;
}

void Release(TVtab& t, TCursor& c) {
  if (!c.T) return;
  try {
    if (c.Locked) c.T->UnlockRead();
    c.Locked = false;
    if (t.Pool.size() < 4) t.Pool.push_back(std::move(c.T));
  } catch (...) {
    // A component that cannot give its lock back is closed, which does.
  }
  c.T.reset();
}

int Close(sqlite3_vtab_cursor* cur) {
  TCursor* c = CursorOf(cur);
  Release(*VtabOf(cur->pVtab), *c);
  delete c;
  return SQLITE_OK;
}

// Moves onto the first record of the current prefix (or past the last
// prefix: Done).
void StartPrefix(TCursor& c) {
  TZEPRIMTable& t = *c.T;
  for (; c.PrefixAt < c.Prefixes.size(); ++c.PrefixAt) {
    const std::vector<TKeyValue>& prefix = c.Prefixes[c.PrefixAt];
    if (c.Ranged || !prefix.empty()) {
      std::vector<TKeyValue> low = prefix, high = prefix;
      if (c.HasLow) low.insert(low.end(), c.Low.begin(), c.Low.end());
      if (c.HasHigh) high.insert(high.end(), c.High.begin(), c.High.end());
      t.SetRange(low, high, !c.HasLow || c.LowInclusive, !c.HasHigh || c.HighInclusive);
    } else if (t.HasRange()) {
      t.CancelRange();
    }
    if (c.Backward) {
      t.Last();  // Eof stays set on the last record; both only when none
      if (!(t.Bof() && t.Eof())) return;
    } else {
      t.First();
      if (!t.Eof()) return;
    }
  }
  c.Done = true;
}

int Filter(sqlite3_vtab_cursor* cur, int, const char* idxStr, int argc, sqlite3_value** argv) {
  TCursor& c = *CursorOf(cur);
  TVtab& t = *VtabOf(cur->pVtab);
  const TPlan p = ParsePlan(idxStr);
  c.Done = false;
  c.Backward = p.Backward;
  c.Ranged = false;
  c.HasLow = c.HasHigh = false;
  c.Prefixes.assign(1, {});
  c.PrefixAt = 0;
  c.Left = -1;
  try {
    // One state of the table for the whole statement: its read lock until
    // the cursor closes (a write statement's transaction holds it already).
    if (!c.Locked && !t.Began) {
      c.T->LockRead();
      c.Locked = true;
    }
    int at = 0;
    if (p.Slot < 0) {
      if (!c.T->GetPhysicalOrder()) c.T->SetPhysicalOrder(true);
    } else {
      const TIndex& x = t.Indexes[static_cast<size_t>(p.Slot)];
      if (c.T->GetPhysicalOrder() || c.T->GetIndexName() != x.Name) c.T->SetIndexName(x.Name);
      // Equality values: each a list (IN), each list without repeats.
      bool usable = true;
      for (int e = 0; e < p.Equal && at < argc; ++e, ++at) {
        const int column = x.Columns[static_cast<size_t>(e)];
        std::vector<TKeyValue> values;
        bool keep = usable;
        auto take = [&](sqlite3_value* v) {
          std::optional<TKeyValue> k = KeyOf(t, column, v);
          if (!k)
            keep = false;
          else if (*k && std::find(values.begin(), values.end(), *k) == values.end())
            values.push_back(*k);
        };
        sqlite3_value* item = nullptr;
        int rc = SQLITE_OK;
        if (!(p.InMask & (1 << e))) {
          take(argv[at]);  // not an IN list: one value
        } else {
          for (rc = sqlite3_vtab_in_first(argv[at], &item); rc == SQLITE_OK && item;
               rc = sqlite3_vtab_in_next(argv[at], &item))
            take(item);
          if (rc != SQLITE_OK && rc != SQLITE_DONE) return rc;
        }
        if (!keep) {
          usable = false;  // the later fields cannot narrow the search either
          continue;
        }
        if (values.empty()) {
          c.Done = true;  // = NULL, or an IN list of NULLs: no row
          return SQLITE_OK;
        }
        std::vector<std::vector<TKeyValue>> next;
        for (const auto& prefix : c.Prefixes)
          for (const TKeyValue& value : values) {
            next.push_back(prefix);
            next.back().push_back(value);
          }
        c.Prefixes.swap(next);
      }
      auto bound = [&](int op, std::vector<TKeyValue>& out, bool& has, bool& inclusive) {
        if (!op || at >= argc) return true;
        std::optional<TKeyValue> k = KeyOf(t, x.Columns[static_cast<size_t>(p.Equal)], argv[at++]);
        if (!k || !usable) return true;  // SQLite's check alone
        if (!*k) return false;           // a comparison with NULL: no row
        out = {*k};
        has = true;
        inclusive = op == 2;
        return true;
      };
      if (!bound(p.LowOp, c.Low, c.HasLow, c.LowInclusive) ||
          !bound(p.HighOp, c.High, c.HasHigh, c.HighInclusive)) {
        c.Done = true;
        return SQLITE_OK;
      }
      c.Ranged = c.HasLow || c.HasHigh;
    }
    at = static_cast<int>(p.Equal) + (p.LowOp ? 1 : 0) + (p.HighOp ? 1 : 0);
    if (p.Slot < 0) at = 0;
    if (p.Limit && at < argc) {
      c.Left = std::max<int64_t>(0, sqlite3_value_int64(argv[at++]));
      if (p.Offset && at < argc) c.Left += std::max<int64_t>(0, sqlite3_value_int64(argv[at]));
      if (c.Left == 0) {
        c.Done = true;
        return SQLITE_OK;
      }
    }
    if (p.Slot < 0) {
      c.T->First();
      c.Done = c.T->Eof();
      return SQLITE_OK;
    }
    StartPrefix(c);
  } catch (...) {
    return Fail(cur->pVtab, t.Place);
  }
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cur) {
  TCursor& c = *CursorOf(cur);
  try {
    if (c.Left > 0 && --c.Left == 0) {
      c.Done = true;
      return SQLITE_OK;
    }
    if (c.Backward) {
      c.T->Prior();
      if (!c.T->Bof()) return SQLITE_OK;
    } else {
      c.T->Next();
      if (!c.T->Eof()) return SQLITE_OK;
    }
    ++c.PrefixAt;
    if (c.PrefixAt < c.Prefixes.size())
      StartPrefix(c);
    else
      c.Done = true;
  } catch (...) {
    return Fail(cur->pVtab, VtabOf(cur->pVtab)->Place);
  }
  return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cur) { return CursorOf(cur)->Done; }

void ResultOf(sqlite3_context* ctx, const TTypedValue& value) {
  sqlmap::TSqlValue v;
  sqlmap::ToSqlValue(value, v);
  switch (v.Kind) {
    case sqlmap::TSqlValue::kNull:
      sqlite3_result_null(ctx);
      break;
    case sqlmap::TSqlValue::kInteger:
      sqlite3_result_int64(ctx, v.Integer);
      break;
    case sqlmap::TSqlValue::kReal:
      sqlite3_result_double(ctx, v.Real);
      break;
    case sqlmap::TSqlValue::kText:
      sqlite3_result_text64(ctx, v.Bytes.data(), v.Bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case sqlmap::TSqlValue::kBlob:
      sqlite3_result_blob64(ctx, v.Bytes.data(), v.Bytes.size(), SQLITE_TRANSIENT);
      break;
  }
}

int Column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  TCursor& c = *CursorOf(cur);
  // An UPDATE that leaves the column as it is does not need its value.
  if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
  try {
    ResultOf(ctx, c.T->Fields(static_cast<size_t>(i)).Value());
  } catch (...) {
    return Fail(cur->pVtab, VtabOf(cur->pVtab)->Place);
  }
  return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  TCursor& c = *CursorOf(cur);
  TVtab& t = *VtabOf(cur->pVtab);
  try {
    const TBookmark b = c.T->GetBookmark();
    *out = b.RecordID;
    if (t.Places.size() > 4000000) t.Places.clear();
    t.Places[b.RecordID] = b.RecordNo;
  } catch (...) {
    return Fail(cur->pVtab, t.Place);
  }
  return SQLITE_OK;
}

int Rename(sqlite3_vtab*, const char*) { return SQLITE_OK; }

sqlite3_module gModule = {
    /* iVersion */ 3,
    /* xCreate */ Connect,
    /* xConnect */ Connect,
    BestIndex,
    Disconnect,
    /* xDestroy: the files stay */ Disconnect,
    Open,
    Close,
    Filter,
    Next,
    Eof,
    Column,
    Rowid,
    Update,
    Begin,
    Sync,
    Commit,
    Rollback,
    /* xFindFunction */ nullptr,
    Rename,
    Savepoint,
    ReleaseSavepoint,
    RollbackTo,
    /* xShadowName */ nullptr,
};

}  // namespace

int RegisterTableModule(sqlite3* db, TConnection* conn) {
  return sqlite3_create_module_v2(db, "zeprim", &gModule, conn, nullptr);
}

}  // namespace zeprim::sqlext
