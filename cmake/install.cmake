# What `cmake --install` (and make install PREFIX=...) puts where, and the .deb CPack makes of it:
#   bin/f746sim                              the simulated board
#   lib/<multiarch>/libf746sim.so.*          the test API (f746sim/board.h)
#   include/f746sim/board.h                  its header
#   lib/<multiarch>/cmake/f746sim/           its CMake package: find_package(f746sim)
#   lib/python3/dist-packages/f746sim/       the Python module and its pytest plugin
#   share/f746sim/boards/                    the board descriptions (default.toml: today's board)
#   share/f746sim/firmware.elf               our firmware, for the demo (when it was built)
#   share/f746sim/examples/                  the example projects (C++ and pytest)
#   share/f746sim/STM32F746.svd              the modelled blocks' registers, for debuggers
#   share/man/man1/f746sim.1                 the manual page
include(CMakePackageConfigHelpers)
set(F746SIM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/f746sim)
set(F746SIM_DATA_DIR ${CMAKE_INSTALL_DATADIR}/f746sim)

install(TARGETS f746sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS f746sim_library EXPORT f746simTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/f746sim)
install(EXPORT f746simTargets NAMESPACE f746sim:: DESTINATION ${F746SIM_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/f746simConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/f746simConfig.cmake INSTALL_DESTINATION ${F746SIM_CMAKE_DIR} PATH_VARS F746SIM_DATA_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/f746simConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/f746simConfig.cmake ${CMAKE_BINARY_DIR}/package/f746simConfigVersion.cmake
  DESTINATION ${F746SIM_CMAKE_DIR})

install(TARGETS f746sim_python LIBRARY DESTINATION lib/python3/dist-packages/f746sim)
install(FILES python/f746sim/__init__.py python/f746sim/pytest_plugin.py DESTINATION lib/python3/dist-packages/f746sim)

install(DIRECTORY boards/ DESTINATION ${F746SIM_DATA_DIR}/boards FILES_MATCHING PATTERN "*.toml")
install(DIRECTORY examples/ DESTINATION ${F746SIM_DATA_DIR}/examples)
install(FILES ${FIRMWARE_ELF} DESTINATION ${F746SIM_DATA_DIR} OPTIONAL)
install(FILES docs/man/f746sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/STM32F746.svd DESTINATION ${F746SIM_DATA_DIR})

# The .deb: cpack -G DEB in the build folder (make deb). Its dependencies come from the
# libraries the binaries link (dpkg-shlibdeps), and Python for the module.
set(CPACK_PACKAGE_NAME f746sim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "f746sim developers <f746sim@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simulated STM32F746ZG board that runs unchanged firmware images")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Runs an STM32F746ZG (Arm Cortex-M7) firmware ELF, unchanged, on a simulated\n board in deterministic virtual time, with a GDB server, waveforms and a test\n API for C++ (CMake package f746sim) and Python (module f746sim, pytest plugin).")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb-multiarch, python3-pytest, cmake, g++")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)  # the build's debug information stays in the build
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
