/*
 * Sends the whole text to descriptor 1 through write_all, labelled standard output.
 */
#include "app/output.hpp"

#include <unistd.h>

#include "core/platform/fs.hpp"

namespace ostrune {

Status write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text, "standard output"); }

}  // namespace ostrune
