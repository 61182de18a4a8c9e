# StoreCommitDxe (dxe/): the DXE driver that commits the settings PEI left
# pending into the store in flash, with the store writer (store_writer/).
# Built with the module's compiler flags and linker into StoreCommitDxe.efi,
# an IA32 EFI boot service driver, and as a DXE driver file without a depex
# (it then waits for every architectural protocol). Its sections are aligned
# on 16 bytes, the most a DXE volume's files are given.
file(GLOB PEI_DXE_SOURCES ${CMAKE_SOURCE_DIR}/dxe/*.cpp ${CMAKE_SOURCE_DIR}/store_writer/*.cpp)
add_library(pei_dxe_objs OBJECT ${PEI_DXE_SOURCES}
            ${CMAKE_SOURCE_DIR}/module/platform/firmware/compiler_support.cpp)
target_include_directories(pei_dxe_objs PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/module)
get_target_property(PEI_DXE_OPTIONS pei_firmware_objs COMPILE_OPTIONS)
target_compile_options(pei_dxe_objs PRIVATE ${PEI_DXE_OPTIONS})

set(PEI_DXE_IMAGE ${CMAKE_BINARY_DIR}/StoreCommitDxe.efi)
add_custom_command(
    OUTPUT ${PEI_DXE_IMAGE}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/StoreCommitDxe.pdb
    COMMAND ${PEI_LINK} /entry:StoreCommitDxeEntry /align:16 /filealign:16 /out:${PEI_DXE_IMAGE} $<TARGET_OBJECTS:pei_dxe_objs>
    DEPENDS pei_dxe_objs $<TARGET_OBJECTS:pei_dxe_objs> ${CMAKE_SOURCE_DIR}/scripts/link_image.py
    COMMAND_EXPAND_LISTS
    VERBATIM)
add_custom_target(dxe_image ALL DEPENDS ${PEI_DXE_IMAGE})

set(PEI_DXE_GUID "6B2E0D47-3A58-4C91-8E1F-27D4A9C05B36")
set(PEI_DXE_FFS ${CMAKE_BINARY_DIR}/StoreCommitDxe.ffs)
add_custom_command(
    OUTPUT ${PEI_DXE_FFS}
    COMMAND $<TARGET_FILE:fvtool_build> ffs ${PEI_DXE_IMAGE}
            --guid ${PEI_DXE_GUID} --name StoreCommitDxe --type DRIVER --version ${PEI_FFS_VERSION}
            -o ${PEI_DXE_FFS}
    DEPENDS ${PEI_DXE_IMAGE} fvtool_build
    VERBATIM)
add_custom_target(dxe_ffs ALL DEPENDS ${PEI_DXE_FFS})
