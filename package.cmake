# The Debian package: the program (the page and its icon are compiled into
# it), its desktop entry and icons; `cpack -G DEB` in the build folder makes
# it. The libraries it needs come from the binary itself (dpkg-shlibdeps);
# the programs it starts are named here.
include(GNUInstallDirs)

# Packing needs only the program: build it first (`--target vorell-vade`);
# installing does not rebuild every test and bench.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS vorell-vade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/icons/vorell-vade.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(VADE_ICON_THEME ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${PROJECT_SOURCE_DIR}/icons/vorell-vade.svg DESTINATION ${VADE_ICON_THEME}/scalable/apps)
foreach(icon 32x32:32x32 48x48:48x48 64x64:64x64 128x128:128x128 128x128@2x:256x256)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}.png DESTINATION ${VADE_ICON_THEME}/${size}/apps
          RENAME vorell-vade.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorell-vade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VORELL")
set(CPACK_PACKAGE_CONTACT "VORELL <vade@vorell.example>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vorell.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live radio studio for one DJ")
set(CPACK_PACKAGE_DESCRIPTION "Two decks, a mixer and AutoDJ; the mix goes on air to\n\
Shoutcast and Icecast servers, is recorded into an archive, relays other\n\
stations and follows a schedule.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window is the browser's; HTTPS to the services checks certificates;
# a small font holds the page's "＋" and "ⓘ", which a stock system draws as
# empty boxes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, ca-certificates, fonts-wqy-microhei")
# The page's symbols are colour emoji; a sound server to play and capture;
# pkexec lets an update install without a terminal.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, pulseaudio | pipewire-pulse, pkexec")
include(CPack)
