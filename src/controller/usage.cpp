/*
 * Builds the help text of the command line from one ordered table of rows. usage() prints the
 * whole table and then how each context finds its store, while usageOf() prints only the rows of
 * one command word. Both pass their rows through line(), so the column layout is decided in one
 * place. Row order matters: a continuation row belongs to the row before it, both on the page and
 * when usageOf() picks rows.
 */
#include <string>
#include <vector>

#include "controller/cli.h"
#include "controller/held.h"

namespace vesk::controller {

namespace {

// The pointers are to string literals, which last as long as the program, so a row owns nothing.
// Both flags default to false, which lets an ordinary row be written as just a synopsis and a
// description.
struct Row {
  const char* synopsis;
  const char* description;
  bool oneSpace = false;      // the synopsis is followed by one space only
  bool continuation = false;  // a line indented to the description column
};

// Compared with a size in bytes, which equals columns only while synopses stay plain ASCII. The
// long dash in the table occurs in a description, where no padding is worked out.
constexpr std::size_t kSynopsisWidth = 30;
// The indent, the padded synopsis and one space: 2 + 30 + 1 = 33 spaces go before a description
// that stands on a line of its own, which lines it up with those beside a synopsis.
constexpr std::size_t kDescriptionColumn = 2 + kSynopsisWidth + 1;

// The table is built on the first call and then kept, so the reference stays valid. A new row must
// begin its synopsis with the command word, since usageOf() matches on that, and a continuation
// row must come directly after the row it extends.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"migrate", "bring each context's schema up to date"},
      {"node add <name> [--adopted]", "create a node record; --adopted: the machine is in use"},
      {"node list", "the nodes this vesk knows about"},
      {"node show <name>", "what one machine reported it can do, and why"},
      {"node public-domain <name>", "the domain it composes its routed names under"},
      {"node public-domain <name> <d>", "...set it to d"},
      {"node public-domain <name> --clear", "...it faces the outside no longer"},
      {"node remove <name> [--and-what-it-holds]", "forget a machine and everything the vesk keeps for it"},
      {"token issue --node <name>", "a one-time right to join, for an existing record"},
      {"token issue --new <name>", "create the record and issue for it"},
      {"token issue ... --adopted", "...for a machine in use, which joins adopted"},
      {"identity show", "this control plane's signing key"},
      {"broker show", "where the broker is, and what to expect there"},
      {"serve", "consume what nodes say, and answer"},
      {"declare <node> <file>", "send a node a signed declaration"},
      {"overlay place <node> [flags]", "say where a node is and how it is reached"},
      {"overlay show", "the private network, as the vesk computes it"},
      {"module add <file>", "register a module from its manifest"},
      {"module list", "what modules this vesk knows about"},
      {"module moved <name> <commit>", "the source has a newer commit than the vesk built"},
      {"module forget <name>", "remove one, unless a node runs it or the vesk holds things for it"},
      {"module forget <name> --and-what-it-holds", "...and discard its settings, secrets and ports too"},
      {"module issue <name> --node <m>", "a broker account for a module, scoped to its emits and consumes", true},
      {"upgrade <name>", "what happens when this module's current version moves"},
      {"upgrade <name> roll-out [--together]", "...send it to the machines running it"},
      {"upgrade <name> record", "...record that they are behind, and send nothing"},
      {"status [--json]", "what is wrong, what is quiet, and what is out of date"},
      {"seats [--json]", "every seat this vesk defines, what it delivers, and who holds it"},
      {"seat rename <from> <to>", "rename a seat; its former name still resolves (ADR 0122)"},
      {"seat <name> --to <node>/<module>",
       "hand a seat to that assignment as one act; never empty in between (ADR 0131)"},
      {"board [--listen ADDR]", "the same three questions, as a page that holds nothing"},
      {"api --issuer URL [--listen A]", "assign and unassign over http, for a surface that is not here"},
      {"assign <node> <module>", "put a module on a node"},
      {"unassign <node> <module>", "take it off"},
      {"take <node> <module>", "cut a module over on an adopted node, once its data has moved"},
      {"converge <node> [--yes <digest>] [--filter nftables]", "preview, then make, an adopted node converged"},
      {"adopt <node>", "return a converged node to adopted; what was taken stays taken"},
      {"settings set <module> <file>", "what a module's config should say, for the whole vesk"},
      {"settings set <module> <file> --node <n>", "...or for one machine"},
      {"settings clear <module> [--node <n>]", "take a layer away"},
      {"secret accept <node> <module> <name>", "carry a value the vesk did not make and cannot invent"},
      {"secret accept ... --from <file>", "...read it from a file rather than being asked"},
      {"secret recover <node> <module> <name> --key <operator-key> [--out <file>] [--from-export <file>]", ""},
      {"", "break-glass: open the operator-sealed copy, to a 0600 file", false, true},
      {"secret export [--out <file>]", "every operator-sealed copy, ciphertext — keep it with the key"},
      {"operator key make [--out <file>]",
       "make the operator's sealing key, off the vesk; private half to the file only"},
      {"operator key set <public> [--replace]", "tell the vesk which operator key to seal to"},
      {"operator key show", "the operator key, and what it can recover"},
      {"build <repository> [--ref R]", "have a build machine build it, and record what came out"},
      {"build --behind", "build every module the vesk holds older than its source"},
      {"builds [<module>]", "what has been built lately, and what came of it"},
      {"builder issue <name>", "a broker account for a build machine, scoped to build work,"},
      {"", "delivered as the builder module's broker secret (module add it first)", false, true},
      {"licence add|list|use|key", "model access, under the name a person calls it"},
      {"licence manager <name> <node>", "the node that holds a refreshable licence's refresh token"},
      {"licence refresh <name>", "mint a new access token and seal it to every holder"},
      {"rotate <provision> [--consumer <n>]", "a new credential for every holder, both ends at once"},
      {"ask <module> <tool> [json]", "call one of a module's tools over the broker, and print its answer"},
      {"pin <node> <provision> <from>", "which node this one gets a provision from"},
      {"unpin <node> <provision>", "put that question back"},
      {"plan <node> [--files|--json]", "what that node would run, and why"},
      {"push [<node>] [--behind]", "send a node everything it should be, or only those that need it"},
      {"version", "what this binary is"},
  };
  return r;
}

