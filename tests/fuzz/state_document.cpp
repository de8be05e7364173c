// The launcher state file: a generic document, then the state record with its
// schema check and legacy migration.
#include "core/state/launcher_state.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace ostrune::fuzz {
namespace {

Result<LauncherState> reread(std::string_view text) {
    auto document = parse_json(text, ParseMode::Document);
    if (!document) return fail(CoreError::json("state.json", document.error()));
    return parse_launcher_state("state.json", std::move(*document));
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
    fuzz::check_document_rewrites(*document, ParseMode::Document);
    const auto state = parse_launcher_state("state.json", std::move(*document));
    if (!state) {
        fuzz::check_error(state.error(), {CoreError::Kind::Json, CoreError::Kind::InvalidState});
        return 0;
    }
    FUZZ_CHECK(state->schema == 1);
    fuzz::check_rewrites(*state, fuzz::reread);
    return 0;
}
