#pragma once

#include <cstdint>
#include <filesystem>

#include "core/platform/core_error.hpp"

namespace ostrune {

// True when a journal's `candidate` names the installation root, the current
// directory, or an ancestor of either (the file-system root included). It is
// judged twice, and either test is enough:
// - as written: the candidate and the root made absolute against the current
//   directory and normalised by their components alone, so a link named on
//   the way to the root counts as the root's place;
// - with links resolved as far as they exist: the root and the current
//   directory fully, the candidate up to its last component, which a removal
//   takes itself rather than following (unless the candidate ends in "/", "."
//   or "..", where the system reaches through it).
// The current directory must be known to judge: Io at the candidate when not.
Result<bool> is_unsafe_journal_path(const std::filesystem::path& candidate, const std::filesystem::path& root);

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
