# Installs the build tree into a scratch prefix and checks what a desktop finds there: the
# programs, a desktop entry with its action and a metainfo that pass their validators (the
# metainfo with and without a web host), the icon in every hicolor size, the file-manager
# actions, the user guide and the licences.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DAPP_ID=... -DDATADIR=... -DDOCDIR=... -DBINDIR=...
#         -DLIBEXECDIR=... -DWEB_HOST=... -DSOURCE_DIR=... -P check_install.cmake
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
set(guide ${PREFIX}/${DOCDIR}/user-guide.html)
foreach(path ${PREFIX}/${BINDIR}/kestrine ${desktop} ${metainfo}
             ${icons}/scalable/apps/kestrine.svg
             ${PREFIX}/${DOCDIR}/LICENSE ${PREFIX}/${DOCDIR}/THIRD-PARTY-NOTICES.md
             ${PREFIX}/${DOCDIR}/LICENSES/LGPL-3.0.txt ${PREFIX}/${DOCDIR}/LICENSES/GPL-3.0.txt
             ${guide} ${PREFIX}/${LIBEXECDIR}/kestrine/reverse-selected
             ${PREFIX}/${DATADIR}/kio/servicemenus/kestrine-reverse.desktop
             ${PREFIX}/${DATADIR}/nemo/actions/kestrine-reverse.nemo_action
             "${PREFIX}/${DATADIR}/kestrine/nautilus/Reverse Keeping Timing"
             ${PREFIX}/${DATADIR}/kestrine/thunar/uca.xml)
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

# "Open With" needs the file list in Exec and the GIF type; the action opens the window with
# the faithful mode checked.
file(STRINGS ${desktop} entry)
foreach(line "Exec=kestrine %F" "Icon=kestrine" "Type=Application" "MimeType=image/gif;image/webp;image/apng;"
             "Actions=reverse-keeping-timing;" "[Desktop Action reverse-keeping-timing]"
             "Name=Reverse Keeping Timing" "Exec=kestrine --faithful %F")
  if(NOT line IN_LIST entry)
    fail("${desktop} lacks ${line}")
  endif()
endforeach()

# What a software centre shows; the validator takes most of these as optional. Its addresses
# are on the web host when one is set; without one there are none, and no placeholder either.
function(check_metainfo file host)
  file(READ ${file} component)
  set(tags "<id>${APP_ID}</id>" "<summary>" "<description>" "<release " "<content_rating "
           "<project_license>MIT</project_license>"
           "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>")
  if(host)
    list(APPEND tags "<url type=\"homepage\">${host}/kestrine.html</url>"
         "<url type=\"help\">${host}/user-guide/kestrine.html</url>"
         "<image>${host}/images/kestrine/main-window.png</image>")
  endif()
  foreach(tag ${tags})
    string(FIND "${component}" "${tag}" at)
    if(at LESS 0)
      fail("${file} lacks ${tag}")
    endif()
  endforeach()
  if(NOT host AND component MATCHES "(<url|<screenshot|https?:|kestrine\\.example\\.org)")
    fail("${file} names an address, but no web host is set: ${CMAKE_MATCH_1}")
  endif()
  validate(appstream appstreamcli validate --no-net ${file})
endfunction()
check_metainfo(${metainfo} "${WEB_HOST}")
# The other case of the setting, from the same template and rule as the build's.
include(${SOURCE_DIR}/cmake/KestrineMetainfo.cmake)
if(WEB_HOST)
  set(other_host "")
else()
  set(other_host "https://kestrine.example.org")
endif()
kestrine_write_metainfo(${SOURCE_DIR}/resources/${APP_ID}.metainfo.xml.in
                        ${PREFIX}-other/${APP_ID}.metainfo.xml "${other_host}/")
check_metainfo(${PREFIX}-other/${APP_ID}.metainfo.xml "${other_host}")
file(REMOVE_RECURSE ${PREFIX}-other)

validate(desktop-file-utils desktop-file-validate ${desktop})
# The installed tree as a software centre reads it: the metainfo's launchable must be there.
validate(appstream appstreamcli validate-tree --no-net ${PREFIX})

# The user guide: the README's sections and both manual pages, its picture inside it, and
# well-formed (a tag left open by a font change would show there).
file(READ ${guide} page)
foreach(part "<h2 id=\"the-desktop-program\">" "<h2 id=\"the-command-line-tool\">"
             "<h2>kestrine(1)</h2>" "<h2>kestrine-cli(1)</h2>" "<b>--faithful</b>"
             "src=\"data:image/png;base64,")
  string(FIND "${page}" "${part}" at)
  if(at LESS 0)
    fail("${guide} lacks ${part}")
  endif()
endforeach()
find_program(python python3)
if(python)
  execute_process(COMMAND ${python} -c "import sys, xml.etree.ElementTree as t; t.parse(sys.argv[1])"
                          ${guide} RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${guide} is not well-formed:\n${out}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
