/*
 * Builds the script text that page_shim() hands out. The template kShim holds marks where the
 * scheme names belong, and with_schemes() fills them from kAppScheme and kScheme, so the script
 * uses the names the C++ side defines. The text is built on the first call and shared by later
 * ones.
 */
#include "desktop/shim.hpp"

#include <string>
#include <utility>

#include "desktop/app_scheme.hpp"
#include "desktop/ipc_types.hpp"

namespace desktop::ipc {

namespace {

// Outside the app origin, or when the object already exists, the script defines nothing. It binds
// fetch at once, so a later replacement of window.fetch does not affect invoke(). Bytes are posted
// as they are, anything else as JSON, with undefined args sent as {}. An empty text reply resolves
// to null, and a reply with an error status rejects with its body text. runCallback drops a once
// entry before calling it, so a nested call with that id does nothing.
constexpr std::string_view kShim = R"JS((function () {
  "use strict";
  if (location.protocol !== "@APP_SCHEME@:" || location.host !== "localhost") return;
  if (Object.prototype.hasOwnProperty.call(window, "__QVX_INTERNALS__")) return;
  var callbacks = new Map();
  var nextId = 1 + Math.floor(Math.random() * 1000000);
  var nativeFetch = window.fetch.bind(window);
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, payload) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(payload);
  }
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    var headers = new Headers((options && options.headers) || {});
    var body;
    if (isBytes(args)) {
      headers.set("Content-Type", "application/octet-stream");
      body = args;
    } else {
      headers.set("Content-Type", "application/json");
      body = JSON.stringify(args);
    }
    return nativeFetch("@IPC_SCHEME@://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      headers: headers,
      body: body
    }).then(function (response) {
      var type = response.headers.get("Content-Type") || "";
      if (!response.ok) {
        return response.text().then(function (text) { throw text; });
      }
      if (type.indexOf("application/octet-stream") === 0) return response.arrayBuffer();
      return response.text().then(function (text) { return text.length ? JSON.parse(text) : null; });
    }, function (error) {
      throw String(error && error.message ? error.message : error);
    });
  }
  Object.defineProperty(window, "__QVX_INTERNALS__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback
    }),
    configurable: true,
    enumerable: false,
    writable: false
  });
})();
)JS";

// kShim with the scheme names filled in.
std::string with_schemes() {
  std::string shim(kShim);
  for (const auto& [mark, scheme] : {std::pair{std::string_view("@APP_SCHEME@"), kAppScheme},
                                     std::pair{std::string_view("@IPC_SCHEME@"), kScheme}}) {
    for (auto at = shim.find(mark); at != std::string::npos; at = shim.find(mark, at)) {
      shim.replace(at, mark.size(), scheme);
      // Continues behind the inserted name, so replaced text is not searched again.
      at += scheme.size();
    }
  }
  return shim;
}

}  // namespace

std::string_view page_shim() {
  // Initialised once even when threads race here; the returned view stays valid because the string
  // is static.
  static const std::string shim = with_schemes();
  return shim;
}

}  // namespace desktop::ipc
