// Brand file bytes to the three texts, as start-up reads them; and every
// text that may go on a brand line must come back unchanged.
#include "branding/BrandFile.h"
#include "branding/BrandLine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise::branding;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    const BrandLines lines = SplitBrandLines(bytes);
    for (int index = 0; index < 3; ++index) {
        try {
            const std::string text = DecodeBrandLine(lines.at(index));
            // Decoding trims: a text never begins or ends with a blank or a
            // control byte.
            if (!text.empty()
                && (static_cast<unsigned char>(text.front()) <= 0x20
                    || static_cast<unsigned char>(text.back()) <= 0x20))
                std::abort();
        } catch (const EStringListError &) {
            // Fewer than three lines: start-up reports it.
        }
    }

    if (!BrandTextProblem(bytes)) {
        const std::string line = EncodeBrandLine(bytes, BuildBrandKey(), BuildBrandIV());
        if (DecodeBrandLine(line) != bytes) std::abort();
    }
    return 0;
}
