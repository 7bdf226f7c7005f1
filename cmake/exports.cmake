# exports.cmake - what libkosched.so exports and how its own calls bind.
#
# The version script, made from cmake/libkosched.exports, exports exactly the
# listed functions, each in the version node KOSCHED_<major>; everything else
# (the std:: templates the library instantiates included) stays local.
#
# -Bsymbolic-functions binds every call the library makes to a function it
# defines (KoSchedCreateApp calling KoSchedSetAppParams, the core calling
# RegOpenKeyA) to its own definition at link time, so a program or another
# library that defines a function of the same name changes nothing inside
# libkosched.so. It covers every exported name without a mark in the sources,
# and leaves data references alone (no copy-relocation trouble, as protected
# visibility of functions has with executables that take their address).
# KOSCHED_EXPORTS_LIST and KOSCHED_VERSION_NODE come from the top
# CMakeLists.txt: the export test (tests/tools) reads them too.
set(KOSCHED_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/libkosched.map)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KOSCHED_EXPORTS_LIST})

file(STRINGS ${KOSCHED_EXPORTS_LIST} kosched_export_names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
list(JOIN kosched_export_names ";\n    " kosched_export_lines)
file(CONFIGURE OUTPUT ${KOSCHED_VERSION_SCRIPT} CONTENT
"/* Made by cmake/exports.cmake from cmake/libkosched.exports. */
${KOSCHED_VERSION_NODE} {
  global:
    ${kosched_export_lines};
  local:
    *;
};
")

target_link_options(kosched PRIVATE
  -Wl,--version-script=${KOSCHED_VERSION_SCRIPT}
  -Wl,-Bsymbolic-functions)
set_property(TARGET kosched APPEND PROPERTY LINK_DEPENDS ${KOSCHED_VERSION_SCRIPT})
