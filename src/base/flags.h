// Flag sets: each command builds its own, named after its command words, that returns parse
// errors instead of exiting. Flags are written -name, --name, -name=value or --name value;
// booleans take no value (or =true / =false); "--" ends the flags; parsing stops at the first
// word that is not a flag. -h or --help (unless the set defines it) lists the flags on the error
// stream and fails with ErrHelp.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vesk {

inline const Error ErrHelp = Error::fixed("flag: help requested");

class FlagSet {
 public:
  // name is the set's name, such as "node add"; err receives the listing of the flags when
  // parsing fails or help is asked for (standard error by default).
  explicit FlagSet(std::string name, std::ostream* err = nullptr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer to the flag's value, valid for the set's life.
  bool* boolean(const std::string& name, bool def, const std::string& help);
  std::string* text(const std::string& name, const std::string& def, const std::string& help);
  int64_t* integer(const std::string& name, int64_t def, const std::string& help);
  Duration* duration(const std::string& name, Duration def, const std::string& help);

  // Parses flags from the front of args; the words after the flags are left in rest().
  Status parse(std::span<const std::string> args);
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the flag was given on the command line.
  bool given(const std::string& name) const;
  const std::string& name() const { return name_; }
  // Lists the flags, with their defaults and help, on the error stream.
  void printUsage() const;

 private:
  enum class Kind { Bool, Text, Int, Duration };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def;
    bool b = false;
    std::string s;
    int64_t i = 0;
    Duration d{};
  };
  Flag& add(const std::string& name, Kind kind, const std::string& help);
  Status set(Flag& f, const std::string& name, const std::string& value);
  Status failed(const Error& e);

  std::string name_;
  std::ostream* err_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
};

// While one is alive on this thread, a command is only being asked what it takes: every flag
// set's parse writes its listing here, instead of on its error stream, and fails with ErrHelp
// whatever the arguments, so a command stops at its flags. The acts that reach the outside
// (opening a store) ask active() and refuse.
class HelpOnly {
 public:
  HelpOnly();
  ~HelpOnly();
  HelpOnly(const HelpOnly&) = delete;
  HelpOnly& operator=(const HelpOnly&) = delete;
  static bool active();
  // The listing of the first flag set parsed while this was alive; empty when none was.
  const std::string& listing() const { return listing_; }

 private:
  friend class FlagSet;
  std::string listing_;
  HelpOnly* outer_;
};

// Flags before, between or after the positional words: returns the positional words in order,
// or the flag set's parse error.
Result<std::vector<std::string>> parseAround(FlagSet& fs, std::span<const std::string> args);

}  // namespace vesk
