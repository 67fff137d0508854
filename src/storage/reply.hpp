// The answer to one storage operation, and the helpers every storage file shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace storage {

// One operation's answer. Its JSON form is the record {"ok", "value", "error"} in this
// order; a success has a null error, a failure a null value.
struct Reply {
  bool ok = false;
  boost::json::value value;
  std::optional<std::string> error;

  static Reply success(boost::json::value value) { return Reply{true, std::move(value), {}}; }
  static Reply failure(std::string text) { return Reply{false, nullptr, std::move(text)}; }
};

// A batch answer: one reply per operation, or one error text for the whole batch.
using BatchResult = common::Result<std::vector<Reply>>;

// Appends the compact JSON array of `replies` to `out`.
void write_replies(std::string& out, const std::vector<Reply>& replies);

// The required string member `key` of an operation object. A missing member, a member that
// is not a string, or an operation that is not an object fails with "缺少存储参数 <key>".
common::Result<std::string_view> text(const boost::json::value& operation, std::string_view key);

// Texts shared by several storage files.
inline constexpr std::string_view kInvalidDirectory = "请选择有效的本地目录";
inline constexpr std::string_view kTargetExists = "目标数据库已存在，已停止操作以避免覆盖";

}  // namespace storage
