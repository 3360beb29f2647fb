# Debian packages made by CPack from the install rules: `pelrin` (the tool, the SSL
# initialisation library, the manual page and the service unit) and `libqor-dev` (headers,
# libqor.a, the CMake package and qor.pc). Configure with the prefix /usr (the `package` and
# `package-armhf` presets do), so that GNUInstallDirs puts the library into the system library
# directory of the target's architecture, where the dynamic loader finds it unasked.

# The web server units that pelrin.service is ordered before: those of the servers Debian
# ships (an ordering on a unit that is not installed does nothing). A drop-in example in the
# documentation shows how to order it before another one.
set(PELRIN_WEB_SERVER_UNIT "nginx.service apache2.service lighttpd.service" CACHE STRING
    "systemd units of the web servers that pelrin must run before (blank-separated)")

set(PELRIN_PACKAGE_STAGE ${PROJECT_BINARY_DIR}/packaging)
set(PELRIN_INSTALLED_TOOL ${CMAKE_INSTALL_FULL_BINDIR}/pelrin)
# The run's settings, shared by the unit at boot and the renewal's; the file's head comment
# stays out of the units.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/packaging/pelrin-run.conf.in)
file(READ ${PROJECT_SOURCE_DIR}/packaging/pelrin-run.conf.in PELRIN_RUN_SETTINGS)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" PELRIN_RUN_SETTINGS "${PELRIN_RUN_SETTINGS}")
string(REGEX REPLACE "\n$" "" PELRIN_RUN_SETTINGS "${PELRIN_RUN_SETTINGS}")
string(CONFIGURE "${PELRIN_RUN_SETTINGS}" PELRIN_RUN_SETTINGS @ONLY)
configure_file(packaging/pelrin.service.in ${PELRIN_PACKAGE_STAGE}/pelrin.service @ONLY)
# The renewal while the system runs: the check again, daily and when the clock jumps, and the
# web server's reload when the pair was replaced.
configure_file(packaging/pelrin-renew.service.in ${PELRIN_PACKAGE_STAGE}/pelrin-renew.service
    @ONLY)

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time stamp),
# so that the same source makes the same package.
find_program(QOR_GZIP gzip REQUIRED)
function(qor_gzip_file source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${QOR_GZIP} -9nc ${source} > ${output}
        DEPENDS ${source} VERBATIM)
endfunction()
# The manual page's list of key kinds comes from the library's table of them, in roff.
file(STRINGS ${PROJECT_SOURCE_DIR}/vynsslinit/KeyKind.h PELRIN_KEY_KIND_ROWS
    REGEX "^    {\"[^\"]+\", \"")
list(LENGTH PELRIN_KEY_KIND_ROWS PELRIN_KEY_KIND_COUNT)
math(EXPR PELRIN_LAST_KEY_KIND "${PELRIN_KEY_KIND_COUNT} - 1")
set(PELRIN_KEY_KINDS "")
set(position 0)
foreach(row IN LISTS PELRIN_KEY_KIND_ROWS)
    string(REGEX REPLACE "^    {\"([^\"]+)\".*" "\\1" name "${row}")
    if(position EQUAL 0)
        string(APPEND PELRIN_KEY_KINDS ".B ${name}\n(the default)")
        if(PELRIN_KEY_KIND_COUNT GREATER 1)
            string(APPEND PELRIN_KEY_KINDS ",")
        endif()
    elseif(position EQUAL PELRIN_LAST_KEY_KIND)
        string(APPEND PELRIN_KEY_KINDS "\nor\n.BR ${name} .")
    else()
        string(APPEND PELRIN_KEY_KINDS "\n.BR ${name} ,")
    endif()
    math(EXPR position "${position} + 1")
endforeach()
configure_file(packaging/pelrin.1 ${PELRIN_PACKAGE_STAGE}/pelrin.1 @ONLY)
qor_gzip_file(${PELRIN_PACKAGE_STAGE}/pelrin.1 ${PELRIN_PACKAGE_STAGE}/pelrin.1.gz)
qor_gzip_file(${PROJECT_SOURCE_DIR}/packaging/changelog
    ${PELRIN_PACKAGE_STAGE}/changelog.gz)
