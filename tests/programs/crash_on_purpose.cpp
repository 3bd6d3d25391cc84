// Installs the crash handler like kovaziruzo4 and then crashes on purpose, so that tests
// can check the dump file without a hidden way to crash the product.
//   crash_on_purpose null    dereferences a null pointer (SIGSEGV)
//   crash_on_purpose abort   calls abort (SIGABRT)
#include <cstdlib>
#include <cstring>

#include "platform/CrashHandler.h"

namespace {
__attribute__((noinline, no_sanitize("undefined", "address"))) void WriteThrough(
    volatile int* target) {
    *target = 42;
}
}  // namespace

int main(int argc, char** argv) {
    platform::InstallCrashHandler("kovaziruzo4");
    if (argc > 1 && std::strcmp(argv[1], "abort") == 0) std::abort();
    volatile int* nowhere = nullptr;
    WriteThrough(nowhere);
    return 0;
}
