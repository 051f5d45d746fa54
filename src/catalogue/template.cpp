/*
 * Parses text with {{…}} actions into a tree of nodes and renders that tree against JSON data.
 * Reader cuts the text into literal runs and actions, splits each action into words and hands them
 * to ExprReader, which builds the expression; block actions read their own bodies recursively up
 * to the matching end. Renderer then walks the tree with a current value, the dot, which with and
 * range change for their bodies. Syntax errors come out of Parse, while missing fields and
 * mismatched types show only in Render. Limits on nesting, steps and output stop runaway templates
 * with an error.
 */
#include "catalogue/template.h"

#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/words.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// One operand or call inside an action.
struct Expr {
  enum class Kind { Field, Literal, Call };
  Kind kind = Kind::Field;
  bool fromRoot = false;          // Field: starts at $ rather than at the current value
  // Empty for a bare . or $, which mean the whole value; $.a.b gives a and b.
  std::vector<std::string> path;  // Field: the names after the dot(s)
  json literal;                   // Literal
  std::string function;           // Call
  std::vector<Expr> args;         // Call
};

// A new name here also needs its argument count checked in ExprReader::command and a branch in
// Renderer::call, where an unhandled name would yield null.
const char* const kFunctions[] = {"and", "eq", "len", "ne", "not", "or"};

bool isFunction(std::string_view word) {
  for (const char* f : kFunctions) {
    if (word == f) return true;
  }
  return false;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Reader fills a node while it is still mutable and then shares it as const, so rendering cannot
// change the tree.
struct Template::Node {
  enum class Kind { List, Text, Action, If, Range, With };
  Kind kind = Kind::List;
  // The line where the text or action starts, used in error messages.
  int line = 1;
  std::string text;                                    // Text; for the others the action as written
  Expr pipe;                                           // Action, If, Range, With
  std::vector<std::shared_ptr<const Node>> body;       // List, and the main part of the others
  std::vector<std::shared_ptr<const Node>> otherwise;  // the {{else}} part
};

namespace {

using Node = Template::Node;
using NodePtr = std::shared_ptr<const Node>;

// ---------------------------------------------------------------- reading

struct Action {
  int line = 1;
  std::string inner;  // between the delimiters and the trim markers, trimmed
};

// The words of an action: strings keep their quotes, parentheses are their own words.
Result<std::vector<std::string>> words(const Action& a) {
  // For example, if (eq .a "x y") gives the six words if, (, eq, .a, "x y" and ).
  std::vector<std::string> out;
  std::string_view s = a.inner;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      ++i;
      continue;
    }
    if (c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != c) {
        // Steps over the escaped character, so \" does not end the text. Between backquotes a
        // backslash is an ordinary character.
        if (c == '"' && s[j] == '\\') ++j;
        ++j;
      }
      // An escape at the very end can carry j past the size, hence >=. In the format string each
      // {{{{ prints two braces, and the {} in the middle takes the action's text.
      if (j >= s.size()) return fail(errorf("line {}: {{{{{}}}}} has text that is never closed", a.line, a.inner));
      out.emplace_back(s.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && !isSpace(s[j]) && s[j] != '(' && s[j] != ')') ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Letters, digits and underscores, not starting with a digit. A data key such as a-b therefore
// cannot be named as a field.
bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(s[0]));
}

// A recursive descent over the words, starting at index from. It keeps a reference to the action
// for its messages, so the action must outlive the reader.
class ExprReader {
 public:
  ExprReader(const Action& a, std::vector<std::string> words, std::size_t from)
      : a_(a), w_(std::move(words)), i_(from) {}

  // A whole pipeline: a call with its arguments, or one operand.
  Result<Expr> pipeline() {
    // Reached by a bare {{if}}, for instance, where from is 1 and there is no second word.
    if (i_ >= w_.size()) return fail(errorf("line {}: {{{{{}}}}} says nothing to write or test", a_.line, a_.inner));
    VESK_ASSIGN_OR_RETURN(Expr e, command());
    // Catches whatever the expression left over: a second operand as in .a .b, a pipe, or a
    // closing parenthesis with no partner.
    if (i_ < w_.size()) return fail(unexpected(w_[i_]));
    return e;
  }

 private:
  Error unexpected(const std::string& word) const {
    if (word == "|")
      return errorf("line {}: {{{{{}}}}} pipes a value, which this template language does not do", a_.line, a_.inner);
    return errorf("line {}: {{{{{}}}}} has {} where nothing more was expected", a_.line, a_.inner, quote(word));
  }

