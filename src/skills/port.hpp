// The skills module as the bridge reaches it ("skill_prepare", "skill_remove").
//
// Port itself is the base: every method that answers something answers
// common::not_provided(<bridge method>), so a bridge started without the application reaches
// nothing; make_port() gives the port over a skills directory, tests derive fakes.
//
// Threads: register_transfer(), cancel_transfer() and cancel() are called by the connection's
// reader, transfer_flag() by its session loop;
// prepare(), remove() and stop_connection() block and run on the blocking pool;
// extraction_permit() is awaited on the connection's task. The permit is the process-wide
// extraction slot, held until the returned pointer is released. Every method may be called by
// several connections at once.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "skills/extraction.hpp"
#include "skills/step.hpp"
#include "skills/transfers.hpp"

namespace skills {

class Port {
 public:
  virtual ~Port() = default;
  // A "probe" step's upload, registered with a new cancel flag as the frame arrives.
  virtual common::Status register_transfer(const std::string& owner, const Step& step) const {
    (void)owner, (void)step;
    return common::not_provided("skill_prepare");
  }
  // A "cancel" step, as the frame arrives: sets the cancel flag of its live upload, if any.
  virtual void cancel_transfer(const std::string& owner, const Step& step) const {
    (void)owner, (void)step;
  }
  // The cancel flag of the step's live upload (from its registration to its end, which the
  // module decides); null when there is none. The base has none.
  virtual Flag transfer_flag(const std::string& owner, const Step& step) const {
    (void)owner, (void)step;
    return nullptr;
  }
  // Cancels the uploads of `skill_id`.
  virtual common::Status cancel(const std::string& skill_id) const {
    (void)skill_id;
    return common::not_provided("skill_remove");
  }
  // The teardown of a connection: its uploads, their cancel flags and their folders. The base
  // has none.
  virtual void stop_connection(const std::string& owner) const { (void)owner; }
  // The base has no slot to wait for: an empty permit at once.
  virtual boost::asio::awaitable<common::Result<std::shared_ptr<void>>> extraction_permit(
      Flag alive, Flag cancelled) const {
    (void)alive, (void)cancelled;
    co_return std::shared_ptr<void>();
  }
  virtual common::Result<StepAnswer> prepare(const std::string& owner, const Step& step,
                                             Flag cancel, Flag alive,
                                             std::shared_ptr<void> permit) const {
    (void)owner, (void)step, (void)cancel, (void)alive, (void)permit;
    return common::not_provided("skill_prepare");
  }
  virtual common::Result<boost::json::value> remove(const std::string& skill_id,
                                                    std::shared_ptr<void> permit) const {
    (void)skill_id, (void)permit;
    return common::not_provided("skill_remove");
  }
};

// Skill uploads into the skills directory of `app` (transfers.hpp).
std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app);

}  // namespace skills
