include(GoogleTest)

# tarn_test(NAME n [SOURCES ...] [LIBS ...] [LABELS ...] [ENV ...])
# One GoogleTest program per tested concern. Without SOURCES every *.cpp of
# the calling folder is used. Tests run with the build tree's tools on PATH.
function(tarn_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(test_${T_NAME} ${T_SOURCES})
  target_link_libraries(test_${T_NAME} PRIVATE tarn_test_support ${T_LIBS} GTest::gtest_main)
  set_target_properties(test_${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test)
  set(props ENVIRONMENT "PATH=${TARN_BIN_DIR}:$ENV{PATH}")
  # Under Wine a listing may wait for the prefix to be made or its server to
  # start (seconds on a loaded machine), far past the default 5 s.
  set(discovery_timeout 5)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(discovery_timeout 300)
  endif()
  gtest_discover_tests(test_${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout}
    PROPERTIES ${props})
  # Labels are set after discovery: a list value passed through PROPERTIES
  # reaches the discovered tests split, and only the first label would stay.
  if(T_LABELS)
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/test_${T_NAME}_labels.cmake)
    file(WRITE ${label_file}
      "foreach(t IN LISTS test_${T_NAME}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
endfunction()

# tarn_def_from_map(MAP DEF): a module-definition file for a Windows DLL
# listing the global names of a version script, the data among them marked
# DATA, so one list fixes the exports on both kinds of system.
function(tarn_def_from_map map def)
  file(READ ${map} text)
  string(REGEX REPLACE "/\\*[^*]*\\*/" "" text "${text}")
  string(REGEX MATCH "global:([^}]*)local:" body "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${CMAKE_MATCH_1}")
  set(out "EXPORTS\n")
  foreach(n IN LISTS names)
    if(n MATCHES "^(ma_buckets|alignment_size)$")
      string(APPEND out "    ${n} DATA\n")
    else()
      string(APPEND out "    ${n}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${def} CONTENT "${out}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
endfunction()
