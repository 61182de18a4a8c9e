# The consumer package and the C test PEIM that calls the module through it.
#
# PlatformPeiPkg (package/PlatformPeiPkg/): the .dec and the C headers other
# modules include to call the module (docs/edk2.md). The build checks the
# declaration against its headers and the module's GUIDs
# (scripts/check_package.py dec) and copies it beside the binary package,
# to edk2/PlatformPeiPkg/.
set(PEI_CONSUMER_PKG_SOURCE ${CMAKE_SOURCE_DIR}/package/PlatformPeiPkg)
set(PEI_CONSUMER_PKG ${CMAKE_BINARY_DIR}/edk2/PlatformPeiPkg)
file(GLOB_RECURSE PEI_CONSUMER_PKG_FILES CONFIGURE_DEPENDS ${PEI_CONSUMER_PKG_SOURCE}/*)
add_custom_command(
    OUTPUT ${PEI_CONSUMER_PKG}/PlatformPeiPkg.dec
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_package.py dec ${PEI_CONSUMER_PKG_SOURCE}
            --module ${CMAKE_SOURCE_DIR}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PEI_CONSUMER_PKG}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PEI_CONSUMER_PKG_SOURCE} ${PEI_CONSUMER_PKG}
    DEPENDS ${PEI_CONSUMER_PKG_FILES} ${CMAKE_SOURCE_DIR}/scripts/check_package.py
    VERBATIM)
add_custom_target(edk2_consumer_package ALL DEPENDS ${PEI_CONSUMER_PKG}/PlatformPeiPkg.dec)

# The C test PEIM (consumer/): C99, compiled by the module's compiler for the
# same target in C mode against the package's headers and the stand-in
# PiPei.h (package/stand-in/), linked like the companion into Consumer.efi
# and made into Consumer.ffs, whose depex waits for SETTING_PPI and
# GPIO_READY_PPI.
file(GLOB PEI_CONSUMER_SOURCES ${CMAKE_SOURCE_DIR}/consumer/*.c)
add_library(pei_consumer_objs OBJECT ${PEI_CONSUMER_SOURCES})
set_target_properties(pei_consumer_objs PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(pei_consumer_objs PRIVATE ${CMAKE_SOURCE_DIR}/package/stand-in
                                                     ${PEI_CONSUMER_PKG_SOURCE}/Include)
target_compile_options(pei_consumer_objs PRIVATE
    --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -fno-stack-protector -mno-stack-arg-probe
    -mno-sse -mno-mmx -mno-80387 -Oz -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror)

# EDK2 declares a package's GUIDs `extern EFI_GUID` without const, so their
# definitions (consumer/Guids.c, as EDK2's AutoGen.c makes them) and the
# descriptors naming them land in .data. Nothing writes them: .data is merged
# into the read-only data, and the image stays free of writable sections
# like the module's.
set(PEI_CONSUMER_IMAGE ${CMAKE_BINARY_DIR}/Consumer.efi)
add_custom_command(
    OUTPUT ${PEI_CONSUMER_IMAGE}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/Consumer.pdb
    COMMAND ${PEI_LINK} /entry:ConsumerEntry /merge:.data=.rdata
            /out:${PEI_CONSUMER_IMAGE} $<TARGET_OBJECTS:pei_consumer_objs>
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_flat.py ${PEI_CONSUMER_IMAGE}
    DEPENDS pei_consumer_objs $<TARGET_OBJECTS:pei_consumer_objs> ${CMAKE_SOURCE_DIR}/scripts/check_flat.py
            ${CMAKE_SOURCE_DIR}/scripts/link_image.py
    COMMAND_EXPAND_LISTS
    VERBATIM)
add_custom_target(consumer_image ALL DEPENDS ${PEI_CONSUMER_IMAGE})

set(PEI_CONSUMER_GUID "DE53E0E3-FAFA-4994-9E05-DCB4F495CA28")
set(PEI_CONSUMER_FFS ${CMAKE_BINARY_DIR}/Consumer.ffs)
add_custom_command(
    OUTPUT ${PEI_CONSUMER_FFS}
    COMMAND $<TARGET_FILE:fvtool_build> ffs ${PEI_CONSUMER_IMAGE}
            --guid ${PEI_CONSUMER_GUID} --name Consumer --version ${PEI_FFS_VERSION}
            --depex 24C4C504-FD7E-4918-817F-33929762E543 --depex B5FEC9FA-0B32-451E-8226-3AFC876728C1
            -o ${PEI_CONSUMER_FFS}
    DEPENDS ${PEI_CONSUMER_IMAGE} fvtool_build
    VERBATIM)
add_custom_target(consumer_ffs ALL DEPENDS ${PEI_CONSUMER_FFS})
