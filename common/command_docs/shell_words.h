// Words of the shell scripts the completion writers make: quoting, and the names of their functions.
//
//   out << "commands=" << single_quoted("login logout") << '\n';   // commands='login logout'
//   out << function_name("kelvo-server") << "() {\n";               // _kelvo_server() {
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::command_docs {

// single_quoted is `text` in single quotes, each quote it holds written as '\'' (bash and zsh).
std::string single_quoted(std::string_view text);

// function_name is "_" and the program's name with every character that is not a letter, a digit
// or "_" written as "_": the completion function's name.
std::string function_name(std::string_view program);

// joined is `words` separated by `separator`.
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ");

}  // namespace kelvo::command_docs
