// An installer transaction journal, read straight from its text.
#include "core/installer/installation_files.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrune::fuzz::check_record_reader<ostrune::InstallTransactionJournal>(ostrune::fuzz::as_text(data, size));
    return 0;
}
