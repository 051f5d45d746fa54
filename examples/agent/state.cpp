// The state directory of the example agent, its publication stamps and the broker's URL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent.h"
#include "base/text.h"
#include "base/wire.h"
#include "secrets/codec.h"
#include "secrets/sealing.h"
#include "secrets/signing.h"

namespace vesk::agent {

namespace fs = std::filesystem;

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Unlike readOr in apply.cpp, a file that cannot be opened is an error here, since a lost key or
  // join record must not pass for an empty one.
  if (!in) return fail(errorf("cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A key file: the private text (0600) and, beside it, the public text (0644).
struct KeyFiles {
  // Both hold the text as it stands in the files: base64 for the identity pair, the form Keypair
  // gives for the other two.
  std::string Private, Public;
};

// Only the .key file decides whether a pair exists. Once it does, an unreadable .pub is an error
// and no new pair is made. The flag missing is set but never cleared here, so the caller resets it
// between calls.
Result<KeyFiles> keyFiles(const std::string& dir, const std::string& name, bool& missing) {
  std::string priv = dir + "/" + name + ".key", pub = dir + "/" + name + ".pub";
  if (!fs::exists(priv)) {
    missing = true;
    return KeyFiles{};
  }
  VESK_ASSIGN_OR_RETURN(std::string p, readFile(priv));
  VESK_ASSIGN_OR_RETURN(std::string q, readFile(pub));
  return KeyFiles{std::string(trimSpace(p)), std::string(trimSpace(q))};
}

Status keepKeys(const std::string& dir, const std::string& name, const std::string& priv, const std::string& pub) {
  // The public file goes first because keyFiles looks for the .key. Stopped between the two
  // writes, the agent finds no .key next time and makes a new pair, instead of finding a private
  // key without its public half.
  VESK_TRY(WriteWhole(dir + "/" + name + ".pub", pub + "\n", 0644));
  return WriteWhole(dir + "/" + name + ".key", priv + "\n", 0600);
}

}  // namespace

Status WriteWhole(const std::string& path, std::string_view bytes, mode_t mode) {
  // The bytes go to a neighbour of the target and are then renamed over it, so a reader sees the
  // old file or the new one, never a part. Being in the same directory keeps the rename within one
  // file system. A leftover from a stopped run is removed first, as O_EXCL would fail on it.
  std::string tmp = path + ".vesk-new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(errorf("cannot write {}: {}", path, std::strerror(errno)));
  // The mode given to open is cut down by the umask: 0644 under a umask of 077 would become 0600.
  // This sets it exactly.
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    // A write may take fewer bytes than asked, so the loop moves on by what was taken; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose bytes
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Everything before the rename went well, so the error to report is the rename's own.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(errorf("cannot write {}: {}", path, std::strerror(err)));
  }
  return {};
}

Result<State> Open(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errorf("cannot make the state directory {}: {}", dir, ec.message()));
  // Done on each opening, so a directory that existed with wider access is narrowed as well.
  if (::chmod(dir.c_str(), 0700) != 0)
    return fail(errorf("cannot keep the state directory {} to this user: {}", dir, std::strerror(errno)));
  // Without joined.json the state returned at the end holds only the directory and the keys, which
  // is what Enrol starts from.
  State s;
  s.Dir = dir;

  bool missing = false;
  VESK_ASSIGN_OR_RETURN(KeyFiles identity, keyFiles(dir, "identity", missing));
  if (missing) {
    VESK_ASSIGN_OR_RETURN(secrets::SigningPair pair, secrets::MakeSigningPair());
    VESK_TRY(keepKeys(dir, "identity", secrets::base64(pair.Private), secrets::base64(pair.Public)));
    s.IdentityPublic = pair.Public;
    s.IdentityPrivate = pair.Private;
  } else {
    auto priv = secrets::fromBase64(identity.Private);
    // The private key is 64 bytes with the public key as its last 32, so the public half is taken
    // from there and not from identity.pub. A key of another length is refused, never replaced,
    // since a new one would change who this machine is.
    if (!priv || priv->size() != 64) return fail(errorf("{}/identity.key is not an identity key", dir));
    s.IdentityPrivate = *priv;
    s.IdentityPublic = priv->substr(32);
  }
  // These pairs stay in their text form throughout, with no base64 step as for the identity. The
  // pointers let one loop fill both pairs of fields.
  for (auto [name, pub, priv] : {std::tuple{"sealing", &s.SealingPublic, &s.SealingPrivate},
                                 std::tuple{"overlay", &s.OverlayPublic, &s.OverlayPrivate}}) {
    // Needed on each round: left over from the pair before, it would have an existing key
    // overwritten by a new one.
    missing = false;
    VESK_ASSIGN_OR_RETURN(KeyFiles k, keyFiles(dir, name, missing));
    if (missing) {
      VESK_ASSIGN_OR_RETURN(secrets::KeyPair pair, secrets::Keypair());
      VESK_TRY(keepKeys(dir, name, pair.Private, pair.Public));
      k = KeyFiles{pair.Private, pair.Public};
    }
    *pub = k.Public;
    *priv = k.Private;
  }

