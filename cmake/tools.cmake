# Tools build: native programs of the build machine that never run module
# code (fvtool, the formats library, their tests and fuzz targets). Nothing
# here assumes 32-bit pointers; the i386 host build compiles formats/ again
# for peisim and the module's tests.

# The Gemini Lake image formats (formats/ifwi/): flash descriptor, boot
# partitions, directories, manifests and the chain of trust, for fvtool, its
# tests and the fuzz targets. Native only: SHA-256 and RSA come from
# OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
file(GLOB PEI_IFWI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/formats/ifwi/*.cpp)
add_library(pei_ifwi STATIC ${PEI_IFWI_SOURCES})
target_include_directories(pei_ifwi PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pei_ifwi PUBLIC pei_formats OpenSSL::Crypto)

if(PEI_FUZZ)
    add_subdirectory(fuzz)
    return()
endif()

pei_test_programs()
pei_tool_programs()

if(TARGET test_fvtool)
    target_link_libraries(test_fvtool PRIVATE fvtool_core)
endif()

if(TARGET test_formats)
    # The formats tests compare our relocation with the linker's.
    include(cmake/exe_samples.cmake)
    # The tests on Debian's firmware images edit 13 MB of decompressed OVMF
    # volumes and decode 7 MiB of LZMA data in each 64 MiB ARM image: they run
    # as processes of their own, beside the rest (ctest -j).
    set_tests_properties(test_formats PROPERTIES ENVIRONMENT
                         "${PEI_TEST_ASAN_OPTIONS};GTEST_FILTER=-Ovmf.*:Aavmf.*")
    foreach(ovmf_test ListShowsTheKnownLayout InsertBeforeThePlatformPeimRebasesEveryLaterPeimAndRemoveUndoesIt)
        add_test(NAME test_formats_ovmf_${ovmf_test} COMMAND test_formats --gtest_brief=1
                 --gtest_filter=Ovmf.${ovmf_test})
    endforeach()
    add_test(NAME test_formats_aavmf COMMAND test_formats --gtest_brief=1 --gtest_filter=Aavmf.*)
endif()

# formats/ in families whose includes run one way (formats/README.md).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME formats_layers
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_formats_layers.py
                 ${CMAKE_SOURCE_DIR})

# The corpus replays of the fuzz targets, as tests.
add_subdirectory(fuzz)

# cmake --install build/tools --prefix DIR puts fvtool into DIR/bin.
install(TARGETS ${PEI_TOOLS_PROGRAMS} RUNTIME DESTINATION bin)
