# Run at install time, after everything else is installed. Only a Debian
# package build (KORVEL_DEBIAN_LAYOUT, set by CPack) changes anything.
if(NOT KORVEL_DEBIAN_LAYOUT)
  return()
endif()

# file(INSTALL) puts DESTDIR in front by itself; other commands need it spelt out.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# -n leaves the name and time out of the header, so the same input always
# gives the same package.
function(korvel_gzip path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${path}")
  endif()
endfunction()

# What a stripped Debian binary leaves out too: the compilers' names.
execute_process(COMMAND "${KORVEL_STRIP}" --remove-section=.comment --remove-section=.note
                        "${root}/${KORVEL_PROGRAM}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "strip failed on ${root}/${KORVEL_PROGRAM}")
endif()

korvel_gzip("${root}/${KORVEL_MANDIR}/man1/korvel-fixer.1")
file(INSTALL "${KORVEL_COPYRIGHT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${KORVEL_DOCDIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${KORVEL_CHANGELOG}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${KORVEL_DOCDIR}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
korvel_gzip("${root}/${KORVEL_DOCDIR}/changelog")
