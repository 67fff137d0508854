// Node.js for a session about to open, made available without holding a thread while the
// user decides whether to download it.
//
// The bridge awaits NodeProvision::ensure() before it runs a "boot" on the blocking pool.
// When no compatible Node.js is installed, ensure() asks the download question through an
// awaitable prompt (the shell shows it on the main thread) and, after consent, installs
// Node.js 22 LTS on the blocking pool; the boot then finds it among the candidates.
//
// Callers that need Node.js at the same time share one question and one installation: a
// caller arriving while the question is open waits for its answer, one arriving during the
// installation waits for its end; each gets the shared outcome. Every consenting caller's
// sink receives the one {"type": "status"} event of the installation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "node_runtime/event_sink.hpp"

namespace node_runtime::environment {

// Shows the download question and resumes with the answer (true: download). Never blocks
// the thread it runs on.
using AsyncConsentPrompt =
    std::function<boost::asio::awaitable<bool>(std::string title, std::string message)>;

// Installs the prompt that NodeProvision's default hooks use (the shell wires its warning
// dialog at start-up). Without one the download counts as refused. Any thread.
void set_consent_prompt(AsyncConsentPrompt prompt);

class NodeProvision {
 public:
  struct Hooks {
    // A compatible Node.js on this machine, if any (find_compatible()); an error when that
    // cannot be told (the system's text). Blocking.
    std::function<common::Result<std::optional<std::filesystem::path>>(
        const std::filesystem::path& node_dir)>
        find;
    // The download question's text (consent_message()). Blocking.
    std::function<common::Result<std::string>(const std::filesystem::path& node_dir)> message;
    // The question itself (kConsentTitle and the message).
    AsyncConsentPrompt ask;
    // The installation after consent (install_node()); its "status" event goes to `sink`.
    // Blocking.
    std::function<common::Result<std::filesystem::path>(const std::filesystem::path& node_dir,
                                                        const EventSink& sink)>
        install;
  };

  // The hooks over candidates(), compatible(), consent_message(), the prompt installed with
  // set_consent_prompt() and install_node().
  static Hooks default_hooks();

  // Blocking work runs on `rt`'s pool (the process-wide runtime when null).
  explicit NodeProvision(Hooks hooks = default_hooks(), common::runtime::Runtime* rt = nullptr);
  NodeProvision(const NodeProvision&) = delete;
  NodeProvision& operator=(const NodeProvision&) = delete;

  // Succeeds at once when a compatible Node.js is installed in or outside `node_dir`;
  // otherwise asks (or joins the open question) and installs after consent. Fails, without
  // asking, with the error of Hooks::find when it cannot tell (the system could not start the
  // candidates' test). Fails with
  // kCancelled when the user refuses (or no prompt is installed), with the settings' error
  // text when the question cannot be put, and with the installer's error texts. Await it from
  // a coroutine of the runtime; it never holds a thread while the user decides.
  boost::asio::awaitable<common::Status> ensure(std::filesystem::path node_dir, EventSink sink);

  // The callers waiting for the current question or installation.
  std::size_t waiting() const;

  struct Round;

 private:
  Hooks hooks_;
  common::runtime::Runtime* rt_;
  mutable std::mutex mutex_;
  std::shared_ptr<Round> current_;
};

}  // namespace node_runtime::environment
