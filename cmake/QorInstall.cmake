# Installs the headers, the library, pelrin, a CMake package (qor::qor) and qor.pc. The
# component libqor-dev is the library alone (`cmake --install <build> --component libqor-dev`):
# headers, libqor.a, the CMake package and qor.pc, without the tool or the SSL library.
include(CMakePackageConfigHelpers)

# Headers of the library's own tests: what they declare is built into the library, so test
# programs can link it, but it is no part of the installed interface.
set(QOR_TEST_ONLY_HEADERS qor/detail/AllocationFaultHook.h)
set(qor_test_only_patterns)
foreach(header IN LISTS QOR_TEST_ONLY_HEADERS)
    list(APPEND qor_test_only_patterns REGEX "/${header}$" EXCLUDE)
endforeach()
install(DIRECTORY qor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libqor-dev
    FILES_MATCHING PATTERN "*.h" ${qor_test_only_patterns})
install(TARGETS qor EXPORT qorTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libqor-dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libqor-dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libqor-dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS pelrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT pelrin)

set(QOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor)
install(EXPORT qorTargets NAMESPACE qor:: DESTINATION ${QOR_CMAKE_DIR} COMPONENT libqor-dev)
configure_package_config_file(cmake/qorConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qorConfig.cmake INSTALL_DESTINATION ${QOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorConfig.cmake ${PROJECT_BINARY_DIR}/qorConfigVersion.cmake
    DESTINATION ${QOR_CMAKE_DIR} COMPONENT libqor-dev)

# The static library needs the loader library of the C library where it is separate.
set(QOR_PC_EXTRA_LIBS "")
foreach(lib IN LISTS CMAKE_DL_LIBS)
    string(APPEND QOR_PC_EXTRA_LIBS " -l${lib}")
endforeach()
# The prefix is found from where qor.pc itself lies, so the file stays right when the tree is
# installed with `cmake --install --prefix` elsewhere than the configured prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH QOR_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" QOR_PC_UP "${QOR_PC_UP}")
    set(QOR_PC_PREFIX "\${pcfiledir}/${QOR_PC_UP}")
endif()
set(QOR_PC_DESCRIPTION "VYN qor foundation library for embedded Linux (C++17 or later): \
exceptions that record their throw site, checked 32-bit sizes, strings in four encodings, \
UTF-8 and iconv conversion, and an OS layer")
configure_file(cmake/qor.pc.in ${PROJECT_BINARY_DIR}/qor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT libqor-dev)
