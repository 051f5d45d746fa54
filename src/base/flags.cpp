/*
 * Keeps each flag as a heap record with a typed value and its default as text, and hands the
 * caller a pointer into it. Flags are registered first; parse() then walks the arguments, set()
 * converts each value by kind and stores it where that pointer looks, and failed() prints the
 * listing before returning the error. Values and given() marks build up over successive parse()
 * calls, which parseAround() needs to gather flags between positional words. A live HelpOnly on
 * the thread makes parse() produce the listing alone.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <sstream>

namespace vesk {

FlagSet::FlagSet(std::string name, std::ostream* err) : name_(std::move(name)), err_(err ? err : &std::cerr) {}

// A name must be registered once: a second add under it destroys the earlier Flag and leaves the
// pointer handed out for it dangling.
FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->kind = kind;
  f->help = help;
  auto& ref = *f;
  flags_[name] = std::move(f);
  return ref;
}

bool* FlagSet::boolean(const std::string& name, bool def, const std::string& help) {
  auto& f = add(name, Kind::Bool, help);
  f.b = def;
  f.def = def ? "true" : "false";
  return &f.b;
}

std::string* FlagSet::text(const std::string& name, const std::string& def, const std::string& help) {
  auto& f = add(name, Kind::Text, help);
  f.s = def;
  f.def = def;
  return &f.s;
}

int64_t* FlagSet::integer(const std::string& name, int64_t def, const std::string& help) {
  auto& f = add(name, Kind::Int, help);
  f.i = def;
  f.def = std::to_string(def);
  return &f.i;
}

Duration* FlagSet::duration(const std::string& name, Duration def, const std::string& help) {
  auto& f = add(name, Kind::Duration, help);
  f.d = def;
  f.def = formatDuration(def);
  return &f.d;
}

bool FlagSet::given(const std::string& name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

void FlagSet::printUsage() const {
  std::ostream& o = *err_;
  o << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    o << "  -" << name;
    switch (f->kind) {
      case Kind::Bool: break;
      case Kind::Text: o << " string"; break;
      case Kind::Int: o << " int"; break;
      case Kind::Duration: o << " duration"; break;
    }
    o << "\n    \t" << f->help;
    // A zero default goes unmentioned: an integer flag shows "(default 5)" for 5 but nothing for
    // 0.
    bool zero = f->def.empty() || f->def == "false" || f->def == "0" || f->def == "0s";
    if (!zero) {
      if (f->kind == Kind::Text) o << " (default " << quote(f->def) << ")";
      else o << " (default " << f->def << ")";
    }
    o << "\n";
  }
}

Status FlagSet::failed(const Error& e) {
  // The error itself is the caller's to print (as the program's error line).
  printUsage();
  return fail(e);
}

// The flag changes, and its name joins given_, only once the whole value converts; on an error it
// keeps what it had.
Status FlagSet::set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Kind::Bool: {
      static const std::map<std::string, bool> words = {
          {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
          {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
      auto it = words.find(value);
      if (it == words.end()) return fail(errorf("invalid boolean value {} for -{}: parse error", quote(value), name));
      f.b = it->second;
      break;
    }
    case Kind::Text: f.s = value; break;
    case Kind::Int: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars consumes all the digits of a number too large, so 99999999999999999999 is out
      // of range, while the same digits followed by x stop short of the end and get the parse
      // error below.
      if (ec == std::errc::result_out_of_range && p == value.data() + value.size())
        return fail(errorf("invalid value {} for flag -{}: value out of range", quote(value), name));
      if (value.empty() || ec != std::errc() || p != value.data() + value.size())
        return fail(errorf("invalid value {} for flag -{}: parse error", quote(value), name));
      f.i = v;
      break;
    }
    case Kind::Duration: {
      auto d = parseDuration(value);
      if (!d && d.error().text().ends_with(" is out of range"))
        return fail(errorf("invalid value {} for flag -{}: value out of range", quote(value), name));
      if (!d) return fail(errorf("invalid value {} for flag -{}: parse error", quote(value), name));
      f.d = *d;
      break;
    }
  }
  given_.push_back(name);
  return {};
}

namespace {
thread_local HelpOnly* helpOnly = nullptr;
}

// Scopes on a thread nest like a stack: the innermost gets the listing and each puts its outer one
// back, so they must end in reverse order of their making.
HelpOnly::HelpOnly() : outer_(helpOnly) { helpOnly = this; }
HelpOnly::~HelpOnly() { helpOnly = outer_; }
bool HelpOnly::active() { return helpOnly != nullptr; }

Status FlagSet::parse(std::span<const std::string> args) {
  rest_.clear();
  if (helpOnly) {
    if (helpOnly->listing_.empty()) {
      std::ostringstream listing;
      std::ostream* err = err_;
      // printUsage() writes to err_, so err_ points at the string for this one call and is then
      // put back.
      err_ = &listing;
      printUsage();
      err_ = err;
      helpOnly->listing_ = listing.str();
    }
    return fail(ErrHelp);
  }
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failed(errorf("bad flag syntax: {}", a));
    ++i;
    std::string name = body, value;
    bool hasValue = false;
    // Only the first = splits: -n=a=b gives n the value a=b, and -n= gives an empty value, which
    // still counts as one.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return failed(ErrHelp);
      return failed(errorf("flag provided but not defined: -{}", name));
    }
    Flag& f = *it->second;
    if (f.kind == Kind::Bool) {
      // A boolean does not take the next word: in -v false, v becomes true and false ends the
      // flags.
      if (auto s = set(f, name, hasValue ? value : "true"); !s) return failed(s.error());
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failed(errorf("flag needs an argument: -{}", name));
      // The next word is taken whatever it looks like, so -n -5 sets n to -5.
      value = args[i++];
    }
    if (auto s = set(f, name, value); !s) return failed(s.error());
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// Each round removes at least one word, so the loop ends. For a -n 3 b, the first parse stops at
// a, the second reads -n 3 and stops at b, and the third finds nothing left, giving a and b.
Result<std::vector<std::string>> parseAround(FlagSet& fs, std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::vector<std::string> remaining(args.begin(), args.end());
  for (;;) {
    VESK_TRY(fs.parse(remaining));
    std::vector<std::string> rest = fs.rest();
    if (rest.empty()) return positional;
    positional.push_back(rest.front());
    remaining.assign(rest.begin() + 1, rest.end());
  }
}

}  // namespace vesk
