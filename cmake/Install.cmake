# Where `cmake --install` (and so debian/rules) puts each file of the two
# packages. Components: "cardreader" (the programs and what a desktop needs)
# and "simulator" (the stand-in device libraries, the emulator, the sample
# cards). The hand-over folder (scripts/package) does not use these rules.
include(GNUInstallDirs)

# The stand-ins live in a directory of their own (CARDREADER_SIMULATOR_LIB_DIR,
# set in reading/ where the installed search is built), so that only an
# installed build's own search finds them and nothing else on the system
# loads them.
set(CARDREADER_UDEV_RULES_DIR ${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d CACHE PATH "Where udev rules are installed")
set(CARDREADER_USER_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/user CACHE PATH "Where systemd user units are installed")
option(CARDREADER_MANPAGES "Generate and install the man pages (needs scdoc)" OFF)

set(desktop ${CMAKE_SOURCE_DIR}/desktop)
set(app_id io.github.cardreader.CardReader)

install(TARGETS cardreader cardread RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cardreader)
install(FILES ${desktop}/${app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT cardreader)
install(FILES ${desktop}/${app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT cardreader)
install(FILES ${desktop}/icons/${app_id}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT cardreader)
foreach(size 48 128 256)
  install(FILES ${desktop}/icons/${app_id}-${size}.png RENAME ${app_id}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT cardreader)
endforeach()
install(FILES ${desktop}/70-cardreader.rules DESTINATION ${CARDREADER_UDEV_RULES_DIR} COMPONENT cardreader)
install(FILES ${desktop}/systemd/cardread.socket ${desktop}/systemd/cardread.service
  DESTINATION ${CARDREADER_USER_UNIT_DIR} COMPONENT cardreader)
# The system-wide list of pages the service answers and the desk's policy;
# conffiles in the package.
install(FILES ${desktop}/serve.conf ${desktop}/policy.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/cardreader
  COMPONENT cardreader)

install(TARGETS sdtapi wltrs LIBRARY DESTINATION ${CARDREADER_SIMULATOR_LIB_DIR} COMPONENT simulator)
install(TARGETS reader-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
file(GLOB sample_cards ${CMAKE_SOURCE_DIR}/devices/cards/*.card ${CMAKE_SOURCE_DIR}/devices/cards/*.wlt
  ${CMAKE_SOURCE_DIR}/devices/cards/*.fpt)
install(FILES ${sample_cards} DESTINATION ${CMAKE_INSTALL_DATADIR}/cardreader/cards COMPONENT simulator)

# One scdoc source per page, rendered at build time.
if(CARDREADER_MANPAGES)
  find_program(CARDREADER_SCDOC scdoc REQUIRED)
  set(pages)
  foreach(page cardreader.1 cardread.1 reader-emulator.1)
    set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$1\" <\"$2\" >\"$3.tmp\" && mv -f \"$3.tmp\" \"$3\"" sh ${CARDREADER_SCDOC} ${source} ${output}
      DEPENDS ${source}
      COMMENT "Rendering the man page ${page}"
      VERBATIM)
    list(APPEND pages ${output})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${pages})
  install(FILES ${CMAKE_BINARY_DIR}/man/cardreader.1 ${CMAKE_BINARY_DIR}/man/cardread.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cardreader)
  install(FILES ${CMAKE_BINARY_DIR}/man/reader-emulator.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT simulator)
endif()

# The page developers' client: an npm package as a folder (the module, its
# declarations, package.json), which `npm install /usr/share/cardreader/client`
# takes and `npm pack` turns into its tarball.
install(FILES ${CMAKE_SOURCE_DIR}/client/cardreader-client.js ${CMAKE_SOURCE_DIR}/client/cardreader-client.d.ts
  ${CMAKE_SOURCE_DIR}/client/package.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/cardreader/client COMPONENT cardreader)
