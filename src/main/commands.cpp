#include "main/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include "common/runtime.hpp"
#include "main/bridge_stub.hpp"
#include "main/directory_access.hpp"

namespace app {

namespace asio = boost::asio;
using desktop::ipc::Invocation;

namespace {

// Reads every argument in table order; the first error rejects the call.
#define QVX_ARG(var, expr)            \
  auto var = (expr);                  \
  if (!var) {                         \
    call.reject(var.error());         \
    co_return;                        \
  }

asio::awaitable<void> not_wired(Invocation call, std::string_view what) {
  call.reject(std::string(what) + "尚未接入");
  co_return;
}

const std::vector<CommandSpec>& build_table() {
  static const std::vector<CommandSpec> table = {
      {"bridge_info",
       [](App& app, Invocation& call) {
         auto retry = call.optional<bool>("retry");
         if (!retry) return call.reject(retry.error());
         auto& state = app.states.get<bridge::BridgeState>();
         if (retry->value_or(false)) (void)bridge::retry(state);
         call.resolve(bridge::bridge_info(state));
       },
       nullptr},
      {"capture_frame", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(source, call.get<std::string>("source"));
         QVX_ARG(width, call.get<std::uint32_t>("width"));
         co_await not_wired(std::move(call), "屏幕捕获");
       }},
      {"desktop_call", nullptr,
       [](App& app, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(name, call.get<std::string>("name"));
         QVX_ARG(data, call.get<boost::json::value>("data"));
         call.answer(co_await desktop_call(app, std::move(*name), std::move(*data)));
       }},
      {"directory_access_respond",
       [](App& app, Invocation& call) {
         const std::string window = call.window_label();
         auto id = call.get<std::string>("id");
         if (!id) return call.reject(id.error());
         auto allowed = call.get<bool>("allowed");
         if (!allowed) return call.reject(allowed.error());
         auto done = app.states.get<directory_access::DirectoryAccessState>().respond(window, *id, *allowed);
         if (!done) return call.reject(done.error());
         call.resolve(nullptr);
       },
       nullptr},
      {"download_update", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(url, call.get<std::string>("url"));
         QVX_ARG(filename, call.get<std::string>("filename"));
         QVX_ARG(progress, call.channel("onProgress"));
         progress->close();
         co_await not_wired(std::move(call), "安装包下载");
       }},
      {"local_environment", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(action, call.get<std::string>("action"));
         QVX_ARG(kind, call.optional<std::string>("kind"));
         QVX_ARG(path, call.optional<std::string>("path"));
         QVX_ARG(source, call.optional<boost::json::value>("source"));
         QVX_ARG(packages, call.optional<std::vector<std::string>>("packages"));
         QVX_ARG(locale, call.optional<std::string>("locale"));
         co_await not_wired(std::move(call), "本地环境管理");
       }},
      {"mcp_discover_tools", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(config, call.get<boost::json::object>("config"));
         const auto* command = config->if_contains("command");
         if (command == nullptr || !command->is_string()) {
           call.reject(call.argument_error("config", "missing field `command`"));
           co_return;
         }
         co_await not_wired(std::move(call), "MCP 工具发现");
       }},
      {"project_directory_change", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> { co_await not_wired(std::move(call), "项目目录"); }},
      {"project_directory_info", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> { co_await not_wired(std::move(call), "项目目录"); }},
      {"project_directory_open", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> { co_await not_wired(std::move(call), "项目目录"); }},
      {"storage_backup_path", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> { co_await not_wired(std::move(call), "聊天存储"); }},
      {"storage_batch", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(operations, call.get<std::vector<boost::json::value>>("operations"));
         co_await not_wired(std::move(call), "聊天存储");
       }},
      {"storage_batch_raw", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(bytes, call.bytes("存储请求包含无效的二进制数据"));
         co_await not_wired(std::move(call), "聊天存储");
       }},
      {"storage_cancel_exit", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(message, call.optional<std::string>("message"));
         QVX_ARG(generation, call.optional<std::uint64_t>("generation"));
         co_await not_wired(std::move(call), "聊天存储");
       }},
      {"storage_finish_exit", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> {
         QVX_ARG(generation, call.optional<std::uint64_t>("generation"));
         co_await not_wired(std::move(call), "聊天存储");
       }},
      {"storage_pick_directory", nullptr,
       [](App&, Invocation call) -> asio::awaitable<void> { co_await not_wired(std::move(call), "聊天存储"); }},
  };
  return table;
}

#undef QVX_ARG

}  // namespace

const std::vector<CommandSpec>& command_table() { return build_table(); }

bool dispatch(App& app, Invocation& call) {
  const std::string_view name = call.command();
  for (const auto& spec : command_table()) {
    if (spec.name.size() != name.size() || spec.name != name) continue;
    if (spec.run_inline) {
      spec.run_inline(app, call);
    } else {
      asio::co_spawn(runtime::global().executor(), spec.run_task(app, std::move(call)), asio::detached);
    }
    return true;
  }
  return false;
}

}  // namespace app
