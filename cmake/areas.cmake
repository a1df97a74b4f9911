# Helpers shared by every area. An area is one folder under src/ with one
# library target "veloway_<area>" built from all of its .cpp files.

# veloway_area(<area> [DEPS <targets...>])
function(veloway_area area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(veloway_${area} STATIC ${sources})
  target_include_directories(veloway_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(veloway_${area} PUBLIC ${ARG_DEPS})
endfunction()

# veloway_test(<area> [DEPS <targets...>]): one test program per area from
# every .cpp in tests/<area>/, registered with CTest case by case.
function(veloway_test area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources OR NOT TARGET veloway_${area})
    return()
  endif()
  add_executable(test_${area} ${sources})
  target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_${area} PRIVATE veloway_${area} ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${area})
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(veloway_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
