# Helpers shared by the folder CMakeLists.
#
# zeprim_add_folder_library(name [below...]): one static library of every
# *.cpp in the current folder except tests (*_test.cpp) and fuzz targets
# (*_fuzz.cpp), linked with the libraries of the layers right below it (and
# through them with everything further down). Link only downward: which
# folder may include which is written in scripts/check_layers.sh.
function(zeprim_add_folder_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    # An empty folder still gives a target that others can link.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "namespace zeprim {}\n")
    add_library(${name} STATIC ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# zeprim_add_folder_tests(folder): one test program per *_test.cpp of the
# folder, named after the file, linked with the whole engine (a test may
# build what it needs from the layers above the code it tests) and the test
# helpers.
function(zeprim_add_folder_tests folder)
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(tname ${t} NAME_WE)
    add_executable(${tname} ${t})
    target_link_libraries(${tname} PRIVATE zeprim_testsupport zeprim_engine GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
