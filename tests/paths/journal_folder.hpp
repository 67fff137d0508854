// A fresh folder for a test that may turn the write journal on (header-only; include by path).
#pragma once

#include "../support/temp_dir.hpp"
#include "paths/write_journal.hpp"

namespace paths_test {

// A test_support::TempDir that turns the write journal off before it is removed, so that no
// later test writes through a journal in a folder that is gone.
class Folder : public test_support::TempDir {
 public:
  Folder() = default;
  ~Folder() { paths::write_journal::stop(); }
};

}  // namespace paths_test
