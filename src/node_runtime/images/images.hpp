// The runtime action "read_images": up to eight PNG, JPEG, GIF or WebP files as base64.
//
// Nothing is decoded or resized: each path is resolved (links followed), must be a regular
// file of at most 10 MiB, is recognised by its leading bytes and returned unchanged. Reading
// is not confined to the project; the page asks the user before it sends paths outside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/requests.hpp"

namespace node_runtime::images {

inline constexpr std::size_t kMaxPaths = 8;
inline constexpr std::size_t kMaxBytes = 10485760;

inline constexpr std::string_view kBadPaths = "paths 必须为包含 1 到 8 个图片路径的数组";
inline constexpr std::string_view kBadFile = "图片必须是普通文件且不超过 10MB";
inline constexpr std::string_view kGrew = "图片读取过程中发生变化，请重试";
inline constexpr std::string_view kUnsupported = "图片仅支持 PNG、JPEG、WebP 或 GIF";
inline constexpr std::string_view kUnknownFormat = "The image format could not be determined";

// The MIME type of an accepted format, recognised from the leading bytes; the failure is
// "图片仅支持 PNG、JPEG、WebP 或 GIF" for a known image format that is not accepted (TIFF, DDS,
// BMP, ICO, Radiance HDR, AVIF, OpenEXR, QOI, PNM, farbfeld), else "The image format could
// not be determined".
common::Result<std::string_view> mime_type(std::string_view bytes);

// [{"path": canonical path, "mimeType", "data": base64}] for the paths of a request, in
// request order. `root` is the session root; "/workspace" names it. The request's reader
// refuses a "paths" that is not a list of 1 to 8 items with kBadPaths. The first failing path
// ends the request: kBadPaths (an item that is not a non-blank text), the path bound errors ("路径包含空字符", "路径层级过深", "路径过长"), the system's
// text for a path that cannot be resolved, inspected or read, "图片必须是普通文件且不超过 10MB",
// "图片读取过程中发生变化，请重试" (it grew past the limit while being read) and the errors of
// mime_type(). A FIFO or device is refused without being read.
common::Result<boost::json::value> read(const std::filesystem::path& root, const requests::ReadImages& request);

}  // namespace node_runtime::images
