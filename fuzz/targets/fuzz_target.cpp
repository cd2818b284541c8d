// libFuzzer entry for one check of fuzz/checks; FUZZ_CHECK names it at compile time.
// A broken property or an exception the check does not allow aborts, which libFuzzer
// records as a crash together with the input.
#include "fuzz_checks.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzcheck::quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        fuzzcheck::FUZZ_CHECK(data, size);
    } catch (const fuzzcheck::InvariantViolation& e) {
        std::fprintf(stderr, "\n*** invariant violated: %s\n", e.what());
        std::abort();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n*** exception not allowed here (%s): %s\n", typeid(e).name(), e.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "\n*** exception of an unknown type\n");
        std::abort();
    }
    return 0;
}
