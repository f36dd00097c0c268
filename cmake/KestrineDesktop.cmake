# What the desktop finds besides the programs: the metainfo made for the web host, the
# file-manager actions and the desktop program's shell completions. The desktop entry and the
# icons are installed with the program (app/gui).
include(${CMAKE_CURRENT_LIST_DIR}/KestrineMetainfo.cmake)

if(TARGET kestrine)
  set(metainfo ${CMAKE_BINARY_DIR}/resources/${KESTRINE_APP_ID}.metainfo.xml)
  kestrine_write_metainfo(${CMAKE_SOURCE_DIR}/resources/${KESTRINE_APP_ID}.metainfo.xml.in
                          ${metainfo} "${KESTRINE_WEB_HOST}")
  install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  install(FILES ${CMAKE_SOURCE_DIR}/cli/completions/kestrine.bash RENAME kestrine
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT docs)
  install(FILES ${CMAKE_SOURCE_DIR}/cli/completions/_kestrine
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT docs)
  install(FILES ${CMAKE_SOURCE_DIR}/cli/completions/kestrine.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT docs)
endif()

# The file-manager actions reverse the selection beside it with kestrine-cli's default
# (faithful) output, all through one helper script. Dolphin and Nemo read actions from system folders; Nautilus scripts
# and Thunar custom actions are per user, so theirs are installed as samples under
# share/kestrine for the user to link or copy (the README says how).
if(TARGET kestrine-cli)
  set(helper_dir ${CMAKE_INSTALL_LIBEXECDIR}/kestrine)
  set(samples_dir ${CMAKE_INSTALL_DATADIR}/kestrine)
  set(KESTRINE_REVERSE_SELECTED ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kestrine/reverse-selected)
  # Relative paths let an installed tree work wherever it was put (a DESTDIR or --prefix).
  file(RELATIVE_PATH KESTRINE_LIBEXEC_TO_BINDIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kestrine
       ${CMAKE_INSTALL_FULL_BINDIR})
  file(RELATIVE_PATH KESTRINE_NAUTILUS_TO_HELPER ${CMAKE_INSTALL_FULL_DATADIR}/kestrine/nautilus
       ${KESTRINE_REVERSE_SELECTED})

  set(source ${CMAKE_SOURCE_DIR}/resources/filemanager)
  set(made ${CMAKE_BINARY_DIR}/resources/filemanager)
  foreach(name reverse-selected nautilus-script kestrine-reverse.dolphin.desktop
               kestrine-reverse.nemo_action thunar-uca.xml)
    configure_file(${source}/${name}.in ${made}/${name} @ONLY)
  endforeach()
  install(PROGRAMS ${made}/reverse-selected DESTINATION ${helper_dir})
  # Dolphin trusts a service menu in a system folder as it is; only one a user copies into their
  # own folder (~/.local/share/kio/servicemenus) has to be made executable.
  install(FILES ${made}/kestrine-reverse.dolphin.desktop RENAME kestrine-reverse.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus)
  install(FILES ${made}/kestrine-reverse.nemo_action DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
  # Nautilus shows a script by its file name.
  install(PROGRAMS ${made}/nautilus-script RENAME "Reverse Keeping Timing"
          DESTINATION ${samples_dir}/nautilus)
  install(FILES ${made}/thunar-uca.xml RENAME uca.xml DESTINATION ${samples_dir}/thunar)
endif()
