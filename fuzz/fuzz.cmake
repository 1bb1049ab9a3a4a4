# Initial cache of a fuzzing build: cmake -C fuzz/fuzz.cmake -S . -B build-fuzz -G Ninja
# clang with libFuzzer's coverage, AddressSanitizer and UndefinedBehaviorSanitizer
# on every target, so the fuzzer sees (and checks) the readers' own code.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(VYX_FUZZ ON CACHE BOOL "")
set(VYX_BUILD_TESTS OFF CACHE BOOL "")
set(VYX_USE_PCH OFF CACHE BOOL "")
set(_flags "-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS "${_flags}" CACHE STRING "")
set(CMAKE_CXX_FLAGS "${_flags}" CACHE STRING "")
