#!/bin/sh
# export --postgres beside the server's own bulk load and pgloader, on the
# same rows of the bench table (upgrade_bench --write, upgraded), in one run
# against one private PostgreSQL 15 server:
#   1. zeprim export --postgres: table, binary COPY, proof digest, indexes;
#   2. psql \copy of a CSV of the same rows (zeprim dump) into the same
#      table definition, then the same index statements (pg_dump's
#      pre-data and post-data sections of the table export 1 made);
#   3. pgloader loading the same rows from a SQLite file (zeprim export
#      --sqlite) with its own casts, table and indexes.
# Prints the wall time and the peak resident memory of each (GNU time).
#
#   bench/postgres_export_bench.sh BUILD_DIR [records]   (default 1000000)
#
# Installs Debian's pgloader when it is missing (root or sudo); the tests do
# not need it, so scripts/setup.sh does not install it.
set -eu
BUILD=$(cd "${1:?usage: postgres_export_bench.sh BUILD_DIR [records]}" && pwd)
RECORDS=${2:-1000000}
BIN=/usr/lib/postgresql/15/bin
ZEPRIM=$BUILD/tools/zeprim

if ! command -v pgloader >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends pgloader
fi

WORK=$(mktemp -d /tmp/zeprim-pgbench-XXXXXX)
chmod 755 "$WORK"
AS=""
if [ "$(id -u)" = 0 ]; then
  chown postgres "$WORK"
  AS="runuser -u postgres --"
fi
stop() {
  $AS "$BIN/pg_ctl" -D "$WORK/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap stop EXIT INT TERM

echo "writing and upgrading $RECORDS records of the bench table..."
mkdir "$WORK/baza"
"$BUILD/bench/upgrade_bench" --write "$WORK/baza" "$RECORDS" >/dev/null
"$ZEPRIM" upgrade "$WORK/baza/big" >/dev/null
"$ZEPRIM" dump "$WORK/baza/big" >"$WORK/big.csv"
"$ZEPRIM" export --sqlite "$WORK/big.db" "$WORK/baza/big" 2>/dev/null
chmod 644 "$WORK/big.csv" "$WORK/big.db"

$AS "$BIN/initdb" -N -D "$WORK/data" -U postgres --auth=trust -E UTF8 --no-locale >/dev/null
# The server as installed (fsync on), listening on its socket in WORK and on
# the loopback for pgloader.
$AS "$BIN/pg_ctl" -D "$WORK/data" -l "$WORK/server.log" -w \
  -o "-k $WORK -c listen_addresses=127.0.0.1 -p 54329" start >/dev/null
PSQL="psql -X -q -h $WORK -p 54329 -U postgres"
for db in zeprim copy pgloader; do $PSQL -d postgres -c "CREATE DATABASE $db"; done

measure() { # label, command...
  label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >"$WORK/out" 2>&1 || {
    cat "$WORK/out"
    exit 1
  }
  set -- $(cat "$WORK/time")
  printf '%-44s %7.2f s %7.0f MB\n' "$label" "$1" "$(($2 / 1024))"
}

echo
measure "zeprim export --postgres (all of it)" \
  "$ZEPRIM" export --postgres "host=$WORK port=54329 user=postgres dbname=zeprim" "$WORK/baza/big"
measure "zeprim export --postgres --compare" \
  "$ZEPRIM" export --replace --compare \
  --postgres "host=$WORK port=54329 user=postgres dbname=zeprim" "$WORK/baza/big"

# The same table definition and index statements for the \copy path.
pg_dump -h "$WORK" -p 54329 -U postgres -d zeprim -t big --section=pre-data >"$WORK/pre.sql"
pg_dump -h "$WORK" -p 54329 -U postgres -d zeprim -t big --section=post-data >"$WORK/post.sql"
# The collations the columns name come along.
$PSQL -d zeprim -At -c "SELECT 'CREATE COLLATION ' || quote_ident(collname) || ' (provider = icu, \
locale = ' || quote_literal(colliculocale) || ', deterministic = ' || collisdeterministic || ');' \
FROM pg_collation WHERE collname LIKE 'zeprim%'" >"$WORK/collations.sql"
$PSQL -d copy -f "$WORK/collations.sql" -f "$WORK/pre.sql" >/dev/null
COLUMNS=$(head -1 "$WORK/big.csv" | tr -d '\r' | sed 's/\([^,]*\)/"\1"/g')
measure "psql \\copy of the CSV" \
  $PSQL -d copy -c "\\copy big ($COLUMNS) FROM '$WORK/big.csv' WITH (FORMAT csv, HEADER true)"
measure "  + the same indexes (post-data)" $PSQL -d copy -f "$WORK/post.sql"

measure "pgloader from the SQLite file" \
  pgloader --quiet "sqlite://$WORK/big.db" "postgresql://postgres@127.0.0.1:54329/pgloader"

echo
$PSQL -d zeprim -At -c "SELECT 'rows: zeprim ' || count(*) FROM big"
$PSQL -d copy -At -c "SELECT 'rows: \\copy ' || count(*) FROM big"
$PSQL -d pgloader -At -c "SELECT 'rows: pgloader ' || count(*) FROM big"
