# A tiny program (tests/formats/samples/exe_sample.cpp) compiled by clang for
# each machine the executable-image view relocates (IA32, X64, AArch64 and
# Thumb-2 ARM) and linked by lld-link twice, at base 0 and at a high base:
# the formats tests rebase the first and compare it with the second, the
# linker's own relocation. Deterministic (/timestamp:0), so the two differ
# only in ImageBase and the relocated addresses.
find_program(PEI_SAMPLE_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(PEI_SAMPLE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(PEI_EXE_SAMPLES_DIR ${CMAKE_BINARY_DIR}/exe_samples)
set(PEI_EXE_SAMPLE_SOURCE ${CMAKE_SOURCE_DIR}/tests/formats/samples/exe_sample.cpp)
set(PEI_EXE_SAMPLE_FILES "")
# target triple, lld-link machine, high base
foreach(sample "i686-pc-windows-msvc x86 0x10000000" "x86_64-pc-windows-msvc x64 0x180000000"
               "aarch64-pc-windows-msvc arm64 0x180000000" "thumbv7-pc-windows-msvc arm 0x10000000")
    separate_arguments(sample)
    list(GET sample 0 triple)
    list(GET sample 1 machine)
    list(GET sample 2 high)
    set(obj ${PEI_EXE_SAMPLES_DIR}/${machine}.obj)
    add_custom_command(
        OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PEI_EXE_SAMPLES_DIR}
        COMMAND ${PEI_SAMPLE_CLANG} --target=${triple} -ffreestanding -fno-exceptions -fno-rtti
                -O1 -c ${PEI_EXE_SAMPLE_SOURCE} -o ${obj}
        DEPENDS ${PEI_EXE_SAMPLE_SOURCE}
        VERBATIM)
    foreach(which low high)
        if(which STREQUAL "low")
            set(base 0)
        else()
            set(base ${high})
        endif()
        set(efi ${PEI_EXE_SAMPLES_DIR}/${machine}_${which}.efi)
        add_custom_command(
            OUTPUT ${efi}
            COMMAND ${PEI_SAMPLE_LLD_LINK} /nologo /machine:${machine} /dll /driver /nodefaultlib
                    /entry:Entry /subsystem:efi_boot_service_driver /base:${base} /align:32
                    /filealign:32 /timestamp:0 /implib:${PEI_EXE_SAMPLES_DIR}/${machine}_${which}.lib
                    /out:${efi} ${obj}
            DEPENDS ${obj}
            VERBATIM)
        list(APPEND PEI_EXE_SAMPLE_FILES ${efi})
    endforeach()
endforeach()
add_custom_target(exe_samples DEPENDS ${PEI_EXE_SAMPLE_FILES})
add_dependencies(test_formats exe_samples)
target_compile_definitions(test_formats PRIVATE PEI_EXE_SAMPLES="${PEI_EXE_SAMPLES_DIR}")
