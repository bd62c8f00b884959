#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvam {

// One file compiled into the program (the page, its images, the documents),
// named by its path below native/cmd/kelvam, e.g. "src/index.html".
struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// The table is generated at build time; it never changes at run time, so any
// thread may read it.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// The whole content of an embedded file. The error names the file the way a
// failed open does: "open docs/X.md: file does not exist".
Result<std::string> ReadEmbeddedFile(std::string_view name);

}  // namespace kelvam
