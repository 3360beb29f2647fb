# The compiler and linker flags Debian builds its packages with, read from dpkg-buildflags
# with every hardening feature on, for the package presets (included right after project()
# through CMAKE_PROJECT_INCLUDE, so that every directory's targets get them).
#
# Two changes to what dpkg-buildflags gives:
# - -Wdate-time is left out: the version stamp carries the build's date and time by design,
#   and the warning would end the build under -Werror.
# - Stack clash protection, and control-flow protection where the architecture has it (x86),
#   are added: newer dpkg-buildflags add them with hardening=+all, bookworm's does not yet.
find_program(QOR_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
if(CMAKE_CROSSCOMPILING)
    set(qor_flags_arch ${QOR_DEBIAN_ARCHITECTURE})
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE qor_flags_arch
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

function(qor_debian_build_flag name output)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            DEB_HOST_ARCH=${qor_flags_arch} ${QOR_DPKG_BUILDFLAGS} --get ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "-Wdate-time" "" flags "${flags}")
    set(${output} "${flags}" PARENT_SCOPE)
endfunction()

qor_debian_build_flag(CPPFLAGS qor_cppflags)
qor_debian_build_flag(CFLAGS qor_cflags)
qor_debian_build_flag(CXXFLAGS qor_cxxflags)
qor_debian_build_flag(LDFLAGS qor_ldflags)
set(qor_extra_flags -fstack-clash-protection)
if(qor_flags_arch MATCHES "^(amd64|i386)$")
    list(APPEND qor_extra_flags -fcf-protection)
endif()
list(JOIN qor_extra_flags " " qor_extra_flags)

string(APPEND CMAKE_C_FLAGS " ${qor_cppflags} ${qor_cflags} ${qor_extra_flags}")
string(APPEND CMAKE_CXX_FLAGS " ${qor_cppflags} ${qor_cxxflags} ${qor_extra_flags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${qor_ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${qor_ldflags}")
# Position-independent executables (-pie), as Debian's compiler makes them by default.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
