// An installer transaction journal, read from its file as recovery reads it.
#include "core/installer/installation_files.hpp"
#include "tests/fuzz/fuzz_check.hpp"

// Each input is checked twice: as text by the shared record checks, then through the file reader
// that recovery uses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    // Static, so one memory file serves every input; replace truncates before writing, so no
    // earlier bytes linger.
    static fuzz::MemoryFile file;
    const std::string_view text = fuzz::as_text(data, size);
    fuzz::check_record_reader<InstallTransactionJournal>(text);

    const std::filesystem::path& path = file.replace(text);
    const auto journal = read_transaction_journal(path);
    if (!journal) {
        // From the file, the only accepted refusal is a JSON error that names this path.
        fuzz::check_error(journal.error(), {CoreError::Kind::Json});
        FUZZ_CHECK(journal.error().path == path);
        return 0;
    }
    fuzz::check_rewrites(*journal,
                         [](std::string_view again) { return read_transaction_journal(file.replace(again)); });
    return 0;
}
