// The process's current regional format settings: what the text-to-number
// and text-to-date conversions of the process read. One record per process,
// guarded by its own lock for the copy in and out; whoever replaces it for a
// while (a table's locale) holds the engine's format lock around the switch.
#pragma once

#include "platform/format_settings.h"

namespace zeprim {

// A copy of the current settings (initially those of locale 0).
TLocaleSettings CurrentProcessFormat();
void SetCurrentProcessFormat(const TLocaleSettings& settings);

// The built-in "ANSI Standard" settings of locale 0.
TLocaleSettings AnsiStandardFormat();

}  // namespace zeprim
