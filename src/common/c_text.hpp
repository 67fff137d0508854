// Text that the system receives as a C string.
//
// A C string ends at its first NUL byte. A JSON text such as "..\u0000/x" passes every check
// made on the whole text ("..\u0000" is not "..") and then reaches the system as "..". So
// every text that becomes a path, a file name, a program, an argument or an environment entry
// is refused where it enters, before any other check or system call, when it holds a NUL
// byte. Text that stays bytes (file contents, replacement texts, terminal input) keeps its
// NUL bytes.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/result.hpp"

namespace common {

inline constexpr std::string_view kPathHasNul = "路径包含空字符";

// Whether `text` holds a NUL byte.
bool has_nul(std::string_view text);

// Fails with "路径包含空字符" when `path` holds a NUL byte.
Status path_without_nul(std::string_view path);

// "参数 <key> 包含空字符": the error for a parameter `key` that holds a NUL byte.
std::string nul_in_parameter(std::string_view key);

// Fails with "参数 <key> 包含空字符" when `text`, the parameter `key`, holds a NUL byte.
Status text_without_nul(std::string_view text, std::string_view key);

// The required string member `key` naming a path: the errors of text(), then
// "路径包含空字符".
Result<std::string> path_text(const boost::json::value& args, std::string_view key);

// The required string member `key` that becomes a name, a program or an argument: the errors
// of text(), then "参数 <key> 包含空字符".
Result<std::string> c_text(const boost::json::value& args, std::string_view key);

}  // namespace common