add_custom_target(pelrin_package_files ALL DEPENDS
    ${PELRIN_PACKAGE_STAGE}/pelrin.1.gz ${PELRIN_PACKAGE_STAGE}/changelog.gz)

install(FILES ${PELRIN_PACKAGE_STAGE}/pelrin.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT pelrin)
install(FILES ${PELRIN_PACKAGE_STAGE}/pelrin.service
    DESTINATION lib/systemd/system COMPONENT pelrin)
install(FILES ${PELRIN_PACKAGE_STAGE}/pelrin-renew.service packaging/pelrin-renew.timer
    packaging/pelrin-reload.path packaging/pelrin-reload.service
    DESTINATION lib/systemd/system COMPONENT pelrin)
# The account the unit runs as, made at installation when nothing else made it.
install(FILES packaging/pelrin.sysusers DESTINATION lib/sysusers.d RENAME pelrin.conf
    COMPONENT pelrin)
install(FILES packaging/before-web-server.conf
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pelrin/examples COMPONENT pelrin)
foreach(component pelrin libqor-dev)
    install(FILES packaging/copyright ${PELRIN_PACKAGE_STAGE}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
endforeach()

# What Debian's packaging helpers strip beyond `strip`: the compiler's .comment and .note
# sections from every shipped binary, and the debugging sections of the static library (which
# keeps its symbols, so that it can still be linked). Runs after the install rules above, in
# the tree that CPack packs.
foreach(component pelrin libqor-dev)
    set(qor_stripped_files ${CMAKE_INSTALL_BINDIR}/pelrin
        ${CMAKE_INSTALL_LIBDIR}/libvynsslinit.so.13)
    if(component STREQUAL libqor-dev)
        set(qor_stripped_files ${CMAKE_INSTALL_LIBDIR}/libqor.a)
    endif()
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            foreach(file ${qor_stripped_files})
                set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
                if(EXISTS \"\${path}\")
                    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                        --remove-section=.comment --remove-section=.note
                        --enable-deterministic-archives \"\${path}\"
                        COMMAND_ERROR_IS_FATAL ANY)
                endif()
            endforeach()
        endif()" COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelrin)
set(CPACK_PACKAGE_VENDOR "Vynmark Embedded Systems")
set(CPACK_PACKAGE_CONTACT "Vynmark Embedded Systems <packages@vynmark.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's first description line is its own summary, not the project's.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL pelrin libqor-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's dependencies come from the shared libraries its binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The shipped library gets a shlibs entry and the loader's cache trigger, as Debian's library
# packages do. Our own maintainer scripts take the place of CPack's, which would call ldconfig
# where the trigger already does.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PELRIN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/symbols
    ${PROJECT_SOURCE_DIR}/packaging/triggers ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
# The postinst makes the account with systemd-sysusers.
set(CPACK_DEBIAN_PELRIN_PACKAGE_DEPENDS "systemd | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PELRIN_PACKAGE_NAME pelrin)
set(CPACK_DEBIAN_PELRIN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PELRIN_DESCRIPTION
    "VYN Web Server Certificate Initializer
pelrin runs once at start as the web server's account webserv and makes sure
that the web server has a usable TLS private key and certificate, through the
SSL initialisation library libvynsslinit.so.13 shipped with it.")

set(CPACK_DEBIAN_LIBQOR-DEV_PACKAGE_NAME libqor-dev)
set(CPACK_DEBIAN_LIBQOR-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBQOR-DEV_DESCRIPTION
    "VYN qor foundation library (development files)
A C++17 foundation library for embedded Linux: exceptions that record their
throw site, checked 32-bit arithmetic, strings in four encodings, UTF-8 and
iconv conversion, and an operating-system layer. This package holds the
headers, the static library, the CMake package and the pkg-config file.")

# A cross-build names the target's architecture; dpkg-shlibdeps then reads that
# architecture's library packages.
if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QOR_DEBIAN_ARCHITECTURE})
endif()

include(CPack)
