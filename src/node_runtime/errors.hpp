// Error texts shared by the runtime actions, and the parameter reading of their readers
// (requests.hpp).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

#include "common/c_text.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace node_runtime {

inline constexpr std::string_view kSessionClosed = "运行环境已关闭";
inline constexpr std::string_view kUnknownAction = "未知的本地运行操作";
inline constexpr std::string_view kNoEventChannel = "缺少事件通道";
inline constexpr std::string_view kShuttingDown = "客户端正在退出";
inline constexpr std::string_view kWorkspaceMismatch = "Agent 工作目录与会话不匹配";
inline constexpr std::string_view kOutsideProject = "路径超出项目目录";
inline constexpr std::string_view kInvalidPath = "项目路径无效";
inline constexpr std::string_view kNotRegularFile = "目标不是普通文件";
inline constexpr std::string_view kTargetChanged = "文件的实际路径已改变，请重新授权。";
inline constexpr std::string_view kNeedsApproval = "项目目录外的文件需要单次授权。";
inline constexpr std::string_view kPathNotDisplayable = "文件路径无法显示";
inline constexpr std::string_view kPathTooLong = "路径过长";
inline constexpr std::string_view kPathTooDeep = "路径层级过深";

// The required text parameter `key` of an action; "缺少参数 <key>" when it is missing or not
// a JSON string.
inline common::Result<std::string> value(const boost::json::value& params, std::string_view key) {
  return common::text(params, key);
}

// The required path parameter `key`: the errors of value(), then "路径包含空字符" when it
// holds a NUL byte.
inline common::Result<std::string> path_value(const boost::json::value& params, std::string_view key) {
  return common::path_text(params, key);
}

}  // namespace node_runtime
