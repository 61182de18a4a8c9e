# Firmware build: the module alone, compiled by clang for the IA32 PE/COFF
# target and linked by lld-link into PlatformPei.efi, an EFI boot service
# driver at image base 0 with base relocations, so that a firmware-volume
# tool can rebase it to run in place.
file(GLOB PEI_FIRMWARE_SEAM ${CMAKE_SOURCE_DIR}/module/platform/firmware/*.cpp)

find_program(PEI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# Link-time optimisation over the whole module: the seam's one-line accessors
# are inlined into their callers and routines used once are folded in, which
# takes about a seventh off the code. Without it the linker map attributes
# every routine to its object file, which helps when hunting for bytes.
option(PEI_FIRMWARE_LTO "Optimise the firmware image across the whole module at link time" ON)
if(PEI_FIRMWARE_LTO)
    set(PEI_FIRMWARE_LTO_FLAG -flto)
endif()

add_library(pei_firmware_objs OBJECT ${PEI_MODULE_SOURCES} ${PEI_MODULE_GENERATED_SOURCES} ${PEI_FIRMWARE_SEAM})
target_include_directories(pei_firmware_objs PRIVATE ${CMAKE_SOURCE_DIR}/module ${PEI_GENERATED_DIR})
target_compile_options(pei_firmware_objs PRIVATE
    --target=i686-pc-windows-msvc
    -ffreestanding -nostdinc++ -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-stack-arg-probe -fno-builtin
    -mno-sse -mno-mmx -mno-80387
    -Oz -ffunction-sections -fdata-sections ${PEI_FIRMWARE_LTO_FLAG}
    -Wall -Wextra -Werror -Wshadow -Wno-missing-field-initializers
    -Wglobal-constructors -Wexit-time-destructors)
if(PEI_MODULE_GENERATED_TARGETS)
    add_dependencies(pei_firmware_objs ${PEI_MODULE_GENERATED_TARGETS})
endif()

# How the module and the companion are linked. /Brepro: no timestamp, so two
# builds give the same bytes. /debug with /pdbaltpath:%_PDB% puts a CodeView
# (RSDS) debug record into the image that names the PDB by its file name
# alone (NAME.pdb, no build folder); a DEBUG PeiCore prints that name, as
# NAME.efi, when it loads the image. Under /Brepro the record's GUID is a hash
# of the PDB, which records paths: scripts/link_image.py runs the linker with
# paths relative to the build folder, so the image does not depend on where
# that folder is. The record sits at the end of .rdata, so the image stays
# flat. The objects are compiled without debug information: the PDB holds
# only the public symbols.
set(PEI_LINK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/link_image.py ${CMAKE_BINARY_DIR}
             ${PEI_LLD_LINK} /nologo /Brepro /debug /pdbaltpath:%_PDB% /nodefaultlib /machine:x86 /dll
             /driver /base:0 /align:32 /filealign:32 /subsystem:efi_boot_service_driver /opt:ref /opt:icf)

set(PEI_IMAGE ${CMAKE_BINARY_DIR}/PlatformPei.efi)
# The linker map names every symbol of the image; check_image.py splits the
# constant data by it.
set(PEI_IMAGE_MAP ${CMAKE_BINARY_DIR}/PlatformPei.map)
add_custom_command(
    OUTPUT ${PEI_IMAGE} ${PEI_IMAGE_MAP}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/PlatformPei.pdb
    COMMAND ${PEI_LINK} /entry:ModuleEntry
            /map:${PEI_IMAGE_MAP} /out:${PEI_IMAGE} $<TARGET_OBJECTS:pei_firmware_objs>
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_image.py ${PEI_IMAGE} --map ${PEI_IMAGE_MAP}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_flat.py ${PEI_IMAGE}
    DEPENDS pei_firmware_objs $<TARGET_OBJECTS:pei_firmware_objs> ${CMAKE_SOURCE_DIR}/scripts/check_image.py
            ${CMAKE_SOURCE_DIR}/scripts/check_flat.py ${CMAKE_SOURCE_DIR}/scripts/link_image.py
    COMMAND_EXPAND_LISTS
    VERBATIM)
add_custom_target(firmware_image ALL DEPENDS ${PEI_IMAGE})

# ------------------------------------------------------------ FFS file ----
# The module as a firmware-volume file, PlatformPei.ffs beside the image:
# a PEIM with a fixed name, made by fvtool. This build cannot use a program
# of the tools build, so it compiles fvtool itself from the same sources, as
# a native program of the build machine.
set(PEI_FFS_GUID "89F10049-DD0E-48A3-A3CA-5B12EF8B8637" CACHE STRING
    "Name GUID of the module's FFS file")
set(PEI_FFS_DEPEX "" CACHE STRING
    "PPI GUIDs the module's PEI depex waits for (a CMake list; empty: no depex section)")
# The FFS file's VERSION section, and VERSION_STRING of the EDK2 package.
set(PEI_FFS_VERSION "1.0")

find_package(LibLZMA REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
file(GLOB_RECURSE PEI_BUILD_FVTOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/formats/*.cpp
     ${CMAKE_SOURCE_DIR}/tools/fvtool/*.cpp ${CMAKE_SOURCE_DIR}/tools/common/*.cpp)
add_executable(fvtool_build ${PEI_BUILD_FVTOOL_SOURCES})
target_include_directories(fvtool_build PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/module
                                                ${CMAKE_SOURCE_DIR}/tools/fvtool)
target_compile_options(fvtool_build PRIVATE -O2 -Wall -Wextra -Werror -Wshadow
                                            -Wno-missing-field-initializers)
target_link_libraries(fvtool_build PRIVATE LibLZMA::LibLZMA OpenSSL::Crypto)

set(PEI_FFS ${CMAKE_BINARY_DIR}/PlatformPei.ffs)
set(PEI_FFS_DEPEX_ARGS "")
foreach(ppi ${PEI_FFS_DEPEX})
    list(APPEND PEI_FFS_DEPEX_ARGS --depex ${ppi})
endforeach()
add_custom_command(
    OUTPUT ${PEI_FFS}
    COMMAND $<TARGET_FILE:fvtool_build> ffs ${PEI_IMAGE}
            --guid ${PEI_FFS_GUID} --name PlatformPei --version ${PEI_FFS_VERSION} ${PEI_FFS_DEPEX_ARGS}
            -o ${PEI_FFS}
    DEPENDS fvtool_build ${PEI_IMAGE}
    COMMAND_EXPAND_LISTS
    VERBATIM)
add_custom_target(firmware_ffs ALL DEPENDS ${PEI_FFS})
include(cmake/companion.cmake)
include(cmake/dxe.cmake)
include(cmake/consumer.cmake)

# ------------------------------------------------------- EDK2 package ----
# A module as EDK2's platform build takes a binary PEIM (docs/edk2.md):
# edk2/NAME/ beside the image with NAME.inf, NAME.efi and, when the module
# waits for PPIs, NAME.depex, made from the FFS file's GUID and PPI list and
# checked against the FFS file the build made (scripts/edk2_package.py).
function(pei_edk2_package name image ffs guid depex)
    set(dir ${CMAKE_BINARY_DIR}/edk2/${name})
    add_custom_command(
        OUTPUT ${dir}/${name}.inf ${dir}/${name}.efi
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/edk2_package.py make --name ${name}
                --image ${image} --guid ${guid} --version ${PEI_FFS_VERSION} --depex ${depex} -o ${dir}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/edk2_package.py check
                ${dir}/${name}.inf --ffs ${ffs}
        DEPENDS ${image} ${ffs} ${CMAKE_SOURCE_DIR}/scripts/edk2_package.py
        VERBATIM)
    add_custom_target(edk2_package_${name} ALL DEPENDS ${dir}/${name}.inf)
endfunction()

pei_edk2_package(PlatformPei ${PEI_IMAGE} ${PEI_FFS} ${PEI_FFS_GUID} "${PEI_FFS_DEPEX}")
pei_edk2_package(Companion ${PEI_COMPANION_IMAGE} ${PEI_COMPANION_FFS} ${PEI_COMPANION_GUID} "")
