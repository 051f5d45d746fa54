// Checking a declaration and applying it under a root directory that stands for "/".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agent.h"
#include "base/text.h"
#include "base/wire.h"
#include "secrets/sealing.h"
#include "secrets/signing.h"

namespace vesk::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Where a resource's records of what the agent would do are kept, under the root.
constexpr std::string_view kWould = "/var/lib/vesk-example-agent/would";

// Reads a string member, treating a missing member and one of another type alike as empty text.
// Callers therefore test for emptiness and cannot tell an absent value from a malformed one.
std::string textAt(const json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The place under root of an absolute path the declaration names; refuses anything that is not
// an absolute path or that climbs out with "..".
Result<std::string> under(const std::string& root, const std::string& path) {
  // The root itself is refused too: "/" names no file. The leading slash is also what makes the
  // plain joining at the end work.
  if (path.empty() || path.front() != '/' || path == "/")
    return fail(errorf("{} is not an absolute path to a file", quote(path)));
  // The path is compared part by part, so "/etc/../x" is refused for its ".." part while a name
  // such as "/etc/a..b" passes.
  for (const auto& part : fs::path(path)) {
    if (part == "..") return fail(errorf("{} climbs out of the root with \"..\"", quote(path)));
  }
  // Joined as text on purpose: the path operator of std::filesystem would throw root away when its
  // right side is absolute.
  return root + path;
}

// Takes the mode as a JSON number or as octal text, and otherwise when the member is missing or
// null. A number is used by value, so 420 gives 0644; the text "0644" is read in base 8 and gives
// the same. Anything else fails the resource instead of falling back to the default.
Result<mode_t> modeOf(const json& r, mode_t otherwise) {
  auto it = r.find("mode");
  if (it == r.end() || it->is_null()) return otherwise;
  if (it->is_number_unsigned()) return static_cast<mode_t>(it->get<uint64_t>() & 0777);
  std::string m = it->is_string() ? it->get<std::string>() : std::string();
  // One to four octal digits are let through, which keeps stoul from throwing on bad or oversized
  // text. "4755" passes here and becomes 0755 under the mask below.
  if (m.empty() || m.size() > 4 || m.find_first_not_of("01234567") != std::string::npos)
    return fail(errorf("{} is not a file mode", quote(it->dump())));
  // Set-id and sticky bits are never given from afar.
  return static_cast<mode_t>(std::stoul(m, nullptr, 8) & 0777);
}

Status makeParents(const std::string& path) {
  std::error_code ec;
  // Directories that already exist are no error here; only ec tells whether the making failed.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return fail(errorf("cannot make the directory for {}: {}", path, ec.message()));
  return {};
}

// WriteWhole creates its temporary file beside the target, so the parent directory has to exist
// first.
Status writeWhole(const std::string& path, std::string_view bytes, mode_t mode) {
  VESK_TRY(makeParents(path));
  return WriteWhole(path, bytes, mode);
}

// A file that is missing or cannot be opened reads as empty text, which is how a block is put into
// a file that does not exist yet.
std::string readOr(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

// These marker lines are the only record of where a block lies, so changing their wording would
// orphan the blocks already written on machines. The newline is part of the marker, which keeps id
// "a" from matching the marker of id "ab".
std::string beginOf(const std::string& id) { return "# vesk: begin " + id + "\n"; }
std::string endOf(const std::string& id) { return "# vesk: end " + id + "\n"; }

// The file's text with the block of id replaced by content (or taken out when content is
// nothing), the rest of the file as it was.
std::string withBlock(std::string text, const std::string& id, const std::string* content) {
  auto b = text.find(beginOf(id));
  // The end marker is sought only after the begin marker, and both must be found for the block to
  // count as present.
  auto e = b == std::string::npos ? std::string::npos : text.find(endOf(id), b);
  std::string block;
  if (content) {
    block = beginOf(id) + *content;
    // Gives the end marker a line of its own. Content "x" and content "x\n" therefore produce the
    // same block, and empty content leaves the two markers on adjacent lines.
    if (!block.empty() && block.back() != '\n') block += '\n';
    block += endOf(id);
  }
  // The replaced span runs from the first byte of the begin marker through the newline of the end
  // marker, so replacing a block with itself leaves the text unchanged and taking it out leaves no
  // blank line.
  if (b != std::string::npos && e != std::string::npos) return text.replace(b, e + endOf(id).size() - b, block);
  if (!content) return text;
  // With no block yet, it goes at the end. Text "a" with id "x" and content "b" becomes the lines
  // a, begin x, b, end x.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + block;
}

// The content of a file resource with its sealed values opened: "sealed" is the whole content;
// "secrets" fills each ${secret:NAME} in "content".
Result<std::string> contentOf(const json& r, const State& s, bool& secret) {
  // A "sealed" string wins outright: "content" and "secrets" are then not looked at. The flag
  // secret is only ever raised here, so the caller must start it at false; Apply uses it to pick
  // the default file mode.
  if (auto it = r.find("sealed"); it != r.end() && it->is_string()) {
    secret = true;
    auto open = secrets::Open(s.SealingPrivate, it->get<std::string>());
    if (!open) return fail(wrap(open.error(), "its sealed value does not open with this machine's sealing key"));
    return *open;
  }
  // A placeholder whose name is not in "secrets" stays in the text as it is, and no error is
  // raised for it.
  std::string content = textAt(r, "content");
  if (auto it = r.find("secrets"); it != r.end() && it->is_object()) {
    for (const auto& [name, sealed] : it->items()) {
      if (!sealed.is_string()) return fail(errorf("the secret {} is not a sealed value", quote(name)));
      auto open = secrets::Open(s.SealingPrivate, sealed.get<std::string>());
      if (!open) {
        return fail(wrap(open.error(), "the secret {} does not open with this machine's sealing key", quote(name)));
      }
      // Raised as soon as a value has been opened, even if its placeholder does not occur in the
      // content.
      secret = true;
      std::string placeholder = "${secret:" + name + "}";
      // The search goes on after the inserted value, so a secret whose text contains its own
      // placeholder is not expanded again and the loop ends.
      for (size_t at = content.find(placeholder); at != std::string::npos;
           at = content.find(placeholder, at + open->size())) {
        content.replace(at, placeholder.size(), *open);
      }
    }
  }
  return content;
}

// Turns an id into a single file name: "db/main one" becomes "db_main_one". Replacing the slash
// keeps the record directly inside its directory.
std::string safeName(const std::string& id) {
  std::string out;
  // The cast matters because isalnum is undefined for negative char values, which bytes above 127
  // can be.
  for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  return out;
}

// What the agent would do for a resource it does not carry out itself.
std::string wouldDo(const json& r) {
  std::string type = textAt(r, "type");
  if (type == "container") {
    std::string name = textAt(r, "name"), image = textAt(r, "image");
    return "run the container " + (name.empty() ? textAt(r, "id") : name) + (image.empty() ? "" : " from " + image);
  }
  if (type == "service") return "keep the unit " + textAt(r, "unit") + " running";
  if (type == "package") return "install the package " + textAt(r, "package");
  if (type == "access") return "let the module reach " + textAt(r, "path") + " (" + textAt(r, "mode") + ")";
  if (type == "opening") {
    auto port = r.find("port");
    // Dumped rather than read as text, because the port may be a JSON number; a missing one shows
    // as "?".
    return "open " + textAt(r, "protocol") + " port " + (port != r.end() ? port->dump() : "?") + " from " +
           textAt(r, "from");
  }
  return "hold a " + (type.empty() ? std::string("typeless") : type) + " resource";
}

// What the previous declaration left on the machine: id → {"path", "block"}.
json heldIn(const State& s) {
  // A missing or unreadable record counts as nothing held, so Apply then removes nothing.
  auto j = wire::parse(readOr(s.Dir + "/held.json"));
  return j && j->is_object() ? *j : json::object();
}

// Undoes one entry of held.json. The path there is stored without the root, which is put in front
// again here. Results are ignored, so a file that is already gone does not stop the apply.
void drop(const std::string& root, const std::string& id, const json& held) {
  std::string path = root + held.value("path", std::string());
  // A block shares its file with text that is not the agent's, so only the block is cut out and
  // the file stays. Entries without "block", such as the "would" records, are deleted whole.
  if (held.value("block", false)) {
    std::string text = readOr(path);
    if (!text.empty()) (void)writeWhole(path, withBlock(text, id, nullptr), 0644);
    return;
  }
  ::unlink(path.c_str());
}

}  // namespace

Checked Check(std::string_view envelope, std::string_view signer) {
  Checked c;
  auto signed_ = link::ReadSigned(envelope);
  if (!signed_) {
    c.Refused = "this is not a signed declaration: " + signed_.error().text();
    return c;
  }
  // Set before the signature is checked, so that a refusal can still say which declaration it was
  // about.
  c.Digest = link::DigestOf(signed_->Declaration);
  if (!secrets::VerifySignature(signer, signed_->Declaration, signed_->Signature)) {
    c.Refused =
        "the declaration does not carry a signature of the control plane's key this machine was given when it "
        "joined; nothing of it was applied";
    return c;
  }
  // Document is filled only after the signature has held; on both refusals above it stays unset.
  c.Document = std::move(signed_->Declaration);
  return c;
}

Result<Outcome> Apply(std::string_view document, const State& s, const std::string& root) {
  auto doc = wire::parse(document);
  // Failures up to the resource loop refuse the whole declaration before anything is written.
  // Inside the loop a failure concerns one resource and lands in Failed while the others go on.
  if (!doc || !doc->is_object()) return fail("the declaration is not a JSON object");
  const json* version = wire::member(*doc, "declaration");
  if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return fail(errorf("this machine reads declarations of version 1, and this one says {}",
                       version ? version->dump() : "nothing"));
  }
  const json* resources = wire::member(*doc, "resources");
  // Missing or null resources mean an empty list, not an error: whatever the previous declaration
  // left is then removed at the end.
  if (resources && !resources->is_array() && !resources->is_null())
    return fail("the declaration's resources are not a list");
  // Ids are gathered from the lists of all modules into one set, since the loop below looks at the
  // id alone.
  std::set<std::string> untaken;
  if (const json* adoption = wire::member(*doc, "adoption"); adoption && adoption->is_object()) {
    if (const json* u = wire::member(*adoption, "untaken"); u && u->is_object()) {
      for (const auto& [module, ids] : u->items()) {
        if (!ids.is_array()) continue;
        for (const auto& id : ids)
          if (id.is_string()) untaken.insert(id.get<std::string>());
      }
    }
  }

  json before = heldIn(s), after = json::object();
  Outcome out;
  if (resources && resources->is_array()) {
    for (size_t i = 0; i < resources->size(); ++i) {
      const json& r = (*resources)[i];
      std::string id = r.is_object() ? textAt(r, "id") : std::string();
      if (id.empty()) {
        // Keyed by its position from zero, such as "#2" for the third entry, since there is no id
        // to report it under.
        out.Failed[fmt::format("#{}", i)] = "a resource with no id";
        continue;
      }
      if (untaken.contains(id)) continue;  // an adopted machine's own, left alone
      // The lambda gives the VESK_ macros something to return from: a failure inside ends this
      // resource only, not Apply.
      Status done = [&]() -> Status {
        std::string type = textAt(r, "type");
        if (type == "file") {
          VESK_ASSIGN_OR_RETURN(std::string path, under(root, textAt(r, "path")));
          bool secret = false;
          VESK_ASSIGN_OR_RETURN(std::string content, contentOf(r, s, secret));
          // Content that came from a secret defaults to owner-only access; a mode in the
          // declaration still overrides that.
          VESK_ASSIGN_OR_RETURN(mode_t mode, modeOf(r, secret ? 0600 : 0644));
          bool block = textAt(r, "into") == "block";
          if (block) {
            VESK_TRY(writeWhole(path, withBlock(readOr(path), id, &content), mode));
          } else {
            VESK_TRY(writeWhole(path, content, mode));
          }
          // Recorded only after the write succeeded, and with the declared path, so the record
          // does not depend on the root.
          after[id] = {{"path", textAt(r, "path")}, {"block", block}};
          return {};
        }
        // A directory without a path is not made; it falls through and is noted like the types the
        // agent does not carry out.
        if (type == "directory" && !textAt(r, "path").empty()) {
          VESK_ASSIGN_OR_RETURN(std::string path, under(root, textAt(r, "path")));
          VESK_ASSIGN_OR_RETURN(mode_t mode, modeOf(r, 0755));
          std::error_code ec;
          fs::create_directories(path, ec);
          // The chmod is needed even for a new directory, because create_directories leaves its
          // mode to the umask, and an existing one keeps the mode it had.
          if (ec || ::chmod(path.c_str(), mode) != 0)
            return fail(errorf("cannot make the directory {}: {}", path, ec ? ec.message() : std::strerror(errno)));
          return {};  // a directory holds data: it stays when the declaration no longer names it
        }
        std::string record = std::string(kWould) + "/" + safeName(id) + ".json";
        json note = {{"id", id}, {"type", type}, {"would", wouldDo(r)}, {"resource", r}};
        VESK_TRY(writeWhole(root + record, note.dump(2) + "\n", 0644));
        after[id] = {{"path", record}};
        return {};
      }();
      if (done) {
        out.Applied.push_back(id);
      } else {
        out.Failed[id] = done.error().text();
        // Without this the clean-up below would take the id for one no longer declared and remove
        // a file that is still wanted.
        if (before.contains(id)) after[id] = before[id];  // what is there stays until it is replaced
      }
    }
  }
  // Removal comes after all resources were tried. With a and b held before and b and c now, only a
  // is dropped.
  for (const auto& [id, held] : before.items()) {
    if (!after.contains(id) && held.is_object()) drop(root, id, held);
  }
  // Written last, so a run stopped earlier leaves the old record in place, and the next one still
  // knows what was held. If this write fails, Apply returns an error although resources were
  // already applied.
  VESK_TRY(writeWhole(s.Dir + "/held.json", after.dump(2) + "\n", 0600));
  return out;
}

// Carries one envelope from check to report. A refused declaration and one Apply rejects as a
// whole both fill Refused; otherwise the outcome per resource is passed on.
link::Report Handle(std::string_view envelope, const State& s, const std::string& root) {
  link::Report r;
  r.Node = s.Node;
  Checked c = Check(envelope, s.Signer);
  r.Declared = c.Digest;
  if (!c.Refused.empty()) {
    r.Refused = c.Refused;
    return r;
  }
  auto applied = Apply(c.Document, s, root);
  if (!applied) {
    r.Refused = applied.error().text();
    return r;
  }
  r.Applied = std::move(applied->Applied);
  r.Failed = std::move(applied->Failed);
  return r;
}

}  // namespace vesk::agent
