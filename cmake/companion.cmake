# The companion PEIM (companion/): a test module that boots beside the platform
# module in a real PEI Foundation and reports on it through a debug port. It
# is built like the module (same compiler flags, same linker) into
# Companion.efi, flat so that it runs in place before memory, and checked.
file(GLOB PEI_COMPANION_SOURCES ${CMAKE_SOURCE_DIR}/companion/*.cpp)
add_library(pei_companion_objs OBJECT ${PEI_COMPANION_SOURCES})
target_include_directories(pei_companion_objs PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/module)
get_target_property(PEI_COMPANION_OPTIONS pei_firmware_objs COMPILE_OPTIONS)
target_compile_options(pei_companion_objs PRIVATE ${PEI_COMPANION_OPTIONS})

set(PEI_COMPANION_IMAGE ${CMAKE_BINARY_DIR}/Companion.efi)
add_custom_command(
    OUTPUT ${PEI_COMPANION_IMAGE}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/Companion.pdb
    COMMAND ${PEI_LINK} /entry:CompanionEntry
            /out:${PEI_COMPANION_IMAGE} $<TARGET_OBJECTS:pei_companion_objs>
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_flat.py ${PEI_COMPANION_IMAGE}
    DEPENDS pei_companion_objs $<TARGET_OBJECTS:pei_companion_objs> ${CMAKE_SOURCE_DIR}/scripts/check_flat.py
            ${CMAKE_SOURCE_DIR}/scripts/link_image.py
    COMMAND_EXPAND_LISTS
    VERBATIM)
add_custom_target(companion_image ALL DEPENDS ${PEI_COMPANION_IMAGE})

# The companion as a PEIM file with a fixed name, made by the build's fvtool
# (cmake/firmware.cmake) like PlatformPei.ffs.
set(PEI_COMPANION_GUID "3C7D1E52-8B4A-4F06-A1D9-6E2F5B8C0A47")
set(PEI_COMPANION_FFS ${CMAKE_BINARY_DIR}/Companion.ffs)
add_custom_command(
    OUTPUT ${PEI_COMPANION_FFS}
    COMMAND $<TARGET_FILE:fvtool_build> ffs ${PEI_COMPANION_IMAGE}
            --guid ${PEI_COMPANION_GUID} --name Companion --version ${PEI_FFS_VERSION} -o ${PEI_COMPANION_FFS}
    DEPENDS ${PEI_COMPANION_IMAGE} fvtool_build
    VERBATIM)
add_custom_target(companion_ffs ALL DEPENDS ${PEI_COMPANION_FFS})