// Changes only the bytes a to z, whatever the locale; digits, hyphens and angle brackets pass
// through as they are.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

// One row as the usage text prints it.
std::string line(const Row& r) {
  const std::string indent(kDescriptionColumn, ' ');
  std::string synopsis = r.synopsis;
  std::string description = r.description;
  // Tested first, because a continuation row has an empty synopsis and needs the full 33-space
  // indent instead of the usual two.
  if (r.continuation) return indent + description + "\n";
  // A synopsis whose text comes in a continuation row, such as secret recover, ends here without
  // trailing spaces.
  if (description.empty()) return "  " + synopsis + "\n";
  // Must come before the width test, which would split the row. "module issue <name> --node <m>"
  // is exactly 30 characters, so after 2 + 30 + 1 columns its description still lines up with the
  // others.
  if (r.oneSpace) return "  " + synopsis + " " + description + "\n";
  // The limit is 29, not 30, so that at least two spaces part the synopsis from its description.
  // "node add <name> [--adopted]" has 27 characters: it gets 3 spaces of padding and 1 more, and 2
  // + 27 + 3 + 1 = 33.
  if (synopsis.size() <= kSynopsisWidth - 1) {
    return "  " + synopsis + std::string(kSynopsisWidth - synopsis.size(), ' ') + " " + description + "\n";
  }
  return "  " + synopsis + "\n" + indent + description + "\n";
}

}  // namespace

// The word may be several, as in "node add". One that matches no row gives the heading alone, not
// an error.
std::string usageOf(const std::string& word) {
  std::string u = "Usage of " + word + ":\n";
  bool within = false;  // continuation lines follow the row they continue
  for (const Row& r : rows()) {
    std::string_view synopsis = r.synopsis;
    // The space after the word keeps "build" from also taking "builds" and "builder issue". A
    // continuation row has no synopsis to match, so it leaves the flag as it was and is shown or
    // dropped with the row before it.
    if (!r.continuation) within = synopsis == word || synopsis.starts_with(word + " ");
    if (within) u += line(r);
  }
  return u;
}

std::string usage() {
  std::string u = "vesk-controller — the control plane\n\n";
  for (const Row& r : rows()) u += line(r);
  // Gives VESK_STORE_<CONTEXT>, through the same upper() that makes the real variable names listed
  // below.
  const std::string pattern = "VESK_STORE_" + upper("<context>");
  u += "\nEach context reaches its own store through its own credential (ulvert/hq ADR 0008), named\n";
  u += pattern + " — or " + pattern + "_FILE, naming a file that holds\n";
  u += "the same thing and keeps the password out of the environment. This process holds:\n\n";
  for (const auto& h : held()) {
    // Prints the name of the variable, not what it holds. Names shorter than 12 characters are
    // padded into columns; a longer one is printed whole and pushes the rest of its line to the
    // right.
    u += fmt::format("  {:<12} database {:<12} from {}\n", h.name, h.name, "VESK_STORE_" + upper(h.name));
  }
  u += "\n";
  return u;
}

}  // namespace vesk::controller
