// The API console in the application's own web view: its local API check crosses the bridge
// from the app origin, and its examples point at the relay address the host configured.
#include <gtest/gtest.h>

#include <string>

#include "../support/http_server.hpp"
#include "page_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using page_test::page;

TEST(ApiConsole, FindsTheRelayOfThisClientAndOffersItsAddressInTheExamples) {
  ASSERT_TRUE(page().evaluate("localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: 'zh-CN'}}})); return null;"));
  ASSERT_TRUE(page().open("#/api", "api-console"));
  ASSERT_TRUE(page().wait_for(
      "document.querySelector('[data-testid=\"local-api-state\"]')?.textContent.trim() === '客户端已启动'", 20s));
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-testid=\"local-api-address\"]').textContent;"),
            "\"http://127.0.0.1:17860/api\"");
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-action=\"open-client\"]');"), "null");

  // The catalogue from the page's service address (a service of this test), fetched through
  // the host's HTTP plug-in; the examples of its model call the relay address the host
  // configured.
  test_support::HttpServer service([](const test_support::HttpServer::Request& request,
                                      test_support::HttpServer::Reply& reply) {
    if (request.target != "/service/model/api/list") {
      reply.answer(404, "not here");
      return;
    }
    reply.answer(200, R"({"code":1,"msg":"","data":{"list":[{"model":"gpt-5.1","input_price":"1.25"}]}})",
                 "Content-Type: application/json\r\n");
  });
  ASSERT_TRUE(page().evaluate("localStorage.setItem('app_service_url', " + page_test::js_string(service.url("/service")) +
                              "); document.querySelector('[data-action=\"refresh\"]').click(); return null;"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-model=\"gpt-5.1\"]') !== null", 20s));
  ASSERT_TRUE(page().evaluate(
      "document.querySelector('[data-model=\"gpt-5.1\"] [data-action=\"examples\"]').click(); return null;"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"examples-code\"]') !== null"));
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-choice=\"format\"]').value;"), "\"responses\"");
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-choice=\"address\"]').value;"),
            "\"http://127.0.0.1:17860/api\"");
  auto code = page().evaluate("return document.querySelector('[data-testid=\"examples-code\"]').textContent;");
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(code->find("http://127.0.0.1:17860/api"), std::string::npos) << *code;
  EXPECT_NE(code->find("/v1/responses"), std::string::npos) << *code;
  ASSERT_TRUE(page().evaluate("document.querySelector('[data-testid=\"api-examples\"]').closest('.qvx-modal')"
                              ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return null;"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"api-examples\"]') === null"));

  // The tab of the wallet asks for a login first.
  ASSERT_TRUE(page().evaluate("document.querySelector('[data-tab=\"wallet\"]').click(); return null;"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"api-login\"]') !== null"));
  EXPECT_EQ(*page().evaluate("return location.hash;"), "\"#/api#wallet\"");
  ASSERT_TRUE(page().evaluate("localStorage.removeItem('app_setting'); localStorage.removeItem('app_service_url'); return null;"));
}

}  // namespace
