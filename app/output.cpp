#include "app/output.hpp"

#include <unistd.h>

#include "core/platform/fs.hpp"
#include "core/platform/report.hpp"

namespace ostrune {

Status write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text, "standard output"); }

void write_stderr(std::string_view text) { report_line(text); }

}  // namespace ostrune
