# What `cmake --install` puts where, and the packages CPack builds from it:
# a Debian package on Linux, a zip to unpack on Windows.

set(CPACK_PACKAGE_NAME korvel-fixer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the KORVEL authors")
set(CPACK_PACKAGE_CONTACT "KORVEL fixer developers <fixer@korvel.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://korvel.example)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair JPEG photos that have junk ahead of their JFIF header")
set(CPACK_PACKAGE_DESCRIPTION
    "korvel-fixer walks the folder it is started in and every folder below it.
For each .jpg file whose JFIF header does not stand at its start, it writes
the bytes from the header onward to a new file, keeps the damaged file
untouched under a backup name, and gives the repaired copy the old name.
Sound photos are never written to.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # Unpacked, the zip is one folder: the program and a README for people who
  # have never used a console program.
  install(TARGETS korvel-fixer RUNTIME DESTINATION .)
  configure_file(packaging/README-windows.txt.in packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  install(TARGETS korvel-fixer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page is installed by doc/. A Debian package also needs its
  # copyright and changelog, and every manual page and changelog in it
  # compressed; a plain install keeps the page as it is, for `man -l`.
  configure_file(packaging/changelog.in packaging/changelog @ONLY)
  configure_file(cmake/debian-layout.cmake.in debian-layout.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/debian-layout.cmake)
  set(CPACK_CUSTOM_INSTALL_VARIABLES KORVEL_DEBIAN_LAYOUT=ON)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
