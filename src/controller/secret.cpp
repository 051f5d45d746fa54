// secret accept | recover | export: carrying a value a person holds into the vesk, sealed; the
// break-glass recovery of one operator-sealed copy; and the export of every such copy.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "controller/commands.h"
#include "controller/stores.h"
#include "inventory/held_secrets.h"
#include "inventory/operator_key.h"
#include "secrets/codec.h"
#include "secrets/kept.h"
#include "secrets/keyfile.h"
#include "secrets/sealing.h"

namespace vesk::controller {

namespace {

constexpr std::string_view kSecretSynopsis =
    "secret accept <node> <module> <name> [--from <file>] [--provider <node> [--local <name>]]\n"
    "secret recover <node> <module> <name> --key <operator-key> [--out <file>] [--from-export <file>] "
    "[--provider <node>]\n"
    "secret export [--out <file>]";

Error synopsis() { return Error::make(std::string(kSecretSynopsis)); }

// The words before the first one that begins with "-" are the positional words; the rest are
// flags.
struct Words {
  std::vector<std::string> positional, flags;
};
Words split(const std::vector<std::string>& args) {
  Words w;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!w.flags.empty() || args[i].starts_with("-")) w.flags.push_back(args[i]);
    else w.positional.push_back(args[i]);
  }
  return w;
}

// Reads from fd to its end (or, with oneLine, up to and including the first line feed) onto
// the end of value, one byte at a time for a line so nothing after it is consumed. Returns
// errno on failure, else 0. The read buffer is wiped; the caller wipes value.
int readFrom(int fd, std::string& value, bool oneLine) {
  char buf[4096];
  const std::size_t want = oneLine ? 1 : sizeof buf;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    value.append(buf, static_cast<std::size_t>(n));
    if (oneLine && buf[0] == '\n') break;
  }
  secrets::wipe(buf, sizeof buf);
  return err;
}

// While it lives, a terminal on standard input does not echo what is typed.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      on_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (on_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  // Whether echo was turned off (so the line feed typed was not shown either).
  bool on() const { return on_; }

 private:
  termios saved_{};
  bool on_ = false;
};

// The value for `secret accept`: the whole file named by from, all of standard input for "-",
// or, with no --from, one line of standard input after saying on standard error what is asked
// for. Every trailing CR and LF is removed; nothing left fails with "there is nothing to seal".
// The value is never printed.
Status valueFor(Call& call, const std::string* from, const std::string& node, const std::string& module,
                const std::string& name, std::string& value) {
  value.reserve(8192);  // a secret fits, so regrowth leaves no copies behind
  if (from == nullptr) {
    call.err << fmt::format("reading {}'s {} for {} from standard input; it is not echoed anywhere\n", module,
                            quote(name), node);
    call.err.flush();
    int err = 0;
    {
      NoEcho quiet;
      err = readFrom(STDIN_FILENO, value, true);
      if (quiet.on()) call.err << "\n";
    }
    if (err != 0) return fail(errorf("cannot read standard input: {}", std::strerror(err)));
    if (value.empty()) {
      return fail(wrap(Error::make("the input ended before a line was read"), "nothing was given on standard input"));
    }
  } else if (*from == "-") {
    if (int err = readFrom(STDIN_FILENO, value, false); err != 0) {
      return fail(errorf("cannot read standard input: {}", std::strerror(err)));
    }
  } else {
    int fd = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errorf("cannot read {}: {}", *from, std::strerror(errno)));
    int err = readFrom(fd, value, false);
    ::close(fd);
    if (err != 0) return fail(errorf("cannot read {}: {}", *from, std::strerror(err)));
  }
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (value.empty()) return fail("there is nothing to seal");
  return {};
}

Status accept(Call& call) {
  Words w = split(call.args);
  FlagSet fs("secret accept", &call.err);
  std::string* from = fs.text("from", "", "read the value from this file (- for all of standard input)");
  std::string* provider = fs.text("provider", "", "the providing node: the value is the credential of that pair");
  std::string* local = fs.text("local", "", "the credential's local name, when the module keeps several");
  VESK_TRY(fs.parse(w.flags));
  if (w.positional.size() != 3 || !fs.rest().empty()) return fail(synopsis());
  const std::string &node = w.positional[0], &module = w.positional[1], &name = w.positional[2];

  std::string value;
  secrets::Wiped forget(value);
  VESK_TRY(valueFor(call, fs.given("from") ? from : nullptr, node, module, name, value));

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  std::ostream& o = call.out;
  if (!provider->empty()) {
    VESK_TRY(inventory::AcceptSecretForPair(call.ctx, inv, name, node, module, *provider, *local, value));
    o << fmt::format("{} on {} now holds {} from {}{}, sealed to both machines.\n", module, node, quote(name),
                     *provider, local->empty() ? "" : " (as " + *local + ")");
    o << "  the vesk cannot read it back, will not replace it with one of its own, and will not rotate it\n";
    o << fmt::format("  run `push {}` and `push {}` to send it\n", *provider, node);
    return {};
  }
  VESK_TRY(inventory::AcceptSecretForModule(call.ctx, inv, node, module, name, value));
  o << fmt::format("{} on {} now holds {}, sealed to that machine.\n", module, node, quote(name));
  o << "  the vesk cannot read it back, and will not replace it with one of its own\n";
  o << fmt::format("  run `push {}` to send it\n", node);
  return {};
}

