/*
 * Turns a command's words into option values and positional arguments against an option table, and
 * renders that table as help text. parseArgs fills ParsedArgs.values, keyed by option name, and
 * get and all read from it. parseSize and pathFromUtf8 convert option text into byte counts and
 * paths.
 */
#include "release/options.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace mk::release {

// Returns the last value given. A switch stores one empty string, so get on a given switch returns
// "", not fallback.
std::string ParsedArgs::get(std::string_view name, std::string fallback) const {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return fallback;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::all(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

Result<ParsedArgs> parseArgs(std::span<const std::string> args, std::span<const OptionDef> defs) {
  ParsedArgs out;
  bool optionsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Positional words are: anything after "--", a single character, a word not starting with '-',
    // and "-" alone. A word such as "-5" is not positional; it fails below as an unknown option.
    if (optionsDone || a.size() < 2 || a[0] != '-' || a == "-") {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    // Help is recognised before the table lookup, so it needs no OptionDef. "--help=x" is not
    // matched here and falls through to the lookup.
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    // Short options other than -h are rejected.
    if (!a.starts_with("--")) return fail(Error::make(fmt::format("unknown option {}", a)));
    std::string_view body = std::string_view(a).substr(2);
    std::optional<std::string> inlineValue;
    // The split is at the first '=', so "--name=a=b" gives the value "a=b", and "--name=" gives an
    // empty value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    auto def =
        std::find_if(defs.begin(), defs.end(), [&](const OptionDef& s) { return s.name == body; });
    if (def == defs.end()) return fail(Error::make(fmt::format("unknown option --{}", body)));
    // operator[] creates an empty slot for a first occurrence. A non-empty slot means the option
    // was already given.
    std::vector<std::string>& slot = out.values[def->name];
    if (!slot.empty() && !def->repeatable) {
      return fail(Error::make(fmt::format("option --{} given more than once", body)));
    }
    if (def->valueName.empty()) {
      if (inlineValue) return fail(Error::make(fmt::format("option --{} takes no value", body)));
      // The empty entry makes has() true for the switch.
      slot.emplace_back();
      continue;
    }
    if (inlineValue) {
      slot.push_back(*inlineValue);
    } else if (i + 1 < args.size()) {
      // The next word is taken as the value even when it starts with dashes: "--out --help" gives
      // out the value "--help".
      slot.push_back(args[++i]);
    } else {
      return fail(Error::make(fmt::format("option --{} needs a value", body)));
    }
  }
  return out;
}

std::string optionsHelp(std::span<const OptionDef> defs) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const OptionDef& s : defs) {
    std::string head = "--" + s.name + (s.valueName.empty() ? "" : " " + s.valueName);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    // Each head is padded to the widest one, so all help texts start in the same column.
    out += fmt::format("  {:<{}}  {}{}\n", heads[i], width, defs[i].help,
                       defs[i].repeatable ? " (repeatable)" : "");
  }
  out += fmt::format("  {:<{}}  {}\n", "-h, --help", width, "show this help");
  return out;
}

std::optional<std::int64_t> parseSize(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At most 18 digits keeps n below 10^18, so the decimal loop cannot overflow int64.
  if (digits == 0 || digits > 18) return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < digits; ++i) n = n * 10 + (text[i] - '0');
  // Suffixes are matched case-insensitively, and "kb" or a space before the suffix is rejected.
  // For example, "4K" gives 4 << 10 = 4096, and "1.5M" fails because ".5m" is not a suffix.
  std::string suffix = lowerAscii(text.substr(digits));
  int shift = 0;
  if (suffix.empty() || suffix == "b") {
    shift = 0;
  } else if (suffix == "k" || suffix == "kib") {
    shift = 10;
  } else if (suffix == "m" || suffix == "mib") {
    shift = 20;
  } else if (suffix == "g" || suffix == "gib") {
    shift = 30;
  } else {
    return std::nullopt;
  }
  // Rejects values whose shift would overflow: INT64_MAX >> 30 is 8589934591, so "8589934592G"
  // fails.
  if (n > (INT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace mk::release
