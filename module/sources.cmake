# Sources of the module, shared by both flavours. The hardware seam's firmware
# flavour (module/platform/firmware) is added by the firmware build only.
file(GLOB_RECURSE PEI_MODULE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/module/*.cpp)
list(FILTER PEI_MODULE_SOURCES EXCLUDE REGEX "/module/platform/firmware/")

# Sources generated at build time from reviewable inputs go to this folder;
# each generator appends its output to PEI_MODULE_GENERATED_SOURCES.
set(PEI_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${PEI_GENERATED_DIR})
set(PEI_MODULE_GENERATED_SOURCES "")
set(PEI_MODULE_GENERATED_TARGETS "")
