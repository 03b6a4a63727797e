#include "common/command_docs/manual_page.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "common/command_docs/command_tree.h"
#include "common/command_docs/roff.h"
#include "common/version.h"

namespace kelvo::command_docs {
namespace {

// Help is the help formatter of the program, whose texts the page repeats: its usage line, the
// type, default and requirement it shows after an option's names, and the option's description.
class Help {
 public:
  explicit Help(const CLI::App& app)
      : formatter_(std::dynamic_pointer_cast<const CLI::Formatter>(app.get_formatter())) {
    if (!formatter_) formatter_ = std::make_shared<const CLI::Formatter>();
  }

  // usage is what follows the command's name in its "Usage:" line: "[OPTIONS] keys... SUBCOMMAND".
  std::string usage(const CLI::App& command) const {
    std::string line = formatter_->make_usage(&command, "");
    const std::string label = formatter_->get_label("Usage") + ":";
    if (line.starts_with(label)) line.erase(0, label.size());
    const auto first = line.find_first_not_of(" ");
    const auto last = line.find_last_not_of(" \n");
    return first == std::string::npos ? "" : line.substr(first, last - first + 1);
  }

  std::string option_details(const CLI::Option& option) const { return formatter_->make_option_opts(&option); }
  std::string description(const CLI::Option& option) const { return formatter_->make_option_desc(&option); }

 private:
  std::shared_ptr<const CLI::Formatter> formatter_;
};

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string section_title(int section) {
  switch (section) {
    case 1:
      return "User Commands";
    case 5:
      return "File Formats";
    case 8:
      return "System Administration";
    default:
      return "";
  }
}

// item writes a tagged paragraph: the tag on its own line, the text indented below it.
void item(std::ostream& out, const std::string& tag, const std::string& text) {
  out << ".TP\n" << tag << '\n';
  if (!text.empty()) out << roff_text(text) << '\n';
}

// argument_tag is an option's names in bold ("-r, --recursive") or a positional's name in italics,
// followed by what --help shows after them (type, default, REQUIRED, ...).
std::string argument_tag(const Argument& argument, const Help& help) {
  std::string tag;
  if (argument.option->nonpositional()) {
    for (const std::string& name : argument.names) tag += (tag.empty() ? "" : ", ") + roff_name(name);
  } else {
    tag = "\\fI" + roff_text(argument.names.front()) + "\\fR";
  }
  return tag + roff_text(help.option_details(*argument.option));
}

void arguments(std::ostream& out, const std::vector<Argument>& list, const Help& help) {
  for (const Argument& argument : list) item(out, argument_tag(argument, help), help.description(*argument.option));
}

void synopsis_line(std::ostream& out, const std::string& program, const Command& command, const Help& help) {
  const std::string name = command.words.empty() ? program : program + " " + command.path();
  const std::string usage = help.usage(*command.app);
  out << roff_name(name) << (usage.empty() ? "" : " " + roff_text(usage)) << '\n';
}

void command_section(std::ostream& out, const std::string& program, const Command& command, const Help& help) {
  out << ".SS " << roff_argument(command.path()) << '\n';
  synopsis_line(out, program, command, help);
  if (!command.app->get_description().empty()) out << ".PP\n" << roff_text(command.app->get_description()) << '\n';
  arguments(out, command.positionals, help);
  std::vector<Argument> options = command.own_options();
  std::erase_if(options, [&](const Argument& option) { return is_help_flag(*command.app, *option.option); });
  arguments(out, options, help);
}

void paragraphs(std::ostream& out, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) out << (i ? ".PP\n" : "") << roff_text(texts[i]) << '\n';
}

// entries writes a prose list; `font` is "B" or "I" for the terms, or empty.
void entries(std::ostream& out, const char* heading, const std::vector<Entry>& list, const std::string& font) {
  if (list.empty()) return;
  out << ".SH " << heading << '\n';
  for (const Entry& entry : list) {
    const std::string term = roff_text(entry.term);
    item(out, font.empty() ? term : "\\f" + font + term + "\\fR", entry.text);
  }
}

void examples(std::ostream& out, const std::vector<Example>& list) {
  if (list.empty()) return;
  out << ".SH EXAMPLES\n";
  for (const Example& example : list) {
    out << ".PP\n" << roff_text(example.text) << "\n.PP\n.RS 4\n.nf\n";
    std::istringstream lines(example.command);
    for (std::string line; std::getline(lines, line);) out << roff_text(line) << '\n';
    out << ".fi\n.RE\n";
  }
}

// reference writes "name(1)" as a manual reference: the name in bold.
std::string reference(const std::string& page) {
  const auto open = page.find('(');
  if (open == std::string::npos || open == 0 || page.back() != ')') return roff_text(page);
  return roff_name(page.substr(0, open)) + roff_text(page.substr(open));
}

void see_also(std::ostream& out, const std::vector<std::string>& pages) {
  if (pages.empty()) return;
  out << ".SH \"SEE ALSO\"\n";
  for (std::size_t i = 0; i < pages.size(); ++i) out << reference(pages[i]) << (i + 1 < pages.size() ? ",\n" : "\n");
}

}  // namespace

std::string manual_page(const CLI::App& app, const Manual& manual) {
  const Help help(app);
  const std::vector<Command> commands = command_tree(app);
  const Command& top = commands.front();
  std::ostringstream out;
  out << ".\\\" The manual page of " << manual.program << ", written by `" << manual.program
      << " --generate man` from its command-line definitions.\n";
  out << ".TH " << roff_argument(upper(manual.program)) << ' ' << manual.section << " \"\" "
      << roff_argument(manual.program + " " + std::string(version())) << ' '
      << roff_argument(section_title(manual.section)) << '\n';
  out << ".nh\n";  // no hyphenation: names and commands are read to be typed
  out << ".SH NAME\n" << roff_word(manual.program) << " \\- " << roff_text(manual.summary) << '\n';
  out << ".SH SYNOPSIS\n";
  synopsis_line(out, manual.program, top, help);
  if (!manual.description.empty()) {
    out << ".SH DESCRIPTION\n";
    paragraphs(out, manual.description);
  }
  if (commands.size() > 1) {
    out << ".SH COMMANDS\n";
    for (auto command = commands.begin() + 1; command != commands.end(); ++command)
      command_section(out, manual.program, *command, help);
  }
  if (!top.positionals.empty() || !top.options.empty()) {
    out << ".SH OPTIONS\n";
    arguments(out, top.positionals, help);
    arguments(out, top.options, help);
  }
  entries(out, "FILES", manual.files, "I");
  entries(out, "ENVIRONMENT", manual.environment, "B");
  entries(out, "\"EXIT STATUS\"", manual.exit_status, "");
  examples(out, manual.examples);
  see_also(out, manual.see_also);
  return out.str();
}

}  // namespace kelvo::command_docs
