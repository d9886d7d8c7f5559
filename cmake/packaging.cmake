# Installing orvane like any other command (`make install`, PREFIX and
# DESTDIR honoured) and packing the same files into a Debian package
# (`make package`, CPack's DEB generator).
#
# Everything installed here belongs to the component "runtime", and the
# package takes that component only: install rules that other parts of the
# tree may add later (benchmarks, test helpers) stay out of the .deb.

include(GNUInstallDirs)

set(ORVANE_MAINTAINER "orvane developers <orvane-dev@orvane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# Debian ships manual pages gzipped (policy 12.1), and man-db and mandoc read
# them that way everywhere else too, so the same file serves `make install`
# and the package. -n leaves the name and time stamp out of the gzip header,
# so the same page always gives the same bytes.
find_program(ORVANE_GZIP gzip REQUIRED)
set(orvane_manpage ${CMAKE_CURRENT_BINARY_DIR}/orvane.1.gz)
add_custom_command(
  OUTPUT ${orvane_manpage}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/docs/orvane.1 orvane.1
  COMMAND ${ORVANE_GZIP} -9 -n -f orvane.1
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/orvane.1
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(orvane_manpage ALL DEPENDS ${orvane_manpage})

install(TARGETS orvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${orvane_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
# bash-completion loads completions/<command> on first use, from every
# <prefix>/share it searches (XDG_DATA_DIRS), /usr/local/share included.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/orvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME orvane COMPONENT runtime)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "orvane developers")
set(CPACK_PACKAGE_CONTACT "${ORVANE_MAINTAINER}")
# Debian's synopsis style: a phrase, lower case, no full stop.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sort domain names into NXDOMAIN and valid lists")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# Package only the component above, from this build tree, as one package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
# Debian strips the binaries it ships; the symbols are no use to a user.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# orvane_<version>-<release>_<arch>.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The extended description; CPack puts the synopsis above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "orvane reads a list of domain names, one per line, asks recursive DNS
resolvers for each name's A record over UDP, and sorts the names into a
list of names that do not exist (NXDOMAIN) and a list of names that
resolve. Names without a usable answer go in neither list and are checked
again by the next run.
.
It is made for large lists (millions of names) and repeated runs: many
queries are in flight at once, names already listed are skipped, and both
lists grow from run to run.")
# Depends is worked out from the binary by dpkg-shlibdeps (from dpkg-dev), so
# it names exactly the libraries the binary links, at the versions it needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without dpkg-shlibdeps CPack would quietly build a package with no Depends
# at all; this file, read by cpack itself, refuses that.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_check.cmake)

include(CPack)
