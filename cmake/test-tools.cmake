# Finds what the tests need, and sets KORVEL_TESTS where all of it is there.

set(need "")
if(KORVEL_REQUIRE_TESTS)
  set(need REQUIRED)
  # The fault and read-amount tests, and the manual page's, would skip without these.
  foreach(tool strace mandoc groff man perl)
    string(TOUPPER "${tool}_PROGRAM" variable)
    find_program(${variable} ${tool} REQUIRED)
  endforeach()
endif()
# Quiet only about what is not required: the one line below says it instead.
find_package(GTest QUIET ${need})
# The real encoder and decoder: test images are made with one and the repaired
# ones must pass the other.
find_program(CJPEG_PROGRAM cjpeg ${need})
find_program(DJPEG_PROGRAM djpeg ${need})

set(missing "")
if(NOT GTest_FOUND)
  list(APPEND missing "GoogleTest")
endif()
if(NOT CJPEG_PROGRAM OR NOT DJPEG_PROGRAM)
  list(APPEND missing "cjpeg/djpeg")
endif()
if(missing)
  list(JOIN missing " and " missing)
  message(STATUS "Tests not built: ${missing} missing (bash tools/setup.sh installs what the tests need)")
  set(KORVEL_TESTS OFF)
else()
  set(KORVEL_TESTS ON)
endif()
