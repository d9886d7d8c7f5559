# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
# The DEB generator falls back to an empty Depends when dpkg-shlibdeps is
# missing, and a package that installs but cannot run is worse than none.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(ORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT ORVANE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: install dpkg-dev to build the Debian package")
  endif()
endif()
