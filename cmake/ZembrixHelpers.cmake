# Sources of one folder (no recursion), tests excluded.
function(zembrix_folder_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cc$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# One GoogleTest binary per source folder: every `*_test.cc` of `dir` becomes part of
# `<name>`, registered with ctest under that name. Extra arguments are linked in.
function(zembrix_folder_tests name dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  # The limit only ends a suite that hangs: the slowest suite takes several minutes under the
  # thread sanitizer on two shared cores.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
endfunction()
