#pragma once

#include <cstdint>
#include <filesystem>

#include "core/store/core_error.hpp"

namespace ostrune {

// True when removing `candidate` would remove the file-system root, the
// installation root or one of its ancestors. Both paths are made absolute
// against the current directory and their symbolic links resolved as far as
// they exist: the root's fully, the candidate's up to its last component,
// which a removal takes itself rather than following (unless the path ends
// in "/", "." or "..").
Result<bool> removes_installation_root(const std::filesystem::path& candidate, const std::filesystem::path& root);

// True when <root>/staging/transactions is there (its status, following
// links, can be read): recovery has to run, even if it finds no journal.
bool transactions_pending(const std::filesystem::path& root);

// Replays the journals in <root>/staging/transactions: a transaction that did
// not reach "activated" is rolled back (staging directory, and unless its build
// is the active one, final directory and manifest), then its journal is
// removed. The directory goes when it is left empty. Returns how many journals
// were replayed. The caller holds the installation and update locks.
Result<std::uint64_t> recover_transactions(const std::filesystem::path& root);

}  // namespace ostrune
