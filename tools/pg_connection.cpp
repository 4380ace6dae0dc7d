/*
 * Wraps libpq for the export. The constructor connects with the conninfo expanded as the dbname
 * parameter, sets the session's text formats and keeps a cancel handle. Exec, the COPY calls and
 * the quoting helpers then share that one PGconn. Failures become TPgError, mostly through Fail,
 * with libpq's text flattened to one line by OneLine; connection failures also name the server and
 * carry a hint from ConnectHint. TPgResult owns one PGresult and clears it on destruction or
 * move-assignment, and a COPY runs as BeginCopyIn, any number of PutCopyData calls, then
 * EndCopyIn.
 */
#include "tools/pg_connection.h"

#include <libpq-fe.h>

#include <cstring>

namespace zeprim::tool {

namespace {

// libpq's messages run over several lines ("...failed: ...\n\tIs the
// server running...?"): one line, the parts joined.
std::string OneLine(const char* message) {
  std::string out;
  // blank marks a run of line breaks or tabs that follows some text, and the next ordinary
  // character gets "; " before it: "a\n\tb" becomes "a; b". Breaks at the very start set nothing,
  // because out is still empty.
  bool blank = false;
  for (const char* p = message ? message : ""; *p; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += "; ";
    blank = false;
    out += *p;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out;
}

// Returns one diagnostic field of a result, or an empty string when the result is null or lacks
// that field, so callers test for emptiness rather than null.
std::string Field(const PGresult* r, int code) {
  const char* v = r ? PQresultErrorField(r, code) : nullptr;
  return v ? v : "";
}

// What to do about a failed connection, from libpq's message.
std::string ConnectHint(const std::string& message, bool needsPassword) {
  // The password case comes first because it is decided by libpq's own flag, not by the wording of
  // the message.
  if (needsPassword)
    return "the server asks for a password: set PGPASSWORD or add a line to ~/.pgpass (or run "
           "at a terminal to be asked)";
  if (message.find("password authentication failed") != std::string::npos ||
      message.find("authentication failed") != std::string::npos)
    return "check the user in CONNINFO and the password in PGPASSWORD or ~/.pgpass";
  if (message.find("does not exist") != std::string::npos)
    return "create it first (createdb NAME) or name another database in CONNINFO (dbname=...)";
  // Socket, host-name and timeout messages all point at the address rather than at the
  // credentials.
  if (message.find("No such file or directory") != std::string::npos ||
      message.find("Connection refused") != std::string::npos ||
      message.find("could not translate host name") != std::string::npos ||
      message.find("timeout expired") != std::string::npos)
    return "check that the server runs and that host and port in CONNINFO name it";
  return "check CONNINFO";
}

}  // namespace

TPgResult::~TPgResult() { PQclear(r_); }

// Self-assignment is skipped; otherwise the owned result would be cleared and then taken back as a
// dangling pointer.
TPgResult& TPgResult::operator=(TPgResult&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

// An empty holder (default-constructed or moved from) reports zero rows instead of passing null to
// libpq.
int TPgResult::Rows() const { return r_ ? PQntuples(r_) : 0; }
bool TPgResult::IsNull(int row, int column) const { return PQgetisnull(r_, row, column) != 0; }
std::string TPgResult::Text(int row, int column) const {
  // The length comes from PQgetlength, so a value holding zero bytes keeps its full size.
  return std::string(PQgetvalue(r_, row, column),
                     static_cast<size_t>(PQgetlength(r_, row, column)));
}

bool ConninfoHasPassword(const std::string& conninfo, std::string& error) {
  char* message = nullptr;
  // libpq parses the conninfo without connecting. On a parse failure the function returns false
  // with error set, so callers must check error to tell a failure from "no password".
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (!options) {
    error = OneLine(message ? message : "out of memory");
    PQfreemem(message);
    return false;
  }
  bool found = false;
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) found = true;
  PQconninfoFree(options);
  return found;
}

TPgConnection::TPgConnection(const std::string& conninfo, const std::string& password) {
  // The conninfo is expanded as dbname; the words after it override it.
  const char* keys[] = {"dbname", "fallback_application_name", "client_encoding",
                        password.empty() ? nullptr : "password", nullptr};
  const char* values[] = {conninfo.c_str(), "zeprim", "UTF8", password.c_str(), nullptr};
  // expand_dbname=1 makes libpq parse the dbname value as a whole conninfo or URI; the keys after
  // it, such as client_encoding, override what it set.
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_) throw TPgError("cannot connect to the server: out of memory", "");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = OneLine(PQerrorMessage(conn_));
    // Only true when no password was given, so a wrong typed-in password is reported as an
    // authentication failure rather than as a request for one.
    const bool needsPassword = password.empty() && PQconnectionNeedsPassword(conn_);
    // Server() reads host and port from conn_, so it has to run before PQfinish.
    const std::string server = Server();
    PQfinish(conn_);
    conn_ = nullptr;
    throw TPgError("server " + server + ": " + message + "; " + ConnectHint(message, needsPassword),
                   "", needsPassword);
  }
  // The cancel handle is taken once here so that Cancel() can use it from another thread without
  // touching conn_.
  cancel_ = PQgetCancel(conn_);
  // Texts that the export reads back: ISO dates, doubles to the last bit,
  // bytea in hex; no notices about implicit things on standard error.
  Exec(
      "SET DateStyle = 'ISO, YMD'; SET extra_float_digits = 3; SET bytea_output = 'hex'; "
      "SET client_min_messages = warning; SET IntervalStyle = 'iso_8601'");
}

