# Installs the build tree into a scratch prefix and checks where the program, its desktop entry
# and its icon land.  cmake -DBUILD_DIR=... -DPREFIX=... -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(path bin/kestrine share/applications/kestrine.desktop
             share/icons/hicolor/128x128/apps/kestrine.png)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(STRINGS ${PREFIX}/share/applications/kestrine.desktop entry)
foreach(line "Exec=kestrine" "Icon=kestrine" "Type=Application")
  if(NOT line IN_LIST entry)
    message(FATAL_ERROR "kestrine.desktop lacks ${line}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
