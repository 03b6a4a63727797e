/*
 * Sends a --generate kind to the manual page writer or to a completion writer, and wires that into
 * a CLI11 option whose callback prints the text and ends parsing through CLI::Success.
 */
#include "common/command_docs/generate_option.h"

#include <iostream>

#include "common/command_docs/bash_completion.h"
#include "common/command_docs/zsh_completion.h"

namespace kelvo::command_docs {

std::expected<std::string, std::string> generate(const CLI::App& app, const ProgramDocs& docs, std::string_view kind) {
  if (kind == "man") return manual_page(app, docs.manual);
  if (kind == "complete-bash") return bash_completion(app, docs.manual.program, docs.paths);
  if (kind == "complete-zsh") return zsh_completion(app, docs.manual.program, docs.paths);
  return std::unexpected("--generate: \"" + std::string(kind) + "\" is none of man, complete-bash, complete-zsh");
}

CLI::Option* add_generate_option(CLI::App& app, ProgramDocs docs) {
  // app is held by reference, so it must outlive the option, while docs is moved into the
  // callback.
  const auto print = [&app, docs = std::move(docs)](const std::string& kind) {
    auto text = generate(app, docs, kind);
    if (!text) throw CLI::ValidationError(text.error());
    // Flushed before the throw so that the text is out before the program exits on CLI::Success.
    std::cout << *text << std::flush;
    throw CLI::Success();
  };
  return app
      .add_option_function<std::string>("--generate", print,
                                        "print the manual page (man) or the completion script of bash or zsh, "
                                        "and exit")
      ->check(CLI::IsMember(GENERATE_KINDS));
}

}  // namespace kelvo::command_docs
