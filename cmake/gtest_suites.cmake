# Included by CTest for one GoogleTest program (see corvel_discover_suites):
# adds a test per suite of the program, "<Suite>.*", which runs the suite's
# tests in one process, and a test per test for the suites named in
# _corvel_each; sets <target>_TESTS to the names added. The program's list of
# tests is kept beside it and read again only when the program is rebuilt.
#
# Input: _corvel_target, _corvel_bin (the program), _corvel_dir (working
# folder), _corvel_each (suites whose tests run one process each).
set(${_corvel_target}_TESTS "")
if(NOT EXISTS "${_corvel_bin}")
  add_test("${_corvel_target}_NOT_BUILT" "${_corvel_target}_NOT_BUILT")
  return()
endif()
set(_corvel_list "${_corvel_bin}.tests")
if(NOT EXISTS "${_corvel_list}" OR "${_corvel_bin}" IS_NEWER_THAN "${_corvel_list}")
  execute_process(COMMAND "${_corvel_bin}" --gtest_list_tests
                  WORKING_DIRECTORY "${_corvel_dir}" TIMEOUT 120
                  OUTPUT_VARIABLE _corvel_out ERROR_VARIABLE _corvel_err RESULT_VARIABLE _corvel_rc)
  if(NOT _corvel_rc EQUAL 0)
    message(FATAL_ERROR "${_corvel_bin} could not list its tests (${_corvel_rc}):\n${_corvel_out}\n${_corvel_err}")
  endif()
  file(WRITE "${_corvel_list}" "${_corvel_out}")
else()
  file(READ "${_corvel_list}" _corvel_out)
endif()

set(_corvel_suites "")
set(_corvel_suite "")
string(REGEX MATCHALL "[^\n]+" _corvel_lines "${_corvel_out}")
foreach(_corvel_line IN LISTS _corvel_lines)
  if(_corvel_line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(_corvel_suite "${CMAKE_MATCH_1}")
    if(NOT _corvel_suite MATCHES "^DISABLED_")
      list(APPEND _corvel_suites "${_corvel_suite}")
      set(_corvel_tests_${_corvel_suite} "")
    endif()
  elseif(_corvel_line MATCHES "^  ([A-Za-z0-9_/]+)( .*)?$" AND _corvel_suite)
    list(APPEND _corvel_tests_${_corvel_suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(_corvel_suite IN LISTS _corvel_suites)
  # (CTest reads this file under old policies: no IN_LIST.)
  list(FIND _corvel_each "${_corvel_suite}" _corvel_at)
  if(_corvel_at GREATER -1)
    foreach(_corvel_test IN LISTS _corvel_tests_${_corvel_suite})
      if(_corvel_test MATCHES "^DISABLED_")
        continue()
      endif()
      set(_corvel_name "${_corvel_suite}.${_corvel_test}")
      add_test("${_corvel_name}" "${_corvel_bin}" "--gtest_filter=${_corvel_name}")
      set_tests_properties("${_corvel_name}" PROPERTIES WORKING_DIRECTORY "${_corvel_dir}"
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
      list(APPEND ${_corvel_target}_TESTS "${_corvel_name}")
    endforeach()
  else()
    set(_corvel_name "${_corvel_suite}.*")
    add_test("${_corvel_name}" "${_corvel_bin}" "--gtest_filter=${_corvel_suite}.*")
    # No skip pattern: CTest would report a suite whose output matched it as
    # skipped even when another of its tests failed.
    set_tests_properties("${_corvel_name}" PROPERTIES WORKING_DIRECTORY "${_corvel_dir}")
    list(APPEND ${_corvel_target}_TESTS "${_corvel_name}")
  endif()
endforeach()
