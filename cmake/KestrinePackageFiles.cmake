# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the tree staged for the Debian package, before it is
# packed: what Debian's policy asks of a package and a plain "cmake --install" does without. The
# manual pages are compressed, and the documentation folder gets the machine-readable copyright
# file and the changelog (compressed); lintian's overrides, if any, go where lintian reads them.
foreach(var CPACK_TEMPORARY_INSTALL_DIRECTORY CPACK_KESTRINE_COPYRIGHT CPACK_KESTRINE_CHANGELOG
            CPACK_PACKAGING_INSTALL_PREFIX CPACK_PACKAGE_NAME CPACK_KESTRINE_DOCDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "KestrinePackageFiles: ${var} is not set")
  endif()
endforeach()

# The staged tree holds the install prefix below the staging folder.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT EXISTS "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/bin")
  message(FATAL_ERROR "KestrinePackageFiles: no staged tree at ${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()
set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
# Debian's place for them is /usr/share/doc/PACKAGE, where make package installs the docs.
set(doc "${root}${CPACK_KESTRINE_DOCDIR}")

# gzip -9n: the best compression, no name or time stamp, so that the bytes do not depend on when
# the package was made.
function(kestrine_gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "KestrinePackageFiles: gzip ${file} failed")
  endif()
endfunction()

file(GLOB pages "${usr}/share/man/man*/*.[1-9]")
foreach(page ${pages})
  kestrine_gzip("${page}")
endforeach()

file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KESTRINE_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_KESTRINE_CHANGELOG}" "${doc}/changelog")
kestrine_gzip("${doc}/changelog")
if(CPACK_KESTRINE_OVERRIDES)
  file(MAKE_DIRECTORY "${usr}/share/lintian/overrides")
  file(COPY_FILE "${CPACK_KESTRINE_OVERRIDES}"
       "${usr}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
endif()

# The user guide registered with doc-base, so that documentation browsers list it.
file(GLOB guide "${doc}/user-guide.html")
if(guide)
  file(MAKE_DIRECTORY "${usr}/share/doc-base")
  file(WRITE "${usr}/share/doc-base/${CPACK_PACKAGE_NAME}.${CPACK_PACKAGE_NAME}-user-guide"
       "Document: ${CPACK_PACKAGE_NAME}-user-guide\n"
       "Title: Kestrine User Guide\n"
       "Author: The Kestrine Authors\n"
       "Abstract: How to reverse animated GIFs with the desktop program, kestrine-cli,\n"
       " the file-manager actions and the browser page.\n"
       "Section: Graphics\n"
       "\n"
       "Format: HTML\n"
       "Index: ${CPACK_KESTRINE_DOCDIR}/user-guide.html\n"
       "Files: ${CPACK_KESTRINE_DOCDIR}/user-guide.html\n")
endif()

# The programs as dh_strip leaves them: besides the symbols CPack strips, the compiler's
# .comment and .note sections go too.
file(GLOB programs "${usr}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "KestrinePackageFiles: strip ${program} failed")
  endif()
endforeach()
