// The page's look in the window of a Chinese desktop session (ctest runs this suite with
// QVX_PAGE_SESSION_LANG=zh_CN.UTF-8): code is drawn in a monospaced font wherever the page shows
// it. In such a session fontconfig answers a family it lacks with the proportional CJK sans, and
// WebKitGTK takes that answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"

namespace {

namespace json = boost::json;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;

// Defines measure(element): the widths of a line of 24 "i" and of 24 "M" in the element's font.
constexpr const char* kMeasure = R"JS(
  const measure = (element) => {
    const style = getComputedStyle(element);
    const width = (text) => {
      const span = document.createElement('span');
      for (const name of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle']) span.style[name] = style[name];
      span.style.whiteSpace = 'pre';
      span.textContent = text;
      document.body.append(span);
      const found = span.getBoundingClientRect().width;
      span.remove();
      return found;
    };
    return { narrow: width('i'.repeat(24)), wide: width('M'.repeat(24)), family: style.fontFamily };
  };
)JS";

struct Place {
  const char* name;
  const char* route;
  const char* view;
  // Script that answers the element showing code in this place: the view's own, or one made
  // with the classes the view's components give it.
  const char* element;
};

void expect_monospaced(const Place& place) {
  SCOPED_TRACE(place.name);
  ASSERT_TRUE(page().open(place.route, place.view));
  const json::value found = evaluate_json(std::string(kMeasure) + "const element = (() => {" + place.element +
                                          "})(); if (!element) return null; const m = measure(element); "
                                          "element.dataset.lookProbe === '1' && element.closest('[data-look]')?.remove(); return m;");
  ASSERT_TRUE(found.is_object()) << "no element: " << json::serialize(found);
  const double narrow = found.at("narrow").to_number<double>();
  const double wide = found.at("wide").to_number<double>();
  ASSERT_GT(wide, 0.0);
  EXPECT_LE(wide - narrow, 0.1 * wide) << json::serialize(found);
}

// A hidden fragment of `html` in the view; the element of it that matches `selector`.
std::string made(const std::string& html, const std::string& selector) {
  return "const holder = document.createElement('div'); holder.dataset.look = '1';"
         "holder.style.cssText = 'position:absolute;left:-9999px;top:0';"
         "holder.innerHTML = " + js_string(html) + ";"
         "document.querySelector('[data-view]').append(holder);"
         "const element = holder.querySelector(" + js_string(selector) + "); element.dataset.lookProbe = '1'; return element;";
}

TEST(LookPage, CodeIsMonospacedInEveryPlaceThePageShowsItInAChineseSession) {
  const char* lang = std::getenv("LANG");
  ASSERT_TRUE(lang != nullptr && std::string(lang).starts_with("zh_CN"))
      << "run through ctest, which gives the suite QVX_PAGE_SESSION_LANG=zh_CN.UTF-8";
  ASSERT_TRUE(page().open("#/", "chat"));
  // The web view reads the session's language as the page's.
  EXPECT_TRUE(page().wait_for("navigator.language.startsWith('zh')")) << *page().evaluate("return navigator.language;");

  const std::string chat_block = made(
      R"(<div class="qvx-reply"><div class="qvx-md"><div class="qvx-code"><pre><code>x</code></pre></div><p><code>x</code></p></div></div>)",
      ".qvx-code code");
  const std::string inline_code = made(R"(<div class="qvx-reply"><div class="qvx-md"><p><code>x</code></p></div></div>)", "p code");
  const std::string block_card = made(R"(<div class="qvx-block"><pre class="qvx-block-body">x</pre></div>)", ".qvx-block-body");
  const std::string tool_path = made(R"(<p class="qvx-permission-path">x</p>)", ".qvx-permission-path");
  const std::string tool_args = made(R"(<pre class="qvx-permission-args">x</pre>)", ".qvx-permission-args");
  const std::string code_list = made(R"(<span style="font-family: var(--qvx-font-code)">x</span>)", "span");
  const std::string plain_code = made("<p><code>x</code></p>", "code");
  const Place places[] = {
      {"chat code block", "#/", "chat", chat_block.c_str()},
      {"inline code in a reply", "#/", "chat", inline_code.c_str()},
      {"a block card's body", "#/", "chat", block_card.c_str()},
      {"a tool approval's path", "#/", "chat", tool_path.c_str()},
      {"a tool approval's arguments", "#/", "chat", tool_args.c_str()},
      // The code editor's and the terminals' font is the list itself.
      {"the shared code font list", "#/", "chat", code_list.c_str()},
      // Code elements of no class of their own (the preview's empty state among them).
      {"a plain code element", "#/", "chat", plain_code.c_str()},
      {"the MCP editor's field", "#/mcp/editor", "mcp-editor", "return document.querySelector('.qvx-mcp-input');"},
  };
  for (const Place& place : places) expect_monospaced(place);
}

}  // namespace
