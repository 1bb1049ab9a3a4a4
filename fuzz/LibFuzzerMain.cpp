// The entry points libFuzzer calls; the harness linked beside does the work.

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    vyxfuzz::setUp(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return vyxfuzz::fuzzOne(data, size);
}