  Result<Expr> command() {
    // A function is recognised only at the start of an action's expression or right after an
    // opening parenthesis. So not (eq .a .b) is read, while not eq .a .b fails because eq is taken
    // as an operand.
    if (isFunction(w_[i_])) {
      Expr call;
      call.kind = Expr::Kind::Call;
      call.function = w_[i_++];
      while (i_ < w_.size() && w_[i_] != ")") {
        VESK_ASSIGN_OR_RETURN(Expr arg, operand());
        call.args.push_back(std::move(arg));
      }
      std::size_t n = call.args.size();
      // Renderer::call indexes its arguments without checking how many there are, so these counts
      // must hold here: one for not and len, exactly two for ne, two or more for and, or and eq.
      bool oneArg = call.function == "not" || call.function == "len";
      if (oneArg && n != 1) {
        return fail(
            errorf("line {}: {} takes one value, and {{{{{}}}}} gives it {}", a_.line, call.function, a_.inner, n));
      }
      if (!oneArg && n < 2) {
        return fail(errorf("line {}: {} takes two values or more, and {{{{{}}}}} gives it {}", a_.line, call.function,
                           a_.inner, n));
      }
      if (call.function == "ne" && n != 2) {
        return fail(errorf("line {}: ne takes two values, and {{{{{}}}}} gives it {}", a_.line, a_.inner, n));
      }
      return call;
    }
    return operand();
  }

