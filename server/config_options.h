// Settings from the server's settings file applied to a command's options: a setting fills an
// option the command line left out, so flags always win over the file.
//
//   auto applied = apply_config(*serve, settings, {"--config"});  // after app.parse(...)
#pragma once

#include <CLI/CLI.hpp>

#include <expected>
#include <string>
#include <vector>

#include "server/config_file.h"

namespace kelvo::server {

// apply_config gives each setting to the option of the same long name, unless the command line
// set it. A name no option of `command` has, one of `excluded`, or a value the option refuses is
// an error naming the line.
std::expected<void, std::string> apply_config(CLI::App& command, const std::vector<ConfigSetting>& settings,
                                              const std::vector<std::string>& excluded);

}  // namespace kelvo::server
