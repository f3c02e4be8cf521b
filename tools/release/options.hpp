// Command-line options in the style publishers' tools use: `--name VALUE`, `--name=VALUE`,
// switches without a value, repeatable options, positional arguments, `--` to end options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mk::release {

struct OptionDef {
  std::string name;       // without the leading dashes
  std::string valueName;  // empty: a switch that takes no value
  bool repeatable = false;
  std::string help;
};

struct ParsedArgs {
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // switches: one "" entry
  std::vector<std::string> positional;
  bool help = false;

  bool has(std::string_view name) const { return values.contains(name); }
  // The value of a non-repeatable option, or fallback when it was not given.
  std::string get(std::string_view name, std::string fallback = {}) const;
  std::vector<std::string> all(std::string_view name) const;
};

// Parses args (the words after the command). A usage error is returned as the error; its text is
// meant to be printed with the command's usage.
Result<ParsedArgs> parseArgs(std::span<const std::string> args, std::span<const OptionDef> defs);

// The option table as help text, one option a line.
std::string optionsHelp(std::span<const OptionDef> defs);

// A byte count: digits with an optional suffix K, M or G (optionally with "iB"; powers of 1024).
std::optional<std::int64_t> parseSize(std::string_view text);

// A path from UTF-8 text; on Windows a plain std::string would be read in the ANSI code page.
std::filesystem::path pathFromUtf8(std::string_view utf8);

}  // namespace mk::release
