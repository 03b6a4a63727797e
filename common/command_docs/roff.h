// Text written into roff source (man(7)) so that it prints as it was written, whatever it holds.
//
//   out << ".SS " << roff_argument("kelvo trash ls") << '\n' << roff_text(option.get_description()) << '\n';
//
// roff reads a line that starts with "." or "'" as a request, a backslash as an escape, and draws
// "-" as a hyphen where an option's dash is meant; the text may also hold any UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::command_docs {

// roff_text is `text` as running text: backslashes escaped, a control character at a line's start
// made plain with "\&", the dashes of options ("-r", "--page-size", in any word that starts with
// a dash) written as "\-", a word that holds a dash marked "\%" (never hyphenated, nor broken at
// its dashes: names stay whole), characters beyond ASCII as "\[uXXXX]" (a byte that is not UTF-8
// as U+FFFD), other control characters as spaces. Each line break of `text` breaks the line
// ("\n.br\n"), and an empty line leaves one blank (".sp").
std::string roff_text(std::string_view text);

// roff_argument is `text` as one argument of a macro (a heading, the title): roff_text on one
// line (line breaks become spaces) without the "\%" marks, in double quotes, with the quotes it
// holds written as "\(dq".
std::string roff_argument(std::string_view text);

// roff_word is a name as typed: roff_text on one line with every dash a "\-" ("kelvo\-server").
std::string roff_word(std::string_view word);

// roff_name is roff_word in bold ("\fBkelvo\-server\fR"), as man pages write commands and options.
std::string roff_name(std::string_view name);

}  // namespace kelvo::command_docs
