/*
 * Maps each rename reason to the phrase used when a renamed field is reported.
 */
#include "engine/core/table_work_outcome.h"

namespace zeprim {

const char* RenameReasonText(TRenameReason reason) {
  switch (reason) {
    case TRenameReason::rrReserved:
      return "a reserved name";
    case TRenameReason::rrBlank:
      return "a blank name";
    case TRenameReason::rrFirstCharacter:
      return "a name cannot start with its first character";
    case TRenameReason::rrTooLong:
      return "a name longer than 60 characters";
    case TRenameReason::rrDuplicate:
      return "the name of an earlier field";
  }
  // A value outside the listed reasons gives an empty phrase.
  return "";
}

}  // namespace zeprim
