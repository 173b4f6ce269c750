# Runs at install time, after the executable and the icons are in place:
# writes the desktop entry for the prefix actually installed to (so that
# `cmake --install --prefix DIR` gets an entry that starts DIR's program), then
# refreshes the desktop database and the icon cache when their tools exist.
# Staged installs (DESTDIR) leave the refresh to the package manager.
# Set by the install rule before this script: PZ_APP_ID, PZ_NAME, PZ_COMMENT,
# PZ_MIME_TYPES, PZ_DESKTOP_TEMPLATE, PZ_BINDIR, PZ_DATADIR, PZ_STAGE_DIR.

set(PZ_EXEC "${CMAKE_INSTALL_PREFIX}/${PZ_BINDIR}/PellagoZip")
set(entry "${PZ_STAGE_DIR}/${PZ_APP_ID}.desktop")
configure_file("${PZ_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
set(data "${CMAKE_INSTALL_PREFIX}/${PZ_DATADIR}")
file(INSTALL DESTINATION "${data}/applications" TYPE FILE FILES "${entry}")

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
find_program(PZ_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(PZ_UPDATE_DESKTOP_DATABASE)
  message(STATUS "Refreshing the desktop database in ${data}/applications")
  execute_process(COMMAND "${PZ_UPDATE_DESKTOP_DATABASE}" -q "${data}/applications")
endif()
find_program(PZ_UPDATE_ICON_CACHE gtk-update-icon-cache)
if(PZ_UPDATE_ICON_CACHE)
  message(STATUS "Refreshing the icon cache in ${data}/icons/hicolor")
  # -t: a prefix of its own has no index.theme; the system's hicolor has one.
  execute_process(COMMAND "${PZ_UPDATE_ICON_CACHE}" -q -t -f "${data}/icons/hicolor")
endif()
