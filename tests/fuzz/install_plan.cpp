// The release plan a desktop shortcut hands to `launch-plan`.
#include "app/install_plan.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrune::fuzz::check_record_reader<ostrune::ShortcutInstallPlan>(ostrune::fuzz::as_text(data, size));
    return 0;
}
