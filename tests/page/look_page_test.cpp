// The page's look in the window of a Chinese desktop session (ctest runs this suite with
// QVX_PAGE_SESSION_LANG=zh_CN.UTF-8): code is drawn in a monospaced font wherever the page shows
// it. In such a session fontconfig answers a family it lacks with the proportional CJK sans, and
// WebKitGTK takes that answer. Keeps pictures of the window under build/test-artifacts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "dev_service.hpp"
#include "page_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::fill;
using page_test::js_string;
using page_test::page;

const fs::path kPictures = fs::path(QVX_BINARY_DIR) / "../test-artifacts";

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

// Script that answers an element of a hidden fragment `html` added to the shown view: the one
// matching `selector`. For places whose components need a state the test cannot give (an
// approval waiting, a block card), drawn with the classes those components give them.
std::string made(const std::string& html, const std::string& selector) {
  return "const holder = document.createElement('div'); holder.dataset.look = '1';"
         "holder.style.cssText = 'position:absolute;left:-9999px;top:0';"
         "holder.innerHTML = " + js_string(html) + ";"
         "document.querySelector('[data-view]').append(holder);"
         "return holder.querySelector(" + js_string(selector) + ");";
}

struct Place {
  std::string name;
  // Script that answers the element showing code in this place.
  std::string element;
};

void expect_monospaced(const Place& place) {
  SCOPED_TRACE(place.name);
  const json::value found = evaluate_json(std::string(kMeasure) + "const element = (() => {" + place.element +
                                          "})(); if (!element) return null; const m = measure(element); "
                                          "element.closest('[data-look]')?.remove(); return m;");
  ASSERT_TRUE(found.is_object()) << "no element: " << json::serialize(found);
  const double narrow = found.at("narrow").to_number<double>();
  const double wide = found.at("wide").to_number<double>();
  ASSERT_GT(wide, 0.0);
  EXPECT_LE(wide - narrow, 0.1 * wide) << json::serialize(found);
}

void sign_in_and_ask(const page_test::DevService& service) {
  // The page in Chinese, as it is in a Chinese session (the web view reports the language of the
  // process's locale, which a machine without zh_CN.UTF-8 cannot set).
  ASSERT_TRUE(page().evaluate(
      "localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: 'zh-CN'}}}));"));
  ASSERT_NO_FATAL_FAILURE(page_test::open_chat_signed_out(service));
  ASSERT_TRUE(page().wait_for("document.documentElement.lang === 'zh-cmn-Hans'"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"sign-in\"]') !== null"));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"sign-in\"] input[name=\"email\"]", "look@example.test") +
                              fill("[data-testid=\"sign-in\"] input[name=\"code\"]", "123456") +
                              click("[data-action=\"sign-in\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"signed-in-user\"]') !== null"));
  ASSERT_TRUE(page().evaluate(fill("[data-testid=\"composer\"]", "展示一段代码")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]')?.disabled === false"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"send\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-action=\"send\"]') !== null && "
                              "document.querySelector('[data-role=\"assistant\"] .qvx-code code') !== null",
                              30s));
}

TEST(LookPage, CodeIsMonospacedInEveryPlaceThePageShowsItInAChineseSession) {
  const char* lang = std::getenv("LANG");
  ASSERT_TRUE(lang != nullptr && std::string(lang).starts_with("zh_CN"))
      << "run through ctest, which gives the suite QVX_PAGE_SESSION_LANG=zh_CN.UTF-8";
  page_test::DevService service;
  ASSERT_TRUE(service.running()) << "the development service did not start (node on PATH?)";
  ASSERT_NO_FATAL_FAILURE(sign_in_and_ask(service));

  const Place chat_places[] = {
      {"a reply's code block", "return document.querySelector('[data-role=\"assistant\"] .qvx-code code');"},
      {"inline code in a reply", made(R"(<div class="qvx-reply"><div class="qvx-md"><p><code>x</code></p></div></div>)", "p code")},
      {"a block card's body", made(R"(<div class="qvx-block"><pre class="qvx-block-body">x</pre></div>)", ".qvx-block-body")},
      {"a tool approval's path", made(R"(<p class="qvx-permission-path">x</p>)", ".qvx-permission-path")},
      {"a tool approval's arguments", made(R"(<pre class="qvx-permission-args">x</pre>)", ".qvx-permission-args")},
      // The code editor and the terminals draw in the list itself.
      {"the code font list", made(R"HTML(<span style="font-family: var(--qvx-font-code)">x</span>)HTML", "span")},
      // Code of no class of its own (the preview's empty state among them).
      {"a plain code element", made("<p><code>x</code></p>", "code")},
  };
  for (const Place& place : chat_places) expect_monospaced(place);
  for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{1024, 768}}) {
    ASSERT_TRUE(page_test::resize_window(width, height));
    EXPECT_TRUE(page_test::keep_window_picture(kPictures / ("look-zh-chat-" + std::to_string(width) + "x" +
                                                            std::to_string(height) + ".png")));
  }

  ASSERT_TRUE(page().open("#/mcp/editor", "mcp-editor"));
  expect_monospaced({"the MCP editor's field", "return document.querySelector('.qvx-mcp-input');"});
  EXPECT_TRUE(page_test::keep_window_picture(kPictures / "look-zh-mcp-editor-1024x768.png"));
}

}  // namespace
