# Fuzz build: i386 programs built with clang -m32 so that libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer can instrument them; run
# through scripts/run-i386 like the host build.
include(${CMAKE_CURRENT_LIST_DIR}/i386-host.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
