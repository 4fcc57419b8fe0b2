# What `cmake --install` puts in a tree (DESTDIR and CMAKE_INSTALL_PREFIX as
# usual, GNUInstallDirs layout): the libraries with their SONAMEs, their public
# headers, a pkg-config file and a CMake package for each; warden, the tools
# and their man pages. Only what calls these functions is installed, so
# nothing of testing/ or bench/ ever is.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLINTH_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# plinth_install_library(TARGET t PACKAGE name INCLUDE_DIR dir DESCRIPTION text
#                        [EXCLUDE header...] [LIBS_PRIVATE flag...])
# Installs t as package name: a shared library gets the project's version and
# its major number as SONAME; an INTERFACE library stands for headers only.
# The headers are the *.h under dir (the folder holding plinth/, vela/, ...)
# but the EXCLUDE ones. name.pc and the CMake package name (target
# name::name) go with them; LIBS_PRIVATE is for static linking only.
function(plinth_install_library)
  cmake_parse_arguments(L "" "TARGET;PACKAGE;INCLUDE_DIR;DESCRIPTION" "EXCLUDE;LIBS_PRIVATE"
    ${ARGN})
  get_target_property(_type ${L_TARGET} TYPE)
  set_target_properties(${L_TARGET} PROPERTIES EXPORT_NAME ${L_PACKAGE})
  set(_libs)
  set(_arch)
  if(_type STREQUAL SHARED_LIBRARY)
    set_target_properties(${L_TARGET} PROPERTIES VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
    get_target_property(_out ${L_TARGET} OUTPUT_NAME)
    if(NOT _out)
      set(_out ${L_TARGET})
    endif()
    set(_libs "Libs: -L\${libdir} -l${_out}")
    if(L_LIBS_PRIVATE)
      string(JOIN " " _private ${L_LIBS_PRIVATE})
      string(APPEND _libs "\nLibs.private: ${_private}")
    endif()
  else()
    # Headers only: the same for every architecture.
    set(_arch ARCH_INDEPENDENT)
  endif()

  install(TARGETS ${L_TARGET} EXPORT ${L_PACKAGE}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(_exclude)
  foreach(h ${L_EXCLUDE})
    list(APPEND _exclude PATTERN ${h} EXCLUDE)
  endforeach()
  install(DIRECTORY ${L_INCLUDE_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel
    FILES_MATCHING PATTERN "*.h" ${_exclude})

  # The CMake package: relocatable, its paths taken from where it lies.
  set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${L_PACKAGE})
  set(_gen ${CMAKE_BINARY_DIR}/package/${L_PACKAGE})
  install(EXPORT ${L_PACKAGE}-targets NAMESPACE ${L_PACKAGE}:: DESTINATION ${_cmake_dir}
    COMPONENT devel)
  set(PACKAGE_NAME ${L_PACKAGE})
  configure_package_config_file(${PLINTH_CMAKE_DIR}/package-config.cmake.in
    ${_gen}/${L_PACKAGE}-config.cmake INSTALL_DESTINATION ${_cmake_dir})
  write_basic_package_version_file(${_gen}/${L_PACKAGE}-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ${_arch})
  install(FILES ${_gen}/${L_PACKAGE}-config.cmake ${_gen}/${L_PACKAGE}-config-version.cmake
    DESTINATION ${_cmake_dir} COMPONENT devel)

  # The pkg-config file names the prefix given at install time (cmake
  # --install --prefix), not the one of the configuration: written then.
  set(PC_NAME ${L_PACKAGE})
  set(PC_DESCRIPTION ${L_DESCRIPTION})
  set(PC_LIBS ${_libs})
  foreach(d LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${d}})
      set(PC_${d} ${CMAKE_INSTALL_${d}})
    else()
      set(PC_${d} "\${prefix}/${CMAKE_INSTALL_${d}}")
    endif()
  endforeach()
  set(PC_PREFIX "@PC_PREFIX@")
  configure_file(${PLINTH_CMAKE_DIR}/pkgconfig.pc.in ${_gen}/${L_PACKAGE}.pc.in @ONLY)
  install(CODE "
    set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${_gen}/${L_PACKAGE}.pc.in\" \"${_gen}/${L_PACKAGE}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
      TYPE FILE FILES \"${_gen}/${L_PACKAGE}.pc\")
    " COMPONENT devel)
endfunction()

# plinth_install_program(TARGET t [SBIN] [MAN page...])
# Installs program t in bin (sbin with SBIN) and its man pages, each in the
# section its file name ends with (velactl.1 in man1).
function(plinth_install_program)
  cmake_parse_arguments(P "SBIN" "TARGET" "MAN" ${ARGN})
  set(_dir ${CMAKE_INSTALL_BINDIR})
  if(P_SBIN)
    set(_dir ${CMAKE_INSTALL_SBINDIR})
  endif()
  install(TARGETS ${P_TARGET} RUNTIME DESTINATION ${_dir} COMPONENT runtime)
  foreach(page ${P_MAN})
    string(REGEX REPLACE ".*\\.([1-9])$" "\\1" _section ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT runtime)
  endforeach()
endfunction()
