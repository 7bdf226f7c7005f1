# Lists the pytest cases of TESTS (pytest --collect-only, with the package of
# PACKAGE over LIBRARY) into OUTPUT: one CTest entry per case, named
# python.<file without test_>.<case> (spaces as _), that runs that case alone
# and is shown skipped when pytest skips it.
#   cmake -DPYTHON=... -DTESTS=... -DPACKAGE=... -DLIBRARY=... -DCLI=... -DOUTPUT=... -P discover.cmake
set(ENV{KOSCHED_LIBRARY} ${LIBRARY})
set(ENV{PYTHONPATH} ${PACKAGE})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{PYTHONNOUSERSITE} 1)
execute_process(
  COMMAND ${PYTHON} -m pytest --collect-only -q -p no:cacheprovider --rootdir ${TESTS} ${TESTS}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pytest --collect-only ${TESTS} failed (${result}):\n${out}\n${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(environment
  "KOSCHED_LIBRARY=${LIBRARY}" "KOSCHED_CLI=${CLI}" "PYTHONPATH=${PACKAGE}" "PYTHONDONTWRITEBYTECODE=1"
  "PYTHONNOUSERSITE=1")
set(text "# Made by discover.cmake from pytest --collect-only: do not edit.\n")
set(count 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^test_([A-Za-z0-9_]+)\\.py::(.+)$")
    continue()
  endif()
  set(name "python.${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
  string(REPLACE " " "_" name "${name}")
  string(APPEND text
    "add_test([==[${name}]==] [==[${PYTHON}]==] -m pytest -q -p no:cacheprovider --rootdir [==[${TESTS}]==] "
    "[==[${TESTS}/${line}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS python TIMEOUT 180 "
    "SKIP_REGULAR_EXPRESSION [==[[0-9]+ skipped]==] ENVIRONMENT [==[${environment}]==])\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "pytest --collect-only found no tests in ${TESTS}:\n${out}")
endif()
file(WRITE ${OUTPUT} "${text}")