  Result<Expr> operand() {
    const std::string& w = w_[i_];
    if (w == "(") {
      ++i_;
      if (i_ >= w_.size() || w_[i_] == ")")
        return fail(errorf("line {}: {{{{{}}}}} has empty parentheses", a_.line, a_.inner));
      // Bounds the recursion between operand and command. The count goes down only on success,
      // which is enough because any error ends the reading of the whole template.
      if (++depth_ > Template::MaxNesting) {
        return fail(
            errorf("line {}: an action nests parentheses deeper than {} levels", a_.line, Template::MaxNesting));
      }
      VESK_ASSIGN_OR_RETURN(Expr e, command());
      --depth_;
      if (i_ >= w_.size() || w_[i_] != ")")
        return fail(errorf("line {}: {{{{{}}}}} opens a parenthesis it does not close", a_.line, a_.inner));
      ++i_;
      return e;
    }
    if (w == ")") return fail(errorf("line {}: {{{{{}}}}} closes a parenthesis it never opened", a_.line, a_.inner));
    ++i_;
    Expr e;
    if (w.front() == '"' || w.front() == '`') {
      e.kind = Expr::Kind::Literal;
      if (w.front() == '`') {
        // Backquoted text is taken as written, less its two quotes.
        e.literal = w.substr(1, w.size() - 2);
        return e;
      }
      try {
        // Double-quoted text is read as a JSON string, so the escapes allowed are those of JSON.
        e.literal = json::parse(w);
      } catch (const json::exception&) {
        return fail(
            errorf("line {}: {} in {{{{{}}}}} is not quoted text this template language reads", a_.line, w, a_.inner));
      }
      return e;
    }
    if (w == "true" || w == "false") {
      e.kind = Expr::Kind::Literal;
      e.literal = (w == "true");
      return e;
    }
    if (std::isdigit(static_cast<unsigned char>(w.front())) || w.front() == '-') {
      e.kind = Expr::Kind::Literal;
      try {
        e.literal = json::parse(w);
      } catch (const json::exception&) {
        // A failed parse becomes null, so the check below reports it with the same message.
        // Numbers follow JSON, so 01 is refused.
        e.literal = nullptr;
      }
      if (!e.literal.is_number())
        return fail(errorf("line {}: {} in {{{{{}}}}} is not a number", a_.line, w, a_.inner));
      return e;
    }
    std::string_view rest = w;
    if (rest.front() == '$') {
      e.fromRoot = true;
      rest.remove_prefix(1);
      if (rest.empty()) return e;
      if (rest.front() != '.') {
        return fail(errorf("line {}: {} in {{{{{}}}}} names a variable, and the only one is $", a_.line, w, a_.inner));
      }
    }
    if (rest.front() != '.') {
      return fail(errorf("line {}: {} in {{{{{}}}}} is not a field, a value or a function this template language knows",
                         a_.line, quote(w), a_.inner));
    }
    if (rest == ".") return e;
    rest.remove_prefix(1);
    // Takes one name per dot: .a.b gives a, then b. A doubled or trailing dot leaves an empty
    // name, which isName refuses.
    while (true) {
      auto dot = rest.find('.');
      std::string_view name = rest.substr(0, dot);
      if (!isName(name))
        return fail(errorf("line {}: {} in {{{{{}}}}} is not a field name", a_.line, quote(w), a_.inner));
      e.path.emplace_back(name);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    return e;
  }

  const Action& a_;
  std::vector<std::string> w_;
  std::size_t i_;
  int depth_ = 0;  // parentheses open around the word being read
};

// Reads the text once from front to back. pos_, line_ and trimNext_ carry over between the
// recursive list and control calls, so a nested block goes on exactly where its opening action
// ended.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<NodePtr> all() {
    std::string stop;
    Action at;
    VESK_ASSIGN_OR_RETURN(auto body, list(stop, &at));
    // A control word left over at the top level has no open block to belong to.
    if (!stop.empty()) return fail(errorf("line {}: {{{{{}}}}} closes nothing", at.line, at.inner));
    auto root = std::make_shared<Node>();
    root->body = std::move(body);
    return NodePtr(root);
  }

 private:
  // The nodes up to a control word ({{else…}} or {{end}}) or the end of the text. stop says
  // which control word ended the list (empty at the end of the text); at says the action.
  Result<std::vector<NodePtr>> list(std::string& stop, Action* at) {
    std::vector<NodePtr> out;
    while (pos_ < s_.size()) {
      auto open = s_.find("{{", pos_);
      std::string_view text = s_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // The dash must be followed by a space to be a trim marker, so {{-1}} still writes the
      // number -1.
      bool trimBefore = open != std::string_view::npos && s_.substr(open + 2, 2) == "- ";
      if (trimBefore) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      }
      // Set by the previous action's closing marker and spent on the very next run of text, even
      // an empty one. With x as 1, "a {{- .x -}} b" renders as "a1b".
      if (trimNext_) {
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        trimNext_ = false;
      }
      if (!text.empty()) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Text;
        n->line = line_;
        n->text = std::string(text);
        out.push_back(n);
      }
      // Counts over the untrimmed text, so that trimming does not shift the line numbers in later
      // errors.
      countLines(pos_, open == std::string_view::npos ? s_.size() : open);
      if (open == std::string_view::npos) {
        pos_ = s_.size();
        break;
      }
      VESK_ASSIGN_OR_RETURN(Action a, action(open));
      // The comment leaves no node, but its trim markers have already taken effect.
      if (a.inner.starts_with("/*")) continue;  // a comment
      VESK_ASSIGN_OR_RETURN(auto ws, words(a));
      if (ws.empty()) return fail(errorf("line {}: {{{{}}}} is empty", a.line));
      const std::string& first = ws.front();
      if (first == "end" || first == "else") {
        if (first == "end" && ws.size() > 1)
          return fail(errorf("line {}: {{{{{}}}}} has more than end", a.line, a.inner));
        // Hands over the whole action, not just its first word, so that control can tell a plain
        // else from else if. It is exactly "end" for an end, since inner is trimmed and further
        // words were refused above.
        stop = a.inner;
        if (at != nullptr) *at = a;
        return out;
      }
      if (first == "if" || first == "range" || first == "with") {
        auto n = std::make_shared<Node>();
        VESK_TRY(control(*n, a, std::move(ws)));
        out.push_back(n);
        continue;
      }
      // Refused by name for a clearer message; ExprReader would otherwise report them as unknown
      // words.
      if (first == "define" || first == "template" || first == "block" || first == "break" || first == "continue") {
        return fail(errorf("line {}: {{{{{}}}}} is not something this template language has", a.line, a.inner));
      }
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::Action;
      n->line = a.line;
      n->text = a.inner;
      VESK_ASSIGN_OR_RETURN(n->pipe, ExprReader(a, std::move(ws), 0).pipeline());
      out.push_back(n);
    }
    // The caller may pass the same string for a second list. Without clearing it, the "else" from
    // the first would remain and a missing end would go unnoticed.
    stop.clear();
    return out;
  }

  // if, range and with, up to their {{end}}; an {{else if …}} nests another if in the else part.
  Status control(Node& n, const Action& a, std::vector<std::string> ws) {
    // Each block (and each else if, which is a block inside the else part) is read by a call
    // of its own.
    if (++depth_ > Template::MaxNesting) {
      return fail(errorf("line {}: this {} is nested deeper than {} blocks", a.line, ws.front(), Template::MaxNesting));
    }
    // Lowers the depth on every way out, including the early returns inside the macros.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    std::string word = ws.front();
    n.kind = word == "if" ? Node::Kind::If : word == "range" ? Node::Kind::Range : Node::Kind::With;
    n.line = a.line;
    n.text = a.inner;
    // Starts at index 1 to skip the keyword, which was copied into word before ws is moved away.
    VESK_ASSIGN_OR_RETURN(n.pipe, ExprReader(a, std::move(ws), 1).pipeline());
    std::string stop;
    Action end;
    VESK_ASSIGN_OR_RETURN(n.body, list(stop, &end));
    // An empty stop means the text ran out before any end or else.
    if (stop.empty()) return fail(errorf("line {}: {{{{{}}}}} is never closed by {{{{end}}}}", a.line, a.inner));
    if (stop == "end") return {};
    // An else: plain, or "else if …" / "else with …" which chains.
    VESK_ASSIGN_OR_RETURN(auto elseWords, words(end));
    if (elseWords.size() == 1) {
      VESK_ASSIGN_OR_RETURN(n.otherwise, list(stop, &end));
      if (stop.empty()) return fail(errorf("line {}: {{{{{}}}}} is never closed by {{{{end}}}}", a.line, a.inner));
      // After a plain else only end may follow, so a second else is an error.
      if (stop != "end")
        return fail(errorf("line {}: {{{{{}}}}} after {{{{else}}}} in {{{{{}}}}}", end.line, end.inner, a.inner));
      return {};
    }
    if (elseWords[1] != "if" && elseWords[1] != "with") {
      return fail(errorf("line {}: {{{{{}}}}} is not an else this template language reads", end.line, end.inner));
    }
    // In {{if .a}}1{{else if .b}}2{{end}} the chained block reads up to the single end, which
    // closes both. That is why this call returns without looking for an end of its own.
    auto chained = std::make_shared<Node>();
    elseWords.erase(elseWords.begin());
    Action inner = end;
    // Cuts the action's text to start at the chained keyword, so "else if .b" is reported as "if
    // .b".
    inner.inner = end.inner.substr(end.inner.find(elseWords.front()));
    VESK_TRY(control(*chained, inner, std::move(elseWords)));
    n.otherwise.push_back(chained);
    return {};
  }

  // The action starting at open; pos_ moves past it.
  Result<Action> action(std::size_t open) {
    Action a;
    // Taken before the action's own line breaks are counted, so errors point to where it opens.
    a.line = line_;
    std::size_t i = open + 2;
    // Comments are scanned apart, because quotes or }} inside one must not affect where it ends.
    bool comment = s_.substr(i).starts_with("/*") || s_.substr(i).starts_with("- /*");
    std::size_t close = std::string_view::npos;
    if (comment) {
      auto end = s_.find("*/", i);
      if (end != std::string_view::npos) close = s_.find("}}", end + 2);
    } else {
      // A }} inside quoted text does not close the action: {{"}}"}} closes at the second pair.
      char quoteChar = 0;
      for (std::size_t j = i; j + 1 < s_.size(); ++j) {
        char c = s_[j];
        if (quoteChar != 0) {
          if (quoteChar == '"' && c == '\\') ++j;
          else if (c == quoteChar) quoteChar = 0;
          continue;
        }
        if (c == '"' || c == '`') quoteChar = c;
        else if (c == '}' && s_[j + 1] == '}') {
          close = j;
          break;
        }
      }
    }
    if (close == std::string_view::npos)
      return fail(errorf("line {}: an action opened with {{{{ is never closed", line_));
    std::string_view inner = s_.substr(i, close - i);
    if (inner.starts_with("- ")) inner.remove_prefix(2);
    if (inner.ends_with(" -")) {
      inner.remove_suffix(2);
      // Remembered for the next run of text, which list has not reached yet.
      trimNext_ = true;
    }
    a.inner = std::string(trimSpace(inner));
    countLines(open, close + 2);
    pos_ = close + 2;
    return a;
  }

  void countLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < s_.size(); ++i) {
      if (s_[i] == '\n') ++line_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool trimNext_ = false;
  int depth_ = 0;  // blocks open around the text being read
};

