// Passwords as a person gives them, and the 8-bit forms they have in tables.
//
// A table keeps its texts, its password among them, 8-bit in the ANSI code
// page of its locale, and the password's digest covers those bytes exactly.
// A password typed at a terminal (in the terminal's encoding) or read from a
// password file (UTF-8) therefore has to reach the engine in the code page
// of the table it unlocks. Which table that will be is not known when the
// password is read, so every form a table's code page can give it is
// offered: only the one whose bytes are the table's password can match its
// check value or its stored text. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zeprim {

// The character encoding of the terminal under the user's locale settings
// ("UTF-8", "ISO-8859-2", ...); "UTF-8" when the settings name none.
std::string TerminalEncoding();

// The forms of a password given in `encoding`: the text in each Windows
// code page that a table's locale may use (the system page first) and that
// can write every one of its characters, each distinct form once, then the
// bytes as given. A text that is not valid in its encoding (nor in UTF-8)
// has only the bytes as given.
std::vector<std::string> PasswordForms(std::string_view text,
                                       const std::string& encoding = "UTF-8");

}  // namespace zeprim
