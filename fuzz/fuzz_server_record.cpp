// The web server's record in the data folder, as any file contents: what decodes
// is written back to exactly the form that decodes to it again.
#include "FuzzSupport.h"
#include "core/supervision/ServerRecord.h"

using namespace halcyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto record = ServerRecord::decode(fuzz::text(data, size));
    if (!record) return 0;
    FUZZ_CHECK(record->port >= 0);
    const std::string encoded = record->encoded();
    FUZZ_CHECK(ServerRecord::decode(encoded) == record);
    return 0;
}
