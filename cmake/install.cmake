# Installation: the shared library, the public headers in include/kosched/, a
# pkg-config file and a CMake package config, so that another project links
# KoSched with find_package(KoSched) (target KoSched::kosched) or with
# `pkg-config --cflags --libs kosched`.
include(CMakePackageConfigHelpers)

set(KOSCHED_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KoSched)

install(TARGETS kosched EXPORT KoSchedTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kosched)

# Every public header: KoSched.h, the POSIX layer's types, registry and window
# headers, and the two that kosched_types.h's KOSCHED_NO_WIN32_NAMES uses.
file(GLOB KOSCHED_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${KOSCHED_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kosched)

install(EXPORT KoSchedTargets
  NAMESPACE KoSched::
  DESTINATION ${KOSCHED_CMAKE_DIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/KoSchedConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KoSchedConfig.cmake
  INSTALL_DESTINATION ${KOSCHED_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/KoSchedConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/KoSchedConfig.cmake
  ${PROJECT_BINARY_DIR}/KoSchedConfigVersion.cmake
  DESTINATION ${KOSCHED_CMAKE_DIR})

# pkg-config: written at install time, so that the file names the prefix the
# package is installed in (cmake --install --prefix DIR included).
install(CODE "set(KOSCHED_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/kosched.pc.in\")
set(KOSCHED_PC_OUT \"${PROJECT_BINARY_DIR}/kosched-install.pc\")
set(PROJECT_VERSION \"${PROJECT_VERSION}\")
set(KOSCHED_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(KOSCHED_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")")
install(CODE [[
  if(IS_ABSOLUTE "${KOSCHED_LIBDIR}")
    set(KOSCHED_PC_LIBDIR "${KOSCHED_LIBDIR}")
  else()
    set(KOSCHED_PC_LIBDIR "\${prefix}/${KOSCHED_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${KOSCHED_INCLUDEDIR}")
    set(KOSCHED_PC_INCLUDEDIR "${KOSCHED_INCLUDEDIR}")
  else()
    set(KOSCHED_PC_INCLUDEDIR "\${prefix}/${KOSCHED_INCLUDEDIR}")
  endif()
  configure_file("${KOSCHED_PC_TEMPLATE}" "${KOSCHED_PC_OUT}" @ONLY)
]])
install(FILES ${PROJECT_BINARY_DIR}/kosched-install.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  RENAME kosched.pc)

# The licence, beside the documentation of the package: the pages of docs/.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kosched)
file(GLOB KOSCHED_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${KOSCHED_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kosched)

# The systemd units of the host agent, naming the installed kosched: the user
# unit (each user's agent) and the system unit of the same name (the system
# agent, on the machine store).
install(CODE "set(KOSCHED_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/tools/host/kosched-host.service.in\")
set(KOSCHED_UNIT_OUT \"${PROJECT_BINARY_DIR}/kosched-host.service\")
set(KOSCHED_SYSTEM_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/tools/host/kosched-host-system.service.in\")
set(KOSCHED_SYSTEM_UNIT_OUT \"${PROJECT_BINARY_DIR}/system/kosched-host.service\")
set(KOSCHED_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(IS_ABSOLUTE "${KOSCHED_BINDIR_REL}")
    set(KOSCHED_BINDIR "${KOSCHED_BINDIR_REL}")
  else()
    set(KOSCHED_BINDIR "${CMAKE_INSTALL_PREFIX}/${KOSCHED_BINDIR_REL}")
  endif()
  configure_file("${KOSCHED_UNIT_TEMPLATE}" "${KOSCHED_UNIT_OUT}" @ONLY)
  configure_file("${KOSCHED_SYSTEM_UNIT_TEMPLATE}" "${KOSCHED_SYSTEM_UNIT_OUT}" @ONLY)
]])
install(FILES ${PROJECT_BINARY_DIR}/kosched-host.service DESTINATION lib/systemd/user)
install(FILES ${PROJECT_BINARY_DIR}/system/kosched-host.service DESTINATION lib/systemd/system)

# The Python package kosched (python/kosched), below the prefix in
# KOSCHED_PYTHON_INSTALL_DIR when that is set (the Debian build:
# lib/python3/dist-packages); the sources only, no byte code.
set(KOSCHED_PYTHON_INSTALL_DIR "" CACHE STRING
  "where cmake --install puts the Python package kosched, below the prefix (empty: it does not)")
if(KOSCHED_PYTHON_INSTALL_DIR)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kosched DESTINATION ${KOSCHED_PYTHON_INSTALL_DIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
    PATTERN "__pycache__" EXCLUDE)
endif()
