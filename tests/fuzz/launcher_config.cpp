// The configuration file: a generic document, then the configuration record
// with its schema check and legacy defaults.
#include "core/state/launcher_config.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrune::fuzz::check_document_reader(ostrune::fuzz::as_text(data, size), "/data/config.json",
                                         ostrune::parse_launcher_config);
    return 0;
}
