# The user guide: one HTML page made at build time from the README and the manual pages by a
# standard-library Python script, installed where the window's "Online Help" opens it when no
# web host is set.
if(KESTRINE_GUI)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
else()
  find_package(Python3 COMPONENTS Interpreter)
endif()

if(Python3_Interpreter_FOUND)
  get_filename_component(guide_dir ${KESTRINE_BUILD_USER_GUIDE} DIRECTORY)
  file(MAKE_DIRECTORY ${guide_dir})
  file(GLOB manual_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
  file(GLOB screenshots CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/screenshots/*.png)
  add_custom_command(
    OUTPUT ${KESTRINE_BUILD_USER_GUIDE}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/user_guide.py
            --version ${PROJECT_VERSION} --readme ${CMAKE_SOURCE_DIR}/README.md
            --output ${KESTRINE_BUILD_USER_GUIDE} ${manual_pages}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/user_guide.py ${CMAKE_SOURCE_DIR}/README.md ${manual_pages}
            ${screenshots}
    COMMENT "Making the user guide"
    VERBATIM)
  add_custom_target(kestrine_user_guide ALL DEPENDS ${KESTRINE_BUILD_USER_GUIDE})
  get_filename_component(guide_name ${KESTRINE_USER_GUIDE} NAME)
  install(FILES ${KESTRINE_BUILD_USER_GUIDE} RENAME ${guide_name}
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
endif()
