# The Debian package (make package): everything "cmake --install" puts in place, that is the
# programs, the desktop entry and its action, the metainfo, the icons, the manual pages, the
# completions, the docs with the user guide and the file-manager actions. Its library
# dependencies are worked out by dpkg-shlibdeps from the programs.
set(KESTRINE_PACKAGE_MAINTAINER "The Kestrine Authors <support@kestrine.example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kestrine Authors")
set(CPACK_PACKAGE_CONTACT ${KESTRINE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn animated GIFs into reversed animated GIFs")
# The extended description; CPack puts the summary first and indents the lines.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Kestrine plays animated GIF files backwards. It comes as a desktop program\n"
       "(kestrine), a command-line tool for scripts and batches (kestrine-cli) and\n"
       "file-manager actions for Nautilus, Dolphin, Nemo and Thunar that reverse the\n"
       "selected GIFs beside them.\n"
       "\n"
       "The default output is every frame reduced to 256 dithered colours, looping\n"
       "forever; the faithful mode plays exactly like the source played backwards,\n"
       "with each frame's delay, transparency and colours kept.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# notify-send names the files a file-manager action could not reverse; the window's text wants
# a font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnotify-bin, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
if(KESTRINE_WEB_HOST)
  string(REGEX REPLACE "/+$" "" host "${KESTRINE_WEB_HOST}")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${host}/kestrine.html")
endif()
# The package installs where the build was configured to: the programs find the user guide and
# the file-manager actions find their helper by the paths built in.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# What Debian's policy asks beyond the installed tree (KestrinePackageFiles.cmake adds it to the
# staged tree): the copyright file, the changelog, whose one entry carries the project's version,
# and compressed manual pages.
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(CPACK_KESTRINE_COPYRIGHT ${CMAKE_SOURCE_DIR}/packaging/debian/copyright)
set(CPACK_KESTRINE_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
set(CPACK_KESTRINE_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})
# Each override there says why the tag does not apply (make package-check shows the reasons).
set(CPACK_KESTRINE_OVERRIDES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/KestrinePackageFiles.cmake)
include(CPack)
