// The configuration file: a generic document, then the configuration record
// with its schema check and legacy defaults.
#include "core/state/launcher_config.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace ostrune::fuzz {
namespace {

Result<LauncherConfig> reread(std::string_view text) {
    auto document = parse_json(text, ParseMode::Document);
    if (!document) return fail(CoreError::json("config.json", document.error()));
    return parse_launcher_config("config.json", std::move(*document));
}

}  // namespace
}  // namespace ostrune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    auto document = parse_json(fuzz::as_text(data, size), ParseMode::Document);
    if (!document) {
        FUZZ_CHECK(!document.error().empty());
        return 0;
    }
    const auto config = parse_launcher_config("config.json", std::move(*document));
    if (!config) {
        fuzz::check_error(config.error(), {CoreError::Kind::Json, CoreError::Kind::InvalidState});
        return 0;
    }
    FUZZ_CHECK(config->schema == 1);
    fuzz::check_rewrites(*config, fuzz::reread);
    return 0;
}
