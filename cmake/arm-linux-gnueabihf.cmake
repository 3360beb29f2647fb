# Cross-build for the 32-bit ARMv7 reference target (hard-float, Debian multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The target's own libraries (libgtest-dev:armhf and the like) live under the host's
# multiarch directories, so the host root doubles as the target sysroot for lookups.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation. With libc6:armhf installed the target's loader and
# libraries sit in the host root, which is where qemu looks by default (-L /).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

# pkg-config (which find modules such as FindOpenSSL ask first) must describe the target's
# libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")

# The Debian name of the architecture, for packages.
set(QOR_DEBIAN_ARCHITECTURE armhf)
