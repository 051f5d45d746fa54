// The roster-file template language: what it writes, and how it refuses.
#include "catalogue/template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/manifest.h"

namespace vesk::catalogue {
namespace {

using json = nlohmann::json;

// The view shared by the rendering tests. Node equals the second entry's Name, so a comparison
// inside a loop over Names fails once and then succeeds, and Empty gives the conditions and loops
// a list with nothing in it.
const json kView = R"({
  "Node": "beta", "Suffix": "internal", "Count": 2, "Empty": [],
  "Names": [
    {"Name": "alpha", "FQDN": "alpha.internal", "Address": "10.0.0.1"},
    {"Name": "beta", "FQDN": "beta.internal", "Address": "10.0.0.2"}
  ]})"_json;

TEST(TemplateTest, RendersFieldsLoopsConditionsAndKeepsLiteralText) {
  struct Case {
    std::string text, want;
  };
  // Inside a range the dot is the current element, so $ is needed to reach the root: with Node
  // "beta", the fourth case writes "alpha " for the first name and "me " for the second. An eq
  // with several values holds if the first equals one of the others. The dashes in {{- and -}}
  // remove the white space beside them, line breaks included, so "a  ", "beta" and "  \n b " join
  // as "abetab ".
  std::vector<Case> cases{
      {"plain\ttext {  } } {\n\n", "plain\ttext {  } } {\n\n"},
      {"{{.Node}}.{{.Suffix}}", "beta.internal"},
      {"{{range .Names}}{{.Name}}={{.Address}};{{end}}", "alpha=10.0.0.1;beta=10.0.0.2;"},
      {"{{range .Names}}{{if eq .Name $.Node}}me{{else}}{{.Name}}{{end}} {{end}}", "alpha me "},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"{{if ne .Count 2}}a{{else if eq .Count 2}}b{{else}}c{{end}}", "b"},
      {"{{with .Names}}{{len .}}{{end}} {{$.Count}} {{len $.Node}}", "2 2 4"},
      {"{{if and .Names (not .Empty)}}yes{{end}}{{if or .Empty .Node}}!{{end}}", "yes!"},
      {"{{if eq .Node \"alpha\" \"beta\"}}one of them{{end}}", "one of them"},
      {"a  {{- .Node -}}  \n b {{/* a note */}}c", "abetab c"},
      {"{{$}}", kView.dump()},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    auto out = t->Render(kView);
    ASSERT_TRUE(out) << c.text << ": " << out.error().text();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(TemplateTest, RefusesWhatDoesNotParseOrNamesAMissingField) {
  struct Case {
    std::string text, want;
  };
  std::vector<Case> parse{
      {"a\n{{range .Names}}x", "line 2: {{range .Names}} is never closed by {{end}}"},
      {"{{end}}", "line 1: {{end}} closes nothing"},
      {"{{.Node", "line 1: an action opened with {{ is never closed"},
      {"{{.Node | printf}}", "line 1: {{.Node | printf}} pipes a value, which this template language does not do"},
      {"{{template \"x\"}}", "line 1: {{template \"x\"}} is not something this template language has"},
      {"{{Node}}", "line 1: \"Node\" in {{Node}} is not a field, a value or a function this template language knows"},
      {"{{eq .Node}}", "line 1: eq takes two values or more, and {{eq .Node}} gives it 1"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "line 1: {{else}} after {{else}} in {{if .A}}"},
  };
  for (const auto& c : parse) {
    auto t = Template::Parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().text(), c.want);
  }
  std::vector<Case> render{
      {"{{range .Names}}\n{{.Adress}}{{end}}",
       "line 2: {{.Adress}} reads the field \"Adress\", and there is none — the fields here are \"Address\", "
       "\"FQDN\" or \"Name\""},
      {"{{.Node.Name}}", "line 1: {{.Node.Name}} reads the field \"Name\" of text, which has no fields"},
      {"{{range .Count}}{{end}}", "line 1: {{range .Count}} goes through .Count, which is a number and not a list"},
      {"{{if eq .Node 2}}{{end}}", "line 1: {{if eq .Node 2}} compares text with a number"},
  };
  for (const auto& c : render) {
    auto t = Template::Parse(c.text);
    // Parsing has to succeed here, which shows that field names and value types are checked only
    // while rendering.
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    auto out = t->Render(kView);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().text(), c.want);
  }
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Nesting is bounded when a template is read, and work and output when it is rendered, so that
// no template can exhaust the stack, the clock or the memory of whoever composes with it.
TEST(TemplateTest, NestingWorkAndOutputAreBounded) {
  const int most = Template::MaxNesting;
  // The limits are tested in pairs, exactly at the limit and one past it. Each else-if counts as a
  // level of its own, so one if with most - 1 of them is still accepted and one more is refused.
  // The 10,000 unclosed with blocks must be refused for their depth, not for the missing ends.
  std::vector<std::pair<std::string, bool>> nesting{
      {"{{" + repeated("(", most) + ".Node" + repeated(")", most) + "}}", true},
      {"{{" + repeated("(", most + 1) + ".Node" + repeated(")", most + 1) + "}}", false},
      {"{{not " + repeated("(not ", 10'000) + ".Node" + repeated(")", 10'000) + "}}", false},
      {repeated("{{if .Node}}", most) + "x" + repeated("{{end}}", most), true},
      {repeated("{{if .Node}}", most + 1) + "x" + repeated("{{end}}", most + 1), false},
      {repeated("{{with .Names}}", 10'000), false},
      {"{{if .Empty}}" + repeated("{{else if .Empty}}", most - 1) + "{{end}}", true},
      {"{{if .Empty}}" + repeated("{{else if .Empty}}", most) + "{{end}}", false},
  };
  for (const auto& [text, ok] : nesting) {
    auto t = Template::Parse(text);
    // The text is cut short in the message because some of these templates run to many thousands
    // of characters.
    ASSERT_EQ(bool(t), ok) << text.substr(0, 40) << (t ? "" : t.error().text().substr(0, 200));
    if (!ok) {
      // Several of these texts could be refused on other grounds, so the reason is checked too.
      EXPECT_NE(t.error().text().find("nest"), std::string::npos) << t.error().text().substr(0, 200);
    }
  }

  // 20 ranges over three names: 3^20 passes, were it not stopped.
  const json three = {{"Names", {1, 2, 3}}};
  // The loops read $.Names because inside the first one the dot is a number, which has no fields.
  // Run to the end, the innermost body would be reached 3,486,784,401 times.
  std::string ranges = repeated("{{range $.Names}}", 20) + "x" + repeated("{{end}}", 20);
  auto slow = Template::Parse(ranges);
  ASSERT_TRUE(slow) << slow.error().text();
  auto out = slow->Render(three);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            fmt::format("line 1: the template takes more than {} steps to render, and is stopped", Template::MaxSteps));
  // Few steps, much text.
  std::string big = repeated("{{range $.Names}}", 8) + std::string(4096, 'x') + repeated("{{end}}", 8);
  auto wide = Template::Parse(big, Template::Escape::HTML);
  ASSERT_TRUE(wide);
  out = wide->Render(three);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            fmt::format("line 1: the template writes more than {} bytes, and is stopped", Template::MaxOutput));
}

