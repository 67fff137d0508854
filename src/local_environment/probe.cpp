#include "local_environment/probe.hpp"

#include <charconv>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "host_environment/host_environment.hpp"
#include "host_environment/python_run.hpp"
#include "local_environment/settings.hpp"
#include "sys/child.hpp"

namespace local_environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using host_environment::run_python;
using host_environment::SafePath;

constexpr std::size_t kErrorChars = 2000;

constexpr std::string_view kNodeScript =
    "JSON.stringify({version:process.versions.node,path:process.execPath})";

constexpr std::string_view kPythonScript =
    "import sys,json,importlib,ssl,sqlite3\n"
    "checks=[]\n"
    "for name in ['pip','uv','mcp','httpx','requests']:\n"
    " try:\n"
    "  importlib.import_module(name); checks.append({'name':name,'available':True})\n"
    " except Exception as e:\n"
    "  checks.append({'name':name,'available':False,'error':str(e)})\n"
    "print(json.dumps({'path':sys.executable,'version':'.'.join(map(str,sys.version_info[:3])),"
    "'compatible':sys.version_info >= (3,10),'checks':checks}))";

constexpr std::string_view kPackageScript =
    "import json,sys,importlib.metadata as m\n"
    "result=[]\n"
    "for name in json.loads(sys.argv[1]):\n"
    " try: result.append({'name':name,'available':True,'version':m.version(name)})\n"
    " except m.PackageNotFoundError: result.append({'name':name,'available':False})\n"
    "print(json.dumps(result))";

