/*
 * Hands control to RunApplication and returns its result as the exit status.
 */
#include "cmd/kelvam/app.hpp"

int main() {
    return kelvam::RunApplication();
}
