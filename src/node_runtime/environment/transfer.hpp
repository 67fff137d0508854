// Downloading for the Node.js installer (internal to this library).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "node_runtime/environment/environment.hpp"

namespace node_runtime::environment::detail {

inline constexpr std::string_view kTooLarge = "Node 安装包超出大小限制";

// GETs `url` (TLS always verified; up to ten redirects, to https only) and returns the body.
// Fails with the HTTP client's text, with "下载失败：HTTP <status>（<url>）" for a status of 400
// or above, and with kTooLarge as soon as the body exceeds `max_bytes`.
common::Result<std::string> fetch(const std::string& url, std::chrono::seconds timeout,
                                  std::uint64_t max_bytes);

}  // namespace node_runtime::environment::detail
