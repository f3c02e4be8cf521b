/*
 * Records flags as pointers to the caller's variables. parse walks the arguments left to right and
 * writes each value straight through the matching flag's pointer. usage renders the declarations
 * back as help text. A parse either finishes Ok, asks for help, or stops at the first bad argument
 * with a message.
 */
#include "base/flags.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace mk {

void FlagSet::text(std::string name, std::string* target, std::string help) {
  // The default text is copied from *target here, so target must not be null, and later changes to
  // it do not show in usage.
  flags_.push_back({std::move(name), false, target, nullptr, std::move(help), *target});
}

void FlagSet::boolean(std::string name, bool* target, std::string help) {
  flags_.push_back(
      {std::move(name), true, nullptr, target, std::move(help), *target ? "true" : "false"});
}

// Linear scan where the first match wins, so a name declared twice resolves to its first
// declaration.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}
}  // namespace

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing with no error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Error, fmt::format("bad flag syntax: {}", arg)};
    }
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // help and h are recognised only when no flag of that name was declared.
      if (name == "help" || name == "h") return {Outcome::Help, {}};
      return {Outcome::Error, fmt::format("flag provided but not defined: -{}", name)};
    }
    if (f->isBool) {
      bool v = true;
      // "-v" sets true and "-v=false" sets false. "-v false" sets true and leaves "false" as the
      // next argument, which has no dash and so ends parsing.
      if (hasValue && !parseBool(value, v)) {
        return {Outcome::Error,
                fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name)};
      }
      *f->flag = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return {Outcome::Error, fmt::format("flag needs an argument: -{}", name)};
      }
      value = args[++i];
    }
    f->text->assign(value);
  }
  return {};
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& f : flags_) {
    out += fmt::format("  -{}{}\n    \t{}", f.name, f.isBool ? "" : " string", f.help);
    if (f.isBool && f.defaultText == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace mk
