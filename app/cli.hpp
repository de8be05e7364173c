#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/cli_records.hpp"

namespace ostrune {

// The end of a run that never reaches a subcommand: help or version asked
// for, or a usage error, with what goes to each stream.
struct CliExit {
    int exit_code = 2;
    std::string out;
    std::string err;
};

// Parses the process arguments, program path first. The words are bytes as
// the system gave them; paths keep them, text must be valid UTF-8.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace ostrune
