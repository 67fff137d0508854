// Results and error texts shared by every module.
//
// Every fallible operation returns Result<T>: the value, or the user-facing error text that
// IPC commands and bridge replies pass to the page unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace common {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// Shorthand for returning an error text: `return common::fail("...")`.
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// The answer of a module port that this build does not provide (a bridge started without the
// application): kNotProvided followed by the bridge method's name.
inline constexpr std::string_view kNotProvided = "本地服务未提供此功能：";
inline std::unexpected<std::string> not_provided(std::string_view method) {
  return fail(std::string(kNotProvided) + std::string(method));
}

// The text of a poisoned lock (see Guarded<T>).
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// "<system message> (os error N)".
std::string os_error(int errnum);
// os_error(errno).
std::string last_os_error();
// The display text of an error code: os_error for system and generic codes, the message
// otherwise.
std::string err(const std::error_code& ec);
// The display text of an exception.
std::string err(const std::exception& e);

// The text "缺少参数 <key>" of a missing or malformed argument (common::text() in json.hpp
// gives it for a required string member).
std::string missing_parameter(std::string_view key);

}  // namespace common
