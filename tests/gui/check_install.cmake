# Installs the build tree into a scratch prefix and checks what a desktop finds there: the
# programs, a desktop entry and metainfo that pass their validators, the icon in every hicolor
# size, and the licences.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... -DDATADIR=... -DDOCDIR=... -DBINDIR=...
#         -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# Runs a validator over one installed file. Its errors fail the check, and so do the remarks it
# lets pass (warnings, hints, infos): the files are ours, so they can be clean.
function(validate package)
  list(GET ARGN 0 tool)
  find_program(found ${tool})
  if(NOT found)
    fail("${tool} not found: install the Debian package ${package} (make test does)")
  endif()
  list(POP_FRONT ARGN)
  execute_process(COMMAND ${found} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)([EWIP]|error|warning|hint): ")
    fail("${tool} ${ARGN} (exit ${rc}):\n${out}")
  endif()
  unset(found CACHE)
endfunction()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  fail("cmake --install failed: ${rc}")
endif()

set(desktop ${PREFIX}/${DATADIR}/applications/${APP_ID}.desktop)
set(metainfo ${PREFIX}/${DATADIR}/metainfo/${APP_ID}.metainfo.xml)
set(icons ${PREFIX}/${DATADIR}/icons/hicolor)
foreach(path ${PREFIX}/${BINDIR}/kestrine ${desktop} ${metainfo}
             ${icons}/scalable/apps/kestrine.svg
             ${PREFIX}/${DOCDIR}/LICENSE ${PREFIX}/${DOCDIR}/THIRD-PARTY-NOTICES.md
             ${PREFIX}/${DOCDIR}/LICENSES/LGPL-3.0.txt ${PREFIX}/${DOCDIR}/LICENSES/GPL-3.0.txt)
  if(NOT EXISTS ${path})
    fail("not installed: ${path}")
  endif()
endforeach()

# Each PNG must be as large as its folder says: width and height are bytes 16-23 of the header.
foreach(size 16 24 32 48 64 128 256 512)
  set(icon ${icons}/${size}x${size}/apps/kestrine.png)
  if(NOT EXISTS ${icon})
    fail("not installed: ${icon}")
  endif()
  file(READ ${icon} header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 32 16 dimensions)
  math(EXPR expected "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" expected "${expected}")
  string(LENGTH "${expected}" digits)
  math(EXPR pad "8 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  if(NOT dimensions STREQUAL "${zeros}${expected}${zeros}${expected}")
    fail("${icon} is not ${size}x${size} (header ${dimensions})")
  endif()
endforeach()

# "Open With" needs the file list in Exec and the GIF type.
file(STRINGS ${desktop} entry)
foreach(line "Exec=kestrine %F" "Icon=kestrine" "Type=Application" "MimeType=image/gif;")
  if(NOT line IN_LIST entry)
    fail("${desktop} lacks ${line}")
  endif()
endforeach()

# What a software centre shows; the validator takes most of these as optional.
file(READ ${metainfo} component)
foreach(tag "<id>${APP_ID}</id>" "<summary>" "<description>" "<screenshot " "<release "
            "<content_rating " "<project_license>MIT</project_license>"
            "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>")
  string(FIND "${component}" "${tag}" at)
  if(at LESS 0)
    fail("${metainfo} lacks ${tag}")
  endif()
endforeach()

validate(desktop-file-utils desktop-file-validate ${desktop})
validate(appstream appstreamcli validate --no-net ${metainfo})
# The installed tree as a software centre reads it: the metainfo's launchable must be there.
validate(appstream appstreamcli validate-tree --no-net ${PREFIX})
file(REMOVE_RECURSE ${PREFIX})