// ---------------------------------------------------------------- rendering

// A value while rendering: a reference into the data, or one of its own.
struct Value {
  // Points into the data or at a literal in the tree to avoid copying, so both must outlive the
  // value. When it is null, own holds a computed result.
  const json* ref = nullptr;
  json own;
  const json& get() const { return ref != nullptr ? *ref : own; }
};

// False for null, false, zero, empty text and empty lists or records. Text such as "0" or "false"
// is not empty and so is true.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "nothing";
    case json::value_t::boolean: return "true or false";
    case json::value_t::string: return "text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "a record";
    default: return "a number";
  }
}

// Null writes nothing and text is written without quotes; booleans, integers, lists and records
// are written as compact JSON.
void writeValue(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null: return;
    case json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Whole floats print as integers, so 3.0 writes 3 and 2.5 stays 2.5. The bound keeps the
      // cast within the range of int64_t.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        out += fmt::format("{}", static_cast<int64_t>(d));
      } else {
        out += fmt::format("{}", d);
      }
      return;
    }
    default: out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Made anew for each Render, since steps_ adds up over the whole walk.
class Renderer {
 public:
  Renderer(const json& root, Template::Escape escape) : root_(root), escape_(escape) {}

  Status list(const std::vector<NodePtr>& nodes, const json& dot, std::string& out) {
    for (const auto& n : nodes) {
      VESK_TRY(node(*n, dot, out));
      // Checked after each node, so the output may pass the limit by what the last node wrote
      // before rendering stops.
      if (out.size() > Template::MaxOutput) {
        return fail(
            errorf("line {}: the template writes more than {} bytes, and is stopped", n->line, Template::MaxOutput));
      }
    }
    return {};
  }

