/*
 * Feeds parsed settings into a CLI11 subcommand after the command line has been parsed, each
 * setting standing in for one use of its --name option. Options given on the command line already
 * have a count and are skipped. A value an option refuses comes back as the CLI::Error text,
 * tagged with the setting's line.
 */
#include "server/config_options.h"

#include <algorithm>

namespace kelvo::server {

std::expected<void, std::string> apply_config(CLI::App& command, const std::vector<ConfigSetting>& settings,
                                              const std::vector<std::string>& excluded) {
  for (const ConfigSetting& setting : settings) {
    const std::string flag = "--" + setting.name;
    CLI::Option* option = command.get_option_no_throw(flag);
    // Positional options, the help flag and excluded names such as --config are all reported as
    // unknown settings.
    if (!option || option->get_positional() || std::ranges::find(excluded, flag) != excluded.end() ||
        option == command.get_help_ptr())
      return std::unexpected(at_line(setting.line, "no setting is called " + setting.name));
    if (option->count() > 0) continue;
    try {
      option->add_result(setting.value);
      option->run_callback();
    } catch (const CLI::Error& e) {
      return std::unexpected(at_line(setting.line, setting.name + ": " + e.what()));
    }
  }
  return {};
}

}  // namespace kelvo::server
