// A connection to a PostgreSQL server through libpq, for the export into
// PostgreSQL: connecting with libpq's own rules for the password
// (PGPASSWORD, ~/.pgpass) or one asked at the terminal, statements with
// their values as parameters, identifiers and literals quoted by libpq, and
// failures as one line naming the server. Owns its PGconn; one thread at a
// time (the export opens one connection per job). Cancel() may be called
// from any thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace zeprim::tool {

// A failure reported by the server or by libpq: what() is one line; State
// the SQLSTATE of a server error ("" for a broken connection).
// NeedsPassword: the server asked for a password that libpq had nowhere to
// take from (no PGPASSWORD, no ~/.pgpass line, none given).
struct TPgError : std::runtime_error {
  TPgError(const std::string& what, std::string state, bool needsPassword = false)
      : std::runtime_error(what), State(std::move(state)), NeedsPassword(needsPassword) {}
  std::string State;
  bool NeedsPassword = false;
};

// A statement's result, cleared on every path.
class TPgResult {
 public:
  TPgResult() = default;
  explicit TPgResult(pg_result* r) : r_(r) {}
  ~TPgResult();
  TPgResult(TPgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  TPgResult& operator=(TPgResult&& o) noexcept;
  TPgResult(const TPgResult&) = delete;
  TPgResult& operator=(const TPgResult&) = delete;

  int Rows() const;
  bool IsNull(int row, int column) const;
  std::string Text(int row, int column) const;
  pg_result* Get() const { return r_; }

 private:
  pg_result* r_ = nullptr;
};

class TPgConnection {
 public:
  // Connects with conninfo (key=value words or a URI, as libpq takes them);
  // password is empty unless one was asked for earlier. Raises TPgError
  // with a line that names the server and says what to do.
  TPgConnection(const std::string& conninfo, const std::string& password);
  ~TPgConnection();
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  // "host:port/database" as libpq resolved it, for messages.
  std::string Server() const;

  // Runs sql (no values pasted in: they go as params, sent as text).
  TPgResult Exec(const std::string& sql, const std::vector<std::string>& params = {});
  // "name" quoted as an identifier, whatever it holds.
  std::string Ident(const std::string& name) const;
  // 'text' quoted as a literal, whatever it holds.
  std::string Literal(const std::string& text) const;

  // COPY ... FROM STDIN: Begin runs the statement; Put sends bytes; End
  // finishes (error: ends it with that message, for an interruption) and
  // raises the server's error, if any.
  void BeginCopyIn(const std::string& sql);
  void PutCopyData(const char* data, size_t size);
  void EndCopyIn(const char* error = nullptr);

  // Asks the server to stop the statement running now (any thread).
  void Cancel();

  pg_conn* Handle() const { return conn_; }

 private:
  [[noreturn]] void Fail(pg_result* r, const std::string& what);
  pg_conn* conn_ = nullptr;
  pg_cancel* cancel_ = nullptr;
};

// True when conninfo parses and names a password, which would then be seen
// on the command line; error receives libpq's complaint when it does not parse.
bool ConninfoHasPassword(const std::string& conninfo, std::string& error);

}  // namespace zeprim::tool
