// Command-line flags: one or two dashes, "-name value" or "-name=value" for text flags, a boolean
// alone means true and takes a value only after "=". Parsing stops at the first argument that
// is not a flag, or after a lone "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mk {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The targets must outlive parse(); their current values are the defaults.
  void text(std::string name, std::string* target, std::string help);
  void boolean(std::string name, bool* target, std::string help);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string message;  // the error, for Outcome::Error
  };
  ParseResult parse(const std::vector<std::string>& args);

  // The usage text: a heading and every flag with its help, in declaration order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string help;
    std::string defaultText;
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace mk
