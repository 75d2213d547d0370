# What `cmake --install` puts under the prefix: the public headers (the API
# and the one for external codec module authors), the shared
# library with its SONAME links, a pkg-config file and a CMake package
# (find_package(Halvex) gives Halvex::halvex). Nothing else is installed.
include(CMakePackageConfigHelpers)

set(HALVEX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Halvex)

install(FILES ${CMAKE_SOURCE_DIR}/include/halvex/Halvex.h ${CMAKE_SOURCE_DIR}/include/halvex/HalvexCodecModule.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halvex)
install(TARGETS halvex EXPORT HalvexTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT HalvexTargets NAMESPACE Halvex:: DESTINATION ${HALVEX_CMAKE_INSTALL_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/HalvexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/HalvexConfig.cmake INSTALL_DESTINATION ${HALVEX_CMAKE_INSTALL_DIR})
# 0.x releases make no promise across minor versions.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/HalvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/HalvexConfig.cmake ${CMAKE_BINARY_DIR}/HalvexConfigVersion.cmake
  DESTINATION ${HALVEX_CMAKE_INSTALL_DIR})

# The .pc file finds the prefix from its own place, so the tree installs
# under whatever prefix `cmake --install --prefix` is given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix")
endif()
file(RELATIVE_PATH HALVEX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" HALVEX_PC_TO_PREFIX "${HALVEX_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/halvex.pc.in ${CMAKE_BINARY_DIR}/halvex.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/halvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
