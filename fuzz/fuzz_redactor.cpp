// The redactor, on any bytes: it gives well-formed text, and redacting what it gave
// changes nothing. (Its time per input is bounded by the fuzzer's -timeout.)
#include "FuzzSupport.h"
#include "core/base/Utf8.h"
#include "core/diagnostics/DiagnosticsRedactor.h"

using namespace halcyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string once = DiagnosticsRedactor::redact(fuzz::text(data, size));
    FUZZ_CHECK(isValidUtf8(once));
    FUZZ_CHECK(DiagnosticsRedactor::redact(once) == once);
    return 0;
}
