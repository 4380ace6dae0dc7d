// Entry of the table upgrade that a cursor runs on its closed table. The
// procedure itself lives with the earlier formats in engine/upgrade/; the
// core reaches it through this one function.
#pragma once

namespace zeprim {

class TDataCursor;

void RunTableUpgrade(TDataCursor& cursor, bool progressWanted, bool logWanted);

}  // namespace zeprim
