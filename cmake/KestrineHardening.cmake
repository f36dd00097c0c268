# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all), for the package
# build (make package): position-independent executables, stack protector, fortified libc
# calls, and the relocations read-only with every symbol bound at start.
option(KESTRINE_HARDENING "Build with Debian's hardening flags (PIE, stack protector, fortify, relro/now)" OFF)
if(KESTRINE_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                      -Werror=format-security)
  # Fortified calls need the optimiser; the package build is a Release one.
  add_compile_definitions(_FORTIFY_SOURCE=2)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
