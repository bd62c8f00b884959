#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kelvam {

// The error value that crosses component boundaries. The message is the text
// shown to the user (Chinese lead-in plus the system's own text where there is
// one); it travels unchanged to the page.
struct Error {
    std::string message;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
    return tl::unexpected<Error>(Error{std::move(message)});
}

}  // namespace kelvam
