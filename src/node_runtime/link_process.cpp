// Terminal services from the process library.
#include <span>

#include "node_runtime/process/process.hpp"
#include "node_runtime/process/spawn.hpp"
#include "node_runtime/services.hpp"
#include "node_runtime/sessions/session.hpp"

namespace node_runtime {

void link_process_services(Services& s) {
  s.spawn = [](const std::shared_ptr<sessions::Session>& session, std::string_view caller,
               const boost::json::value& params, bool ssh) {
    // The converted pointer shares ownership with `session`, so a holder of the host pointer keeps
    // the same session object alive.
    return process::spawn(std::shared_ptr<process::Host>(session), caller, params, ssh);
  };
  s.terminate = [](process::Process& p) { process::terminate(p); };
  s.input = [](process::Process& p, std::string_view text) -> common::Status {
    // `writer` lives until the lambda returns, so what lock() gave is held across the whole write.
    // The length travels with the bytes, so NUL bytes in `text` are passed on too.
    auto writer = p.writer->lock();
    if (!writer) return common::fail(writer.error());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return (*writer)->write(std::span<const std::uint8_t>(bytes, text.size()));
  };
  s.resize = [](process::Process& p, std::uint16_t rows, std::uint16_t cols) -> common::Status {
    auto master = p.master.lock();
    if (!master) return common::fail(master.error());
    // With no master present there is nothing to resize, and that counts as success.
    if (!**master) return {};
    return (**master)->resize(rows, cols);
  };
}

}  // namespace node_runtime