 private:
  Status node(const Node& n, const json& dot, std::string& out) {
    // Repeated nodes count each time: a range over 100 items with three plain nodes in its body
    // takes 1 + 300 steps.
    if (++steps_ > Template::MaxSteps) {
      return fail(errorf("line {}: the template takes more than {} steps to render, and is stopped", n.line,
                         Template::MaxSteps));
    }
    switch (n.kind) {
      case Node::Kind::List: return list(n.body, dot, out);
      case Node::Kind::Text: out += n.text; return {};
      case Node::Kind::Action: {
        VESK_ASSIGN_OR_RETURN(Value v, eval(n.pipe, dot, n));
        // Only values written by actions are escaped; the template's own text goes out as it is.
        if (escape_ == Template::Escape::HTML) {
          std::string raw;
          writeValue(v.get(), raw);
          out += escapeHTML(raw);
        } else {
          writeValue(v.get(), out);
        }
        return {};
      }
      case Node::Kind::If: {
        VESK_ASSIGN_OR_RETURN(Value v, eval(n.pipe, dot, n));
        return list(truthy(v.get()) ? n.body : n.otherwise, dot, out);
      }
      case Node::Kind::With: {
        VESK_ASSIGN_OR_RETURN(Value v, eval(n.pipe, dot, n));
        // The value becomes the dot for the body, while the else part keeps the outer dot.
        if (truthy(v.get())) return list(n.body, v.get(), out);
        return list(n.otherwise, dot, out);
      }
      case Node::Kind::Range: {
        // v has to live through the loop, because items and each item refer into it.
        VESK_ASSIGN_OR_RETURN(Value v, eval(n.pipe, dot, n));
        const json& items = v.get();
        if (!items.is_null() && !items.is_array() && !items.is_object()) {
          return fail(errorf("line {}: {{{{{}}}}} goes through {}, which is {} and not a list", n.line, n.text,
                             describe(n.pipe), kindOf(items)));
        }
        // Null also counts as empty here, so a null list renders the else part.
        if (items.empty()) return list(n.otherwise, dot, out);
        // For a record this goes through the values in key order; the keys themselves are not
        // available to the body.
        for (const auto& item : items) VESK_TRY(list(n.body, item, out));
        return {};
      }
    }
    return {};
  }

  static std::string describe(const Expr& e) {
    if (e.kind != Expr::Kind::Field) return "its value";
    std::string s = e.fromRoot ? "$" : "";
    for (const auto& p : e.path) s += "." + p;
    return s.empty() ? "." : s;
  }

