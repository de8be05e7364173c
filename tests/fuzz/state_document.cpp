// The launcher state file: a generic document, then the state record with its
// schema check and legacy migration.
#include "core/state/launcher_state.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrune::fuzz::check_document_reader(ostrune::fuzz::as_text(data, size), "/data/state.json",
                                         ostrune::parse_launcher_state);
    return 0;
}