// `bytes` as an error text shows them: decoded leniently, every control character written as
// "\u00XX", except (unless `one_line`) a line break, a tab, and the carriage return of "\r\n",
// which is dropped.
std::string shown(std::string_view bytes, bool one_line) {
  const std::vector<char32_t> chars = common::utf8::decode(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const bool kept = !one_line && (c == U'\n' || c == U'\t');
    if (!common::utf8::is_control(c) || kept) {
      common::utf8::append(out, c);
    } else if (!one_line && c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') {
      continue;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// An executable's name as an error text shows it: on one line.
std::string shown(const fs::path& executable) {
  return shown(executable.native(), true);
}

// output()'s text of a finished run. Only the bytes of standard error that are shown are decoded.
common::Result<std::string> answer(sys::child::RunResult done) {
  if (!done) return common::fail(std::move(done.error().text));
  if (done->timed_out) return common::fail(std::string(kCommandTimedOut));
  if (!done->success()) {
    return common::fail(shown(common::utf8::prefix_chars(done->err, kErrorChars), false));
  }
  return std::string(common::utf8::trim(common::utf8::lossy(done->out)));
}

// A probe run's answer, or why there is none.
using ProbeAnswer = std::expected<std::string, ProbeFailure>;

// The failure of a probe run of `executable` that gave no answer: "<executable> 无法运行: " and
// how it failed (the system's text when it could not be started, its standard error as
// output() gives it when it exited unsuccessfully, or its exit status when it wrote nothing
// there); a run that tells nothing about the executable keeps output()'s text and is
// inconclusive (a time-out, a registry closed under it, a system short of resources to start
// it). Its answer otherwise.
ProbeAnswer probe_answer(const fs::path& executable, sys::child::RunResult done) {
  const auto failed = [&executable](std::string_view how) {
    return std::unexpected(ProbeFailure(shown(executable) + " 无法运行: " + std::string(how)));
  };
  if (!done) {
    const sys::child::RunFailure& failure = done.error();
    if (failure.kind == sys::child::RunFailure::Kind::closed || failure.short_of_resources()) {
      return std::unexpected(ProbeFailure(failure.text, true));
    }
    return failed(failure.text);
  }
  if (done->timed_out) return std::unexpected(ProbeFailure(std::string(kCommandTimedOut), true));
  if (done->success()) return *answer(std::move(done));
  if (!done->err.empty()) return failed(answer(std::move(done)).error());
  return failed(done->exited ? "退出码 " + std::to_string(done->code) : "被信号终止");
}

// The failure of a probe whose run answered with something that does not read:
// "<executable> 的<what>无法读取: <why>".
std::unexpected<ProbeFailure> unreadable(const fs::path& executable, std::string_view what,
                                         std::string_view why) {
  return std::unexpected(ProbeFailure(shown(executable) + " 的" + std::string(what) +
                                      "无法读取: " + std::string(why)));
}

// Starts `work` on a thread of its own, or, when the system refuses one, leaves it to run
// in the thread that first waits for the result.
template <class F>
auto beside(F work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

std::uint32_t major_version(std::string_view version) {
  const std::string_view head = version.substr(0, version.find('.'));
  if (head.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : head) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

ToolCheck tool_check(const std::string& node, std::string_view tool, const ProbeLimits& limits) {
  ToolCheck check{.name = std::string(tool)};
  if (const auto script = npm_cli(node, tool)) {
    if (auto version = output(node, {script->string(), "--version"}, limits.tool, limits.children)) {
      check.version = std::move(*version);
    }
  }
  return check;
}

// The Node.js probe's run and its judgement: the record without its tools.
ProbeOutcome usable_node(std::string_view kind, const fs::path& executable,
                         const ProbeLimits& limits) {
  auto text = probe_answer(executable,
                           sys::child::run_bounded(executable, {"-p", std::string(kNodeScript)},
                                                   limits.run, true, limits.children));
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = common::json::parse(*text);
  if (!parsed) return unreadable(executable, "版本信息", parsed.error());
  const json::value* version = common::json::member(*parsed, "version");
  if (version == nullptr || !version->is_string()) return common::fail("Node.js 版本无效");
  if (major_version(version->as_string()) < 20) {
    return common::fail("Node.js 版本过旧，需要 20 或更高版本");
  }
  const json::value* path = common::json::member(*parsed, "path");
  if (path == nullptr || !path->is_string()) return common::fail("Node.js 路径无效");

  return ProbeRecord{.kind = std::string(kind),
                     .path = std::string(path->as_string()),
                     .version = std::string(version->as_string())};
}

// The npm and the npx check of `node`, run at the same time (each starts a Node.js of its
// own; one after the other when the system gives no thread), under `limits`. Waits for both
// on every way out.
struct ToolChecks {
  ToolChecks(std::string node, const ProbeLimits& limits)
      : node_(std::move(node)),
        npm_(beside([this, limits] { return tool_check(node_, "npm", limits); })),
        npx_(beside([this, limits] { return tool_check(node_, "npx", limits); })) {}
  ToolChecks(const ToolChecks&) = delete;
  ToolChecks& operator=(const ToolChecks&) = delete;
  ~ToolChecks() {
    if (npm_.valid()) npm_.wait();
    if (npx_.valid()) npx_.wait();
  }
  const std::string& node() const { return node_; }
  std::vector<ToolCheck> take() { return {npm_.get(), npx_.get()}; }

 private:
  std::string node_;
  std::future<ToolCheck> npm_;
  std::future<ToolCheck> npx_;
};

ProbeOutcome probe_node(std::string_view kind, const fs::path& executable,
                        const ProbeLimits& limits) {
  // The checks run the path Node.js reports for itself, which is almost always the
  // executable's real path: they start on that path at once, beside the version query, and
  // are only thrown away (killed) when the answer names another.
  sys::child::Registry guessed_children(limits.children);
  ProbeLimits guessed_limits = limits;
  guessed_limits.children = &guessed_children;
  auto guessed = std::make_unique<ToolChecks>(
      host_environment::canonical_or_self(executable).string(), guessed_limits);

  auto record = usable_node(kind, executable, limits);
  const bool kept = record && record->path == guessed->node();
  if (!kept) {
    guessed_children.close();
    guessed.reset();
  }
  if (!record) return record;
  if (kept) {
    record->tools = guessed->take();
  } else {
    ToolChecks checks(*record->path, limits);
    record->tools = checks.take();
  }
  return record;
}

// The catalogue's names as the package script takes them: everything from the first ">=" on
// removed, written as a compact JSON array.
std::string package_query() {
  json::array queried;
  for (const auto& name : python_packages()) {
    const std::size_t cut = name.find(">=");
    queried.emplace_back(cut == std::string::npos ? name : name.substr(0, cut));
  }
  return common::json::write(queried);
}

// A text member, or none when it is missing or of another kind.
const json::string* text_of(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// The probe script's answer, read once its "compatible" is known to be true, as the record of
// `kind` without packages; nullopt when it is not what the script writes ("path" a text or
// null, "version" a text, "checks" a list of {"name", "available", "error" when not}).
std::optional<ProbeRecord> read_probe_answer(std::string_view kind, const json::value& answer) {
  const json::object& object = answer.as_object();
  ProbeRecord record{.kind = std::string(kind)};
  const json::value* path = object.if_contains("path");
  if (path == nullptr || !(path->is_string() || path->is_null())) return std::nullopt;
  if (path->is_string()) record.path = std::string(path->get_string());
  const json::string* version = text_of(object, "version");
  const json::value* checks = object.if_contains("checks");
  if (version == nullptr || checks == nullptr || !checks->is_array()) return std::nullopt;
  record.version = std::string(*version);
  for (const json::value& entry : checks->get_array()) {
    const json::object* check = entry.if_object();
    if (check == nullptr) return std::nullopt;
    const json::string* name = text_of(*check, "name");
    const json::value* available = check->if_contains("available");
    const json::value* error = check->if_contains("error");
    if (name == nullptr || available == nullptr || !available->is_bool()) return std::nullopt;
    ModuleCheck module{.name = std::string(*name)};
    if (available->get_bool()) {
      if (error != nullptr) return std::nullopt;
    } else {
      if (error == nullptr || !error->is_string()) return std::nullopt;
      module.error = std::string(error->get_string());
    }
    record.modules.push_back(std::move(module));
  }
  return record;
}

// The package script's answer: a list of {"name", "available", "version" (a text or null) when
// available}; nullopt for anything else.
std::optional<std::vector<PackageCheck>> read_package_answer(const json::value& answer) {
  const json::array* list = answer.if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<PackageCheck> packages;
  packages.reserve(list->size());
  for (const json::value& entry : *list) {
    const json::object* package = entry.if_object();
    if (package == nullptr) return std::nullopt;
    const json::string* name = text_of(*package, "name");
    const json::value* available = package->if_contains("available");
    const json::value* version = package->if_contains("version");
    if (name == nullptr || available == nullptr || !available->is_bool()) return std::nullopt;
    PackageCheck check{.name = std::string(*name), .installed = available->get_bool()};
    if (check.installed) {
      if (version == nullptr || !(version->is_string() || version->is_null())) return std::nullopt;
      if (version->is_string()) check.version = std::string(version->get_string());
    } else if (version != nullptr) {
      return std::nullopt;
    }
    packages.push_back(std::move(check));
  }
  return packages;
}

// One run of `script` (with `args` after it) by the interpreter, as probe_answer() judges it: its
// exit status, its whole standard output and its own time-out.
ProbeAnswer script_run(const fs::path& executable, std::string_view script,
                       const std::vector<std::string>& args, const ProbeLimits& limits) {
  std::vector<std::string> line{"-c", std::string(script)};
  line.insert(line.end(), args.begin(), args.end());
  SafePath how = SafePath::kFlag;
  return probe_answer(executable, run_python(executable, line, limits.run, limits.children, how));
}

// The package run of one probe, started beside its probe run: it does not depend on the probe
// run's answer, which only decides whether its outcome is used. Its own registry ends it when
// that answer makes it needless. Waits for it on every way out.
class PackageRun {
 public:
  PackageRun(const fs::path& executable, const std::string& query, const ProbeLimits& limits)
      : children_(limits.children) {
    ProbeLimits mine = limits;
    mine.children = &children_;
    outcome_ = beside([executable, query, mine] {
      return script_run(executable, kPackageScript, {query}, mine);
    });
  }
  PackageRun(const PackageRun&) = delete;
  PackageRun& operator=(const PackageRun&) = delete;
  ~PackageRun() {
    children_.close();
    if (outcome_.valid()) outcome_.wait();
  }
  ProbeAnswer take() { return outcome_.get(); }

 private:
  sys::child::Registry children_;
  std::future<ProbeAnswer> outcome_;
};

// The probe run and then the package run, each an interpreter start of its own judged on its
// own (exit status, whole output, `limits.run` each), with the outcome of running them one after
// the other. The package run starts at the same time as the probe run, since a version manager's
// shim makes every start slow and the two runs share nothing; its outcome counts only once the
// probe run's answer says compatible, as if it had been started then.
ProbeOutcome probe_python(std::string_view kind, const fs::path& executable,
                          const ProbeLimits& limits) {
  PackageRun package_run(executable, package_query(), limits);

  auto text = script_run(executable, kPythonScript, {}, limits);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = common::json::parse(*text);
  if (!parsed) return unreadable(executable, "版本信息", parsed.error());
  if (!common::json::true_member(*parsed, "compatible")) {
    return common::fail("Python 版本过旧，需要 3.10 或更高版本");
  }
  auto record = read_probe_answer(kind, *parsed);
  if (!record) return common::fail(std::string(kPythonAnswerInvalid));

  auto packages_text = package_run.take();
  if (!packages_text) return std::unexpected(std::move(packages_text.error()));
  auto package_list = common::json::parse(*packages_text);
  if (!package_list) return unreadable(executable, "软件包信息", package_list.error());
  auto packages = read_package_answer(*package_list);
  if (!packages) return common::fail(std::string(kPythonAnswerInvalid));
  record->packages = std::move(*packages);
  return std::move(*record);
}

}  // namespace

common::Result<std::string> output(const fs::path& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout,
                                   sys::child::Registry* children) {
  return answer(sys::child::run_bounded(program, args, timeout, true, children));
}

common::Result<std::string> python_output(const fs::path& python,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout,
                                          sys::child::Registry* children) {
  SafePath guard = SafePath::kFlag;
  return answer(run_python(python, args, timeout, children, guard));
}

bool node_compatible(const fs::path& executable, std::chrono::milliseconds timeout) {
  const auto checked = node_check(executable, timeout);
  return checked && *checked;
}

common::Result<bool> node_check(const fs::path& executable, std::chrono::milliseconds timeout) {
  if (!executable.has_parent_path()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(executable.parent_path() / "npm", ec)) return false;
  auto done = sys::child::run_bounded(executable, {"--version"}, timeout);
  if (!done && done.error().short_of_resources()) return common::fail(std::move(done.error().text));
  if (!done || !done->success()) return false;
  const std::string decoded = common::utf8::lossy(done->out);
  std::string_view text = common::utf8::trim(decoded);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);

  std::vector<std::uint32_t> numbers;
  std::size_t i = 0;
  for (;;) {
    const std::size_t dot = text.find('.', i);
    const auto piece = text.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (auto n = parse_u32(piece)) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  if (numbers.size() < 2) return false;
  const auto major = numbers[0];
  const auto minor = numbers[1];
  return major > 22 || (major == 20 && minor >= 19) || (major == 22 && minor >= 12);
}

namespace {

// The text, or null where there is none.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

json::object to_json(const ProbeRecord& record) {
  json::object out;
  out["available"] = true;
  out["kind"] = record.kind;
  out["path"] = text_or_null(record.path);
  out["version"] = record.version;
  json::array checks;
  if (record.kind == "node") {
    for (const ToolCheck& tool : record.tools) {
      checks.push_back(json::object{{"name", tool.name},
                                    {"available", tool.version.has_value()},
                                    {"version", text_or_null(tool.version)}});
    }
    out["checks"] = std::move(checks);
    return out;
  }
  for (const ModuleCheck& module : record.modules) {
    json::object check{{"name", module.name}, {"available", !module.error}};
    if (module.error) check["error"] = *module.error;
    checks.push_back(std::move(check));
  }
  json::array packages;
  for (const PackageCheck& package : record.packages) {
    json::object entry{{"name", package.name}, {"available", package.installed}};
    if (package.installed) entry["version"] = text_or_null(package.version);
    packages.push_back(std::move(entry));
  }
  out["checks"] = std::move(checks);
  out["compatible"] = true;
  out["packages"] = std::move(packages);
  return out;
}

common::Result<ProbeRecord> probe(std::string_view kind, const fs::path& executable,
                                  const ProbeLimits& limits) {
  auto outcome = probe_outcome(kind, executable, limits);
  if (!outcome) return common::fail(std::move(outcome.error().text));
  return std::move(*outcome);
}

ProbeOutcome probe_outcome(std::string_view kind, const fs::path& executable,
                           const ProbeLimits& limits) {
  if (kind == "node") return probe_node(kind, executable, limits);
  return probe_python(kind, executable, limits);
}

ProbeOutcome probe_usable(std::string_view kind, const fs::path& executable,
                          const ProbeLimits& limits) {
  if (kind == "node") return usable_node(kind, executable, limits);
  return probe_python(kind, executable, limits);
}

}  // namespace local_environment
