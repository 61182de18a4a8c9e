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

# The built-in defaults database, generated from its reviewable source.
set(PEI_DEFAULTS_SOURCE ${CMAKE_SOURCE_DIR}/module/settings/defaults/builtin_defaults.json)
add_custom_command(
    OUTPUT ${PEI_GENERATED_DIR}/builtin_defaults_db.cpp
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen_defaults_db.py ${PEI_DEFAULTS_SOURCE}
            ${PEI_GENERATED_DIR}/builtin_defaults_db.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen_defaults_db.py ${PEI_DEFAULTS_SOURCE}
            ${CMAKE_SOURCE_DIR}/module/settings/defaults/setup_image.hex
    COMMENT "Generating the built-in defaults database"
    VERBATIM)
add_custom_target(pei_builtin_defaults_db DEPENDS ${PEI_GENERATED_DIR}/builtin_defaults_db.cpp)
list(APPEND PEI_MODULE_GENERATED_SOURCES ${PEI_GENERATED_DIR}/builtin_defaults_db.cpp)
list(APPEND PEI_MODULE_GENERATED_TARGETS pei_builtin_defaults_db)

# The key tables, from the RSA public key files keys/slot-NN.pem. A key that is
# not RSA-2048 with exponent 65537 stops the build with the file's name.
file(GLOB PEI_KEY_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/keys/*.pem)
add_custom_command(
    OUTPUT ${PEI_GENERATED_DIR}/key_table_data.cpp
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen_key_table.py
            --keys-dir ${CMAKE_SOURCE_DIR}/keys --output ${PEI_GENERATED_DIR}/key_table_data.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen_key_table.py ${PEI_KEY_FILES}
    COMMENT "Generating the key tables from keys/*.pem"
    VERBATIM)
add_custom_target(pei_key_table DEPENDS ${PEI_GENERATED_DIR}/key_table_data.cpp)
list(APPEND PEI_MODULE_GENERATED_SOURCES ${PEI_GENERATED_DIR}/key_table_data.cpp)
list(APPEND PEI_MODULE_GENERATED_TARGETS pei_key_table)