  std::string joined = dir + "/joined.json";
  // Not having joined is a valid state, not an error.
  if (!fs::exists(joined)) return s;
  VESK_ASSIGN_OR_RETURN(std::string text, readFile(joined));
  auto j = wire::parse(text);
  if (!j || !j->is_object()) return fail(errorf("{} is not what this agent wrote", joined));
  for (auto [key, field] : {std::pair{"node", &s.Node},
                            {"queue", &s.Queue},
                            {"account", &s.Account},
                            {"password", &s.Password},
                            {"broker", &s.Broker},
                            {"fingerprint", &s.Fingerprint}}) {
    VESK_TRY(wire::text(*j, key, *field));
  }
  std::string signer;
  VESK_TRY(wire::text(*j, "signer", signer));
  auto raw = secrets::fromBase64(signer);
  // The key is kept as base64 text and used as 32 raw bytes. Check verifies each declaration
  // against it, so a damaged one stops the agent from opening its state at all.
  if (!raw || raw->size() != 32) return fail(errorf("{} names no signing key to trust", joined));
  s.Signer = *raw;
  return s;
}

// Writes what joining brought, under the names Open reads back; a field added here must be added
// there as well. The keys are not included, as Open stores them when it makes them. Mode 0600
// because the password is in it.
Status Keep(const State& s) {
  nlohmann::json j = {{"node", s.Node},
                      {"queue", s.Queue},
                      {"account", s.Account},
                      {"password", s.Password},
                      {"broker", s.Broker},
                      {"fingerprint", s.Fingerprint},
                      {"signer", secrets::base64(s.Signer)}};
  return WriteWhole(s.Dir + "/joined.json", j.dump(2) + "\n", 0600);
}

// Gives strictly rising timestamps across restarts and clock changes by keeping the last one in a
// file.
Result<Stamp> NextStamp(const std::string& dir) {
  std::string path = dir + "/last-timestamp";
  int64_t last = 0;
  if (auto text = readFile(path)) {
    try {
      last = std::stoll(std::string(trimSpace(*text)));
    } catch (...) {
      // A missing or unreadable record counts as zero, so the clock alone then decides.
      last = 0;
    }
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Stamp st;
  // With 1000 used last and a clock at 990, the stamp is 1001; two messages within one second get
  // successive values, which may run ahead of the clock.
  st.Timestamp = std::max(now, last + 1);
  // Stored before it is handed out, so a run stopped here skips a value instead of using one
  // twice.
  VESK_TRY(WriteWhole(path, std::to_string(st.Timestamp) + "\n", 0600));
  VESK_ASSIGN_OR_RETURN(std::string id, secrets::randomBytes(16));
  // Sixteen random bytes become 32 hex digits.
  st.MessageID = hex(id);
  return st;
}

namespace {

// Percent-encodes what could be taken for URL syntax: "p@s/1" becomes "p%40s%2F1". The bytes are
// read as unsigned so that isalnum is defined for them and each gives two hex digits.
std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

Result<std::string> BrokerURL(std::string_view address, std::string_view account, std::string_view password) {
  std::string_view rest = trimSpace(address);
  if (rest.starts_with("amqps://")) {
    return fail(errorf(
        "the broker is at {}, over TLS, and the example agent speaks plain AMQP only: it cannot check the broker's "
        "certificate against the fingerprint it was given",
        quote(address)));
  }
  if (rest.starts_with("amqp://")) rest.remove_prefix(7);
  // An "@" is refused because the account and password are put in below; an address bringing its
  // own would make the URL ambiguous. A second "://" catches other schemes.
  if (rest.find('@') != std::string_view::npos || rest.find("://") != std::string_view::npos || rest.empty()) {
    return fail(errorf("{} is not a broker address: host:port, or amqp://host:port/vhost", quote(address)));
  }
  std::string_view hostPort = rest.substr(0, rest.find('/'));
  std::string_view path = hostPort.size() < rest.size() ? rest.substr(hostPort.size()) : std::string_view();
  std::string_view host = hostPort;
  // A bracketed IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:5672"
  // gives "[::1]". With no closing bracket the host comes out empty and is refused below.
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!loopback(host)) {
    return fail(errorf(
        "the broker is at {}, which is not this machine, and the example agent speaks plain AMQP: it would carry "
        "its password in the clear, so it joins only a broker on loopback",
        quote(address)));
  }
  // Only the account and password are escaped; host, port and path go in as they were given.
  return fmt::format("amqp://{}:{}@{}{}", escaped(account), escaped(password), hostPort, path);
}

void Log(std::ostream& log, const std::string& text) {
  log << formatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") << " " << text << "\n";
  // Flushed at each line, so the log is current while the agent sits waiting.
  log.flush();
}

}  // namespace vesk::agent
