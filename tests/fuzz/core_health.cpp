// The health file a supervised velkorr writes once it is ready.
#include "core/launcher_update/core_health.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    static fuzz::MemoryFile file;
    const std::filesystem::path& path = file.replace(fuzz::as_text(data, size));
    const auto health = read_core_health(path);
    if (!health) {
        fuzz::check_error(health.error(), {CoreError::Kind::Json, CoreError::Kind::InvalidState});
        if (health.error().kind == CoreError::Kind::Json) FUZZ_CHECK(health.error().path == path);
        return 0;
    }
    // Only a record that says it is ready, of a real process, at a real time, is an answer.
    FUZZ_CHECK(health->schema == 1 && health->status == "ready" && health->pid != 0 && health->ready_unix != 0);
    fuzz::check_rewrites(*health, [](std::string_view again) { return read_core_health(file.replace(again)); });
    return 0;
}