// Reads the export file at path; anything that is not an export of this format fails with
// "<path> is not a secret export: ...".
Result<secrets::KeptExport> readExport(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("cannot read {}: {}", path, std::strerror(errno)));
  std::string text;
  int err = readFrom(fd, text, false);
  ::close(fd);
  if (err != 0) return fail(errorf("cannot read {}: {}", path, std::strerror(err)));
  auto e = secrets::DecodeExport(text);
  if (!e) return fail(wrap(e.error(), "{} is not a secret export", path));
  if (e->Export != 1) {
    Error why = e->Export == 0 ? Error::make("it carries no \"export\" format number")
                               : Error::make(fmt::format("it is of format {}, and only format 1 is read", e->Export));
    return fail(wrap(why, "{} is not a secret export", path));
  }
  return e;
}

Status recover(Call& call) {
  Words w = split(call.args);
  FlagSet fs("secret recover", &call.err);
  std::string* key = fs.text("key", "", "the operator's private key, written by `operator key make`");
  std::string* out = fs.text("out", "", "where to write the secret (a new 0600 file; - for standard output)");
  std::string* fromExport = fs.text("from-export", "", "take the sealed copy from this export, not the inventory");
  std::string* provider = fs.text("provider", "", "the providing node of a pair credential");
  std::string* local = fs.text("local", "", "the pair credential's local name");
  VESK_TRY(fs.parse(w.flags));
  if (w.positional.size() != 3 || !fs.rest().empty()) return fail(synopsis());
  const std::string &node = w.positional[0], &module = w.positional[1], &name = w.positional[2];

  VESK_ASSIGN_OR_RETURN(std::string privateKey, secrets::readPrivateKey(*key));
  secrets::Wiped forgetKey(privateKey);

  secrets::Kept kept;
  if (!fromExport->empty()) {
    VESK_ASSIGN_OR_RETURN(secrets::KeptExport e, readExport(*fromExport));
    VESK_ASSIGN_OR_RETURN(kept, secrets::KeptInExport(e, *fromExport, node, module, name, *provider, *local));
  } else {
    VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
    VESK_ASSIGN_OR_RETURN(kept,
                          inventory::KeptSecret(call.ctx, stores->Inventory(), node, module, name, *provider, *local));
  }

  auto opened = secrets::Open(privateKey, kept.Sealed);
  if (!opened) {
    return fail(wrap(opened.error(), "{} on {}: {} is sealed to operator key {}, and that key does not open it", module,
                     node, quote(name), secrets::Fingerprint(kept.Key)));
  }
  std::string plain = std::move(*opened);
  secrets::Wiped forgetPlain(plain);

  if (*out == "-") {
    call.out << plain << "\n";
    call.out.flush();
    return {};
  }
  const std::string path = out->empty() ? node + "." + module + "." + name + ".secret" : *out;
  VESK_TRY(secrets::CreateSecretFile(path, plain));
  call.out << fmt::format("{} on {}: {} recovered to {} (0600) — {} bytes, origin {}\n", module, node, quote(name),
                          path, plain.size(), kept.Origin);
  return {};
}

Status exportAll(Call& call) {
  FlagSet fs("secret export", &call.err);
  std::string* out = fs.text("out", "", "where to write the export (0600; - or nothing for standard output)");
  VESK_TRY(fs.parse(std::vector<std::string>(call.args.begin() + 1, call.args.end())));
  if (!fs.rest().empty()) return fail(synopsis());

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto e, inventory::OperatorExport(call.ctx, stores->Inventory()));
  if (!e) {
    return fail(
        "the vesk has no operator key, so nothing is sealed to one; `operator key make` and `operator key set` "
        "first");
  }
  const std::string text = secrets::EncodeExport(*e);
  if (out->empty() || *out == "-") {
    call.out << text;
    return {};
  }
  VESK_TRY(secrets::ReplaceOwnerOnlyFile(*out, text));
  std::ostream& o = call.out;
  o << fmt::format("{} secret(s) exported to {} (0600), sealed to operator key {} — ciphertext, keep it with the key\n",
                   e->Kept.size(), *out, e->Fingerprint);
  if (!e->EarlierKey.empty()) {
    o << fmt::format("  {} secret(s) are sealed to an EARLIER operator key: recoverable with that key only\n",
                     e->EarlierKey.size());
  }
  if (!e->Unrecoverable.empty()) {
    o << fmt::format("  {} secret(s) are NOT in it: made before the vesk had an operator key\n",
                     e->Unrecoverable.size());
  }
  return {};
}

}  // namespace

Status secretCommand(Call& call) {
  const auto& a = call.args;
  if (a.empty()) return fail(synopsis());
  if (a[0] == "accept") return accept(call);
  if (a[0] == "recover") return recover(call);
  if (a[0] == "export") return exportAll(call);
  return fail(synopsis());
}

}  // namespace vesk::controller
