// A small text template language, the one operators write roster files in, rendered over a
// JSON value:
//
//   {{.Field}} {{.A.B}} {{.}}           a field of the current value, a field of a field, the value
//   {{$}} {{$.Field}}                   the value the template was given, and its fields
//   {{range .List}}…{{else}}…{{end}}    each item of a list (or each value of an object, in key
//                                       order) as the current value; the else part when empty
//   {{if PIPE}}…{{else if PIPE}}…{{else}}…{{end}}
//   {{with PIPE}}…{{else}}…{{end}}      the value as the current one, when it is not empty
//   eq A B…  ne A B  not A  and A B…  or A B…  len A     functions, with arguments as above or
//                                       "quoted text", numbers, true and false
//   {{/* a comment */}}  {{- … -}}     trimming the white space before or after an action
//
// Literal text is kept byte for byte. A field that does not exist is an error naming it, never
// empty text. In the HTML mode every value written is escaped (&, <, >, ", '); literal text of
// the template is not.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vesk::catalogue {

class Template {
 public:
  enum class Escape { None, HTML };

  // Bounds that keep a hostile template from exhausting the stack, the time or the memory of
  // whoever reads or renders it: blocks (if, range, with, else if) and parentheses nested
  // deeper than MaxNesting are refused when the template is read; a rendering that visits more
  // than MaxSteps actions and texts, or writes more than MaxOutput bytes, stops with an error.
  static constexpr int MaxNesting = 100;
  static constexpr std::size_t MaxSteps = 2'000'000;
  static constexpr std::size_t MaxOutput = 16 << 20;

  // Reads a template. A template that does not parse fails with the line and what is wrong.
  static Result<Template> Parse(std::string_view text, Escape escape = Escape::None);

  // The text for a value. Fails naming the line and the field when a field is missing, or when
  // a value cannot be used as an action asks (ranging over a number, reading a field of text).
  Result<std::string> Render(const nlohmann::json& data) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
  Escape escape_ = Escape::None;
};

// The text with &, <, >, " and ' written as HTML character references.
std::string escapeHTML(std::string_view text);

}  // namespace vesk::catalogue