TPgConnection::~TPgConnection() {
  if (cancel_) PQfreeCancel(cancel_);
  if (conn_) PQfinish(conn_);
}

// Example: host "db", port "5433", database "sales" gives "db:5433/sales"; with no host it reads
// "localhost".
std::string TPgConnection::Server() const {
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  const char* db = PQdb(conn_);
  std::string s = host && *host ? host : "localhost";
  if (port && *port) s += ":" + std::string(port);
  if (db && *db) s += "/" + std::string(db);
  return s;
}

void TPgConnection::Fail(PGresult* r, const std::string& what) {
  // The server's primary message is preferred and its detail is appended in parentheses. Without a
  // result, the connection's error text is used.
  std::string message = r ? Field(r, PG_DIAG_MESSAGE_PRIMARY) : std::string();
  if (message.empty()) message = OneLine(PQerrorMessage(conn_));
  const std::string detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
  if (!detail.empty()) message += " (" + OneLine(detail.c_str()) + ")";
  std::string state = Field(r, PG_DIAG_SQLSTATE);
  // Fail owns r: the SQLSTATE is copied out first because PQclear frees the field strings.
  PQclear(r);
  if (PQstatus(conn_) == CONNECTION_BAD)
    message = "the connection to the server was lost: " + message;
  throw TPgError(what.empty() ? message : what + ": " + message, state);
}

TPgResult TPgConnection::Exec(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  // The pointers borrow params' storage, which stays alive for the whole call.
  for (const std::string& p : params) values.push_back(p.c_str());
  // With no params the simple protocol is used, which accepts several statements separated by
  // semicolons, as the constructor's SET list needs. With params, PQexecParams sends them as text
  // and leaves their types for the server to infer.
  PGresult* r = params.empty() ? PQexec(conn_, sql.c_str())
                               : PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()),
                                              nullptr, values.data(), nullptr, nullptr, 0);
  // A null result from libpq is treated as a fatal error.
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(r, "");
  return TPgResult(r);
}

std::string TPgConnection::Ident(const std::string& name) const {
  // Quoting depends on the connection's client encoding (UTF8 here), which is why a live
  // connection is needed.
  char* q = PQescapeIdentifier(conn_, name.data(), name.size());
  if (!q)
    throw TPgError("the name " + name + " cannot be quoted: " + OneLine(PQerrorMessage(conn_)), "");
  std::string out = q;
  PQfreemem(q);
  return out;
}

std::string TPgConnection::Literal(const std::string& text) const {
  char* q = PQescapeLiteral(conn_, text.data(), text.size());
  if (!q) throw TPgError("a text cannot be quoted: " + OneLine(PQerrorMessage(conn_)), "");
  std::string out = q;
  PQfreemem(q);
  return out;
}

void TPgConnection::BeginCopyIn(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  // The server must answer PGRES_COPY_IN. After this the connection stays in copy mode until
  // EndCopyIn.
  if (!r || PQresultStatus(r) != PGRES_COPY_IN) Fail(r, "");
  PQclear(r);
}

void TPgConnection::PutCopyData(const char* data, size_t size) {
  if (PQputCopyData(conn_, data, static_cast<int>(size)) != 1) {
    // The server ended the copy (a value refused): its error comes with the
    // end of the copy.
    EndCopyIn("the server stopped the copy");
    throw TPgError(OneLine(PQerrorMessage(conn_)), "");
  }
}

void TPgConnection::EndCopyIn(const char* error) {
  // A non-null error makes the server abort the copy with that text instead of committing it.
  PQputCopyEnd(conn_, error);
  PGresult* first = nullptr;
  // Every result of the copy is read, so that the connection is free again.
  while (PGresult* r = PQgetResult(conn_)) {
    // The first result that is not COMMAND_OK is kept for Fail; successes and later results are
    // cleared.
    if (!first && PQresultStatus(r) != PGRES_COMMAND_OK)
      first = r;
    else
      PQclear(r);
  }
  if (first) Fail(first, "");
}

void TPgConnection::Cancel() {
  char message[256];
  // The text PQcancel writes on failure is not used; cancelling is best effort.
  if (cancel_) PQcancel(cancel_, message, sizeof message);
}

}  // namespace zeprim::tool
