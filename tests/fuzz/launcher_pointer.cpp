// A velkorr pointer file, read and validated from its file as the supervisor
// reads it before trusting the executable it names.
#include <algorithm>

#include "core/launcher_update/launcher_pointer.hpp"
#include "core/platform/paths.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace ostrune::fuzz {
namespace {

// The executable lies inside launcher-versions/<version>/, reached by plain names only.
void check_contained(const ActiveLauncher& pointer) {
    const PathComponents components = split_components(pointer.executable_path);
    FUZZ_CHECK(!components.absolute);
    FUZZ_CHECK(components.parts.size() >= 2);
    FUZZ_CHECK(components.parts[0] == kLauncherVersionsDir);
    FUZZ_CHECK(components.parts[1] == pointer.active_version);
    FUZZ_CHECK(std::ranges::none_of(components.parts, [](const std::string& part) {
        return part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos;
    }));
    FUZZ_CHECK(pointer.active_version.find('\\') == std::string::npos);
}

}  // namespace
}  // namespace ostrune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    static fuzz::MemoryFile file;
    const std::filesystem::path platform_dir = "/opt/platform";
    const std::filesystem::path& path = file.replace(fuzz::as_text(data, size));
    const auto pointer = read_active_launcher(platform_dir, path);
    if (!pointer) {
        fuzz::check_error(pointer.error(), {CoreError::Kind::Json, CoreError::Kind::InvalidState});
        if (pointer.error().kind == CoreError::Kind::Json) FUZZ_CHECK(pointer.error().path == path);
        return 0;
    }
    FUZZ_CHECK(pointer->schema == 1);
    fuzz::check_contained(*pointer);
    fuzz::check_rewrites(*pointer, [&](std::string_view again) {
        return read_active_launcher(platform_dir, file.replace(again));
    });
    return 0;
}