TEST(TemplateTest, HtmlModeEscapesEveryValueButNotTheTemplate) {
  auto t = Template::Parse("<b>{{.A}}</b>{{range .L}}<i>{{.}}</i>{{end}}", Template::Escape::HTML);
  ASSERT_TRUE(t);
  auto out = t->Render(json{{"A", "a<b>&\"c'"}, {"L", {"<x>", 5}}});
  ASSERT_TRUE(out) << out.error().text();
  // The tags written in the template come through unchanged, while the same characters in a value
  // are escaped, both for a field and for a loop element. Quotes become numeric references, and
  // the number 5 has nothing to escape.
  EXPECT_EQ(*out, "<b>a&lt;b&gt;&amp;&#34;c&#39;</b><i>&lt;x&gt;</i><i>5</i>");
}

TEST(TemplateTest, TheWireguardHostsTemplateMarksThisMachine) {
  std::string text;
  // The template is taken from the manifest that is provided, not copied here, so a change to it
  // shows up in this test.
  for (const auto& m : providedManifests()) {
    if (m.Module == "vesk-wireguard") text = m.Facts.at("node-names").Template;
  }
  // An empty text would mean that no manifest matched, and the test stops here with that cause
  // instead of failing later on the output.
  ASSERT_FALSE(text.empty());
  auto t = Template::Parse(text);
  ASSERT_TRUE(t) << t.error().text();
  // The inner brace lists become JSON objects because each of their items is a pair starting with
  // a string; the list around them becomes an array. json::array() makes Machines an empty list
  // explicitly.
  json view = {{"Node", "beta"},
               {"Suffix", "internal"},
               {"Machines", json::array()},
               {"Names",
                {{{"Name", "alpha"}, {"FQDN", "alpha.internal"}, {"Address", "10.0.0.1"}, {"Account", ""}},
                 {{"Name", "beta"}, {"FQDN", "beta.internal"}, {"Address", "10.0.0.2"}, {"Account", ""}},
                 {{"Name", "gamma"}, {"FQDN", "gamma.internal"}, {"Address", "10.0.0.3"}, {"Account", ""}}}}};
  auto out = t->Render(view);
  ASSERT_TRUE(out) << out.error().text();
  // Only the entry whose name equals Node gets the trailing mark. The columns are separated by
  // tabs, so the white space in this text matters.
  EXPECT_EQ(*out,
            "# The vesk's names. This region is replaced whenever a machine joins or leaves.\n"
            "10.0.0.1\talpha.internal\talpha\n"
            "10.0.0.2\tbeta.internal\tbeta\t# this machine\n"
            "10.0.0.3\tgamma.internal\tgamma\n");
}

}  // namespace
}  // namespace vesk::catalogue