  // Follows the path one name at a time from the root or the dot. A missing field is an error that
  // lists the fields present, whereas a field that is there and null is a normal value.
  Result<Value> eval(const Expr& e, const json& dot, const Node& n) {
    switch (e.kind) {
      case Expr::Kind::Literal: return Value{&e.literal, {}};
      case Expr::Kind::Field: {
        const json* v = e.fromRoot ? &root_ : &dot;
        for (const auto& name : e.path) {
          if (!v->is_object()) {
            return fail(errorf("line {}: {{{{{}}}}} reads the field {} of {}, which has no fields", n.line, n.text,
                               quote(name), kindOf(*v)));
          }
          auto it = v->find(name);
          if (it == v->end()) {
            std::vector<std::string> known;
            for (const auto& [k, _] : v->items()) known.push_back(k);
            return fail(errorf("line {}: {{{{{}}}}} reads the field {}, and there is none — the fields here are {}",
                               n.line, n.text, quote(name), listed(known, true)));
          }
          v = &*it;
        }
        return Value{v, {}};
      }
      case Expr::Kind::Call: return call(e, dot, n);
    }
    return Value{};
  }

  Result<bool> equal(const json& a, const json& b, const Node& n) {
    // Numbers are compared as doubles, so 1 equals 1.0 although JSON holds them as different
    // types.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    // Null may be compared with any kind and equals only null; other mixed kinds are an error
    // rather than false.
    if (a.type() != b.type() && !a.is_null() && !b.is_null()) {
      return fail(errorf("line {}: {{{{{}}}}} compares {} with {}", n.line, n.text, kindOf(a), kindOf(b)));
    }
    return a == b;
  }

  Result<Value> call(const Expr& e, const json& dot, const Node& n) {
    std::vector<Value> args;
    args.reserve(e.args.size());
    const std::string& f = e.function;
    // and/or stop at the first value that decides them.
    if (f == "and" || f == "or") {
      for (std::size_t i = 0; i < e.args.size(); ++i) {
        VESK_ASSIGN_OR_RETURN(Value v, eval(e.args[i], dot, n));
        bool t = truthy(v.get());
        // Returns the deciding value itself, not true or false, so or .name "none" gives the name
        // or the fallback. Later arguments are not evaluated, and a missing field in them goes
        // unreported.
        if ((f == "and" && !t) || (f == "or" && t) || i + 1 == e.args.size()) return v;
      }
    }
    for (const auto& a : e.args) {
      VESK_ASSIGN_OR_RETURN(Value v, eval(a, dot, n));
      args.push_back(std::move(v));
    }
    Value out;
    if (f == "not") {
      out.own = !truthy(args[0].get());
    } else if (f == "len") {
      const json& v = args[0].get();
      // The length of text is in bytes, so a character outside ASCII counts more than once in
      // UTF-8. Null has length 0.
      if (v.is_string()) out.own = v.get_ref<const std::string&>().size();
      else if (v.is_array() || v.is_object() || v.is_null()) out.own = v.size();
      else return fail(errorf("line {}: {{{{{}}}}} asks the length of {}", n.line, n.text, kindOf(v)));
    } else if (f == "eq") {
      bool any = false;
      // True when the first value equals any of the others: eq .kind "a" "b" holds for "b" at i =
      // 2. It stops at the first match, so kinds after that are not compared.
      for (std::size_t i = 1; i < args.size() && !any; ++i) {
        VESK_ASSIGN_OR_RETURN(any, equal(args[0].get(), args[i].get(), n));
      }
      out.own = any;
    } else if (f == "ne") {
      VESK_ASSIGN_OR_RETURN(bool same, equal(args[0].get(), args[1].get(), n));
      out.own = !same;
    }
    return out;
  }

  const json& root_;
  Template::Escape escape_;
  std::size_t steps_ = 0;  // nodes visited so far
};

}  // namespace

Result<Template> Template::Parse(std::string_view text, Escape escape) {
  Reader reader(text);
  auto root = reader.all();
  if (!root) return fail(root.error());
  Template t;
  t.root_ = *root;
  t.escape_ = escape;
  return t;
}

Result<std::string> Template::Render(const nlohmann::json& data) const {
  std::string out;
  // A template that did not come from Parse has no tree and renders as empty text.
  if (!root_) return out;
  Renderer r(data, escape_);
  // The data is both the root and the first dot. On an error the partly written output is dropped.
  VESK_TRY(r.list(root_->body, data, out));
  return out;
}

// Looks at each input character once, so the & of an entity just written is not escaped again: a<b
// becomes a&lt;b.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vesk::catalogue
