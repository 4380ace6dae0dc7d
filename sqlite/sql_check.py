"""Checks of the SQL extension run by zeprim_sqlite_test as a process:
   sql_check.py EXT ZEPRIM dump FOLDER PWFILE      SELECT * equals zeprim dump --format json
   sql_check.py EXT ZEPRIM differential FOLDER PWFILE SQLITEFILE SEED
                                                  generated queries equal the export's answers
Prints what differs and exits 1 when anything does."""
import base64, decimal, json, math, random, sqlite3, subprocess, sys

ext, zeprim, what = sys.argv[1], sys.argv[2], sys.argv[3]


def connect(folder, pw):
    c = sqlite3.connect(":memory:")
    c.enable_load_extension(True)
    c.load_extension(ext)
    c.execute("SELECT zeprim_attach(?, ?)", (folder, pw))
    return c


def tables(c):
    return [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE sql LIKE '%zeprim(%' ORDER BY name")]


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) == type(b) and a == b


bad = 0
if what == "dump":
    folder, pw = sys.argv[4], sys.argv[5]
    c = connect(folder, pw)
    names = tables(c)
    assert names, "no tables attached"
    for t in names:
        cur = c.execute('SELECT * FROM "%s"' % t)
        cols = [d[0] for d in cur.description]
        rows = cur.fetchall()
        out = subprocess.run([zeprim, "dump", "--format", "json", "--password-file", pw,
                              "%s/%s" % (folder, t)], capture_output=True, text=True)
        dumped = [json.loads(l, parse_float=decimal.Decimal) for l in out.stdout.splitlines()]
        if out.returncode != 0 or len(dumped) != len(rows):
            print(t, "dump", out.returncode, out.stderr, len(dumped), "rows vs", len(rows))
            bad = 1
            continue
        # Both in physical order.
        for row, d in zip(rows, dumped):
            for col, v in zip(cols, row):
                w = d.get(col, d.get("_" + col.lower()))
                if isinstance(w, bool):
                    w = int(w)
                if isinstance(v, bytes):
                    w = base64.b64decode(w) if w is not None else None
                if isinstance(v, str) and isinstance(w, (int, decimal.Decimal)):
                    w = v if decimal.Decimal(v) == w else w  # a DECIMAL: TEXT in SQL
                elif isinstance(v, float) and isinstance(w, (int, decimal.Decimal)):
                    w = float(w)
                if not same(v, w):
                    print(t, col, repr(v), "!=", repr(w))
                    bad = 1
    print("compared", len(names), "tables")
elif what == "differential":
    folder, pw, exported, seed = sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7])
    rnd = random.Random(seed)
    c = connect(folder, pw)
    e = sqlite3.connect(exported)
    count = 0
    for t in tables(c):
        cols = [(r[1], r[2]) for r in c.execute('PRAGMA table_info("%s")' % t)]
        rows = c.execute('SELECT * FROM "%s"' % t).fetchall()
        if not rows:
            continue
        for _ in range(60):
            name, ctype = rnd.choice(cols)
            if ctype == "BLOB":
                continue
            i = [n for n, _ in cols].index(name)
            v = rnd.choice(rows)[i]
            q = '"%s"' % name.replace('"', '""')
            kind = rnd.randrange(6)
            if kind == 0:
                where, args = "%s = ?" % q, [v]
            elif kind == 1:
                w = rnd.choice(rows)[i]
                where, args = "%s BETWEEN ? AND ?" % q, sorted([v, w], key=lambda x: (x is None, str(type(x)), x if x is not None else 0))
            elif kind == 2:
                where, args = "%s %s ?" % (q, rnd.choice(["<", "<=", ">", ">="])), [v]
            elif kind == 3:
                vals = [rnd.choice(rows)[i] for _ in range(3)] + [v]
                where, args = "%s IN (?, ?, ?, ?)" % q, vals
            elif kind == 4:
                where, args = "%s LIKE ?" % q, [(str(v)[:2] if v is not None else "") + "%"]
            else:
                where, args = "1", []
            order = rnd.choice(["", " ORDER BY %s" % q, " ORDER BY %s DESC" % q])
            limit = rnd.choice(["", "", " LIMIT 5"])
            if limit and not order:
                order = " ORDER BY rowid"
            sql = 'SELECT rowid, * FROM "%s" WHERE %s%s%s' % (t, where, order, limit)
            esql = sql.replace("rowid, *", '"RecordID", *', 1) if False else sql
            try:
                got = c.execute(sql, args).fetchall()
            except Exception as x:
                print("error:", sql, args, x); bad = 1; continue
            want = e.execute('SELECT * FROM "%s" WHERE %s%s%s' % (t, where, order.replace("rowid", '"RecordID"'), limit), args).fetchall()
            if order:
                # Rows of equal sort keys may come in either order.
                key = lambda r: (r[i + 1] is None, r[i + 1] if isinstance(r[i + 1], (int, float)) else 0, str(r[i + 1]))
                ok = [r[i + 1] for r in got] == [r[i + 1] for r in want] and (limit or sorted(got, key=str) == sorted(want, key=str))
            else:
                ok = sorted(got, key=str) == sorted(want, key=str)
            count += 1
            if not ok:
                print("differs:", sql, args, len(got), len(want))
                bad = 1
    print("compared", count, "queries")
sys.exit(bad)
