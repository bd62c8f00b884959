/*
 * Looks up a compiled-in file by exact name with a linear scan of the generated table, and copies
 * its bytes out.
 */
#include "cmd/kelvam/embedded.hpp"

namespace kelvam {

Result<std::string> ReadEmbeddedFile(std::string_view name) {
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
        const EmbeddedFile& file = kEmbeddedFiles[i];
        if (name == file.name) {
            return std::string(reinterpret_cast<const char*>(file.data), file.size);
        }
    }
    return Fail("open " + std::string(name) + ": file does not exist");
}

}  // namespace kelvam
