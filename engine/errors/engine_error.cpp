// Raising engine errors: the shared error context, the message templates
// filled from it and the translation of OS error numbers.

#include "engine/errors/engine_error.h"

#include <cerrno>
#include <mutex>

#include "engine/errors/error_catalogue.h"
#include "engine/errors/error_state.h"

namespace zeprim {

namespace {

// Each context text is cut to this many characters when a raise stores it, so a 300-character
// table name keeps only its first 255.
constexpr size_t kMaxContextText = 255;
// The catalogue text is cut after filling; the "ZEPRIM Engine Error # n " prefix that the raise
// adds comes on top of this limit.
constexpr size_t kMaxErrorText = 254;

std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The text that the word before a "'%s'" names.
std::string ContextTextForWord(const std::string& before, const TErrorContext& c) {
  // True when before ends in the word followed by one space, as the copied template text does up
  // to its opening quote: "in the index " ends with "index ".
  auto endsWith = [&](const char* w) {
    std::string word = std::string(w) + " ";
    return before.size() >= word.size() &&
           before.compare(before.size() - word.size(), word.size(), word) == 0;
  };
  if (endsWith("field name") || endsWith("field number or name") || endsWith("field number") ||
      endsWith("field"))
    return c.FieldName;
  if (endsWith("index name") || endsWith("index")) return c.IndexName;
  if (endsWith("database")) return c.DatabaseName;
  return c.TableName;  // "table", "file" and every other word
}

std::string FillTemplate(const char* tmpl, const TErrorContext& c) {
  std::string out;
  std::string t(tmpl);
  for (size_t i = 0; i < t.size(); ++i) {
    // A "%s" is quoted when the character before it is a quote; the text already copied, minus
    // that quote, then decides which context name goes in.
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == 's') {
      bool quoted = i > 0 && t[i - 1] == '\'';
      if (quoted) {
        // out ends in the quote just copied, so dropping its last character leaves "...of the
        // table " for the word test.
        out += ContextTextForWord(out.substr(0, out.size() - 1), c);
      } else {
        out += c.DetailText;  // "- %s"
      }
      // Skips the placeholder's letter so it is not copied too.
      ++i;
    } else if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == 'u') {
      // "%u" takes the OS error number captured by the raise, printed as unsigned.
      out += std::to_string(static_cast<uint32_t>(c.OSCode));
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace

// thread_local: each thread keeps its own pending OS and remote errors, while the state object
// holding Lock and Context is shared by all threads.
thread_local int32_t TEngineErrorState::PendingOSError = 0;
thread_local int32_t TEngineErrorState::PendingRemoteError = 0;

TEngineErrorState& EngineErrorState() {
  // A function-local static, so the first call creates it, and C++ runs that initialisation once
  // even when threads call at the same time.
  static TEngineErrorState* state = new TEngineErrorState();
  return *state;
}

void ResetEngineErrorState() {
  TEngineErrorState& state = EngineErrorState();
  // Only the calling thread's pending values are cleared here, because they are thread_local.
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  state.PendingOSError = 0;
  state.PendingRemoteError = 0;
  state.Context = TErrorContext();
}

std::string GetErrorText(uint16_t code) {
  TEngineErrorState& state = EngineErrorState();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  const TErrorCatalogueEntry* e = FindCatalogueEntry(code);
  // Codes missing from the catalogue and catalogued codes without a template both get this text;
  // the tests show 0 and 11284 reading this way.
  if (e == nullptr || e->Template == nullptr) return "An unknown error occurred";
  // The text is filled from state.Context, that is, from the context of the last raise, whichever
  // code is asked for.
  return Cut(FillTemplate(e->Template, state.Context), kMaxErrorText);
}

std::string GetErrorName(uint16_t code) {
  const TErrorCatalogueEntry* e = FindCatalogueEntry(code);
  return e == nullptr ? std::string() : std::string(e->Name);
}

uint16_t GetEngineCode(const std::exception& e) {
  // Any other exception, a plain EDatabaseError included, yields 11047.
  if (auto* ee = dynamic_cast<const EZEPRIMEngineError*>(&e)) return ee->EngineCode;
  return ZEPRIM_OSUNKNOWN;
}

uint16_t EngineCodeOfOSError(int osError) {
  switch (osError) {
    case ENOENT:
    case ENOTDIR:
      return ZEPRIM_OSENOENT;
    case EMFILE:
    case ENFILE:
      return ZEPRIM_OSEMFILE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case EAGAIN:  // a sharing or lock conflict
      return ZEPRIM_OSEACCES;
    case EBADF:
      return ZEPRIM_OSEBADF;
    case ENOMEM:
      return ZEPRIM_OSENOMEM;
    case ENODEV:
    case ENXIO:
      return ZEPRIM_OSENODEV;
    case EXDEV:
      return ZEPRIM_OSENOTSAM;
    // errno 0 and every unlisted value, such as EIO, ENOSPC or EINVAL, land here.
    default:
      return ZEPRIM_OSUNKNOWN;
  }
}

uint16_t TranslateOSError() {
  int err = errno;  // before anything below can change it
  TEngineErrorState& state = EngineErrorState();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  // It stays pending until the next raise on this thread, which copies it into the context and
  // clears it.
  state.PendingOSError = err;
  return EngineCodeOfOSError(err);
}

void RaiseEngineError(uint16_t code, const std::string& serverAddress, const std::string& userName,
                      const std::string& databaseName, const std::string& tableName,
                      const std::string& fieldName, const std::string& indexName,
                      const std::string& detailText, const std::string& procedureName,
                      const std::string& eventName, int32_t line, int32_t column) {
  TEngineErrorState& state = EngineErrorState();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  TErrorContext& c = state.Context;
  // Starts from an empty context so that no text of an earlier error survives into this one.
  c = TErrorContext();
  c.Code = code;
  c.OSCode = state.PendingOSError;
  c.RemoteCode = state.PendingRemoteError;
  c.ServerAddress = Cut(serverAddress, kMaxContextText);
  c.UserName = Cut(userName, kMaxContextText);
  c.DatabaseName = Cut(databaseName, kMaxContextText);
  c.TableName = Cut(tableName, kMaxContextText);
  c.FieldName = Cut(fieldName, kMaxContextText);
  c.IndexName = Cut(indexName, kMaxContextText);
  c.DetailText = Cut(detailText, kMaxContextText);
  c.ProcedureName = Cut(procedureName, kMaxContextText);
  c.EventName = Cut(eventName, kMaxContextText);
  c.Line = line;
  c.Column = column;
  // Cleared after capture, so a later raise on this thread reports 0 unless TranslateOSError runs
  // again first.
  state.PendingOSError = 0;
  state.PendingRemoteError = 0;

  // GetErrorText takes Lock again on this same thread; the mutex is recursive, so this does not
  // deadlock, and the fill sees the context just stored.
  std::string text = GetErrorText(code);
  EZEPRIMEngineError e("ZEPRIM Engine Error # " + std::to_string(code) + " " + text, code);
  e.OSCode = c.OSCode;
  e.RemoteCode = c.RemoteCode;
  e.ServerAddress = c.ServerAddress;
  e.UserName = c.UserName;
  e.DatabaseName = c.DatabaseName;
  e.TableName = c.TableName;
  e.FieldName = c.FieldName;
  e.IndexName = c.IndexName;
  e.DetailText = c.DetailText;
  e.ProcedureName = c.ProcedureName;
  e.EventName = c.EventName;
  e.Line = c.Line;
  e.Column = c.Column;
  throw e;
}

void RaiseEngineError(uint16_t code, const std::string& tableName) {
  // Only the table name is known: every other text is empty, and line and column are 0.
  RaiseEngineError(code, "", "", "", tableName, "", "", "", "", "", 0, 0);
}

void RaiseTableError(uint16_t code, const std::string& databaseName, const std::string& tableName,
                     const std::string& fieldName, const std::string& indexName,
                     const std::string& detailText) {
  RaiseEngineError(code, "", "", databaseName, tableName, fieldName, indexName, detailText, "", "",
                   0, 0);
}

}  // namespace zeprim
