# The engine and components as one shared library for applications
# (libzeprim.so), with the installed headers of the public surface, a
# pkg-config file and a CMake package (find_package(zeprim)). The folder
# libraries stay static for the project's own programs and tests.
# lib/ and include/ under the prefix, so that the package files find the
# library and headers by relative paths wherever the tree is installed.

set(zeprim_folder_libraries zeprim_platform zeprim_errors zeprim_support zeprim_base
  zeprim_storage zeprim_core zeprim_repair zeprim_upgrade zeprim_components)
# The folder libraries' objects (built position-independent) make it whole.
set(zeprim_folder_objects)
foreach(lib ${zeprim_folder_libraries})
  list(APPEND zeprim_folder_objects $<TARGET_OBJECTS:${lib}>)
endforeach()
add_library(zeprim_shared SHARED ${zeprim_folder_objects})
target_link_libraries(zeprim_shared PRIVATE ICU::i18n ICU::uc ICU::data ZLIB::ZLIB Threads::Threads)
set_target_properties(zeprim_shared PROPERTIES OUTPUT_NAME zeprim
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# The public surface (install component zeprim_dev; a plain cmake --install
# installs it with the programs): zeprimtb.h and what it includes, nothing else.
set(zeprim_public_headers
  components/zeprimtb.h components/component.h components/data_set.h
  components/zeprim_dataset.h components/zeprim_table.h components/zeprim_field.h
  components/typed_value.h components/zeprim_database.h components/zeprim_session.h
  engine/errors/engine_error.h engine/errors/error_codes.h)
set(zeprim_include_root include/zeprim)
foreach(h ${zeprim_public_headers})
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${h} DESTINATION ${zeprim_include_root}/${dir}
    COMPONENT zeprim_dev)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/components/zeprimtb.h DESTINATION ${zeprim_include_root}
  COMPONENT zeprim_dev)
install(TARGETS zeprim_shared LIBRARY DESTINATION lib COMPONENT zeprim_dev)

configure_file(${PROJECT_SOURCE_DIR}/cmake/zeprim.pc.in ${CMAKE_BINARY_DIR}/zeprim.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zeprim.pc DESTINATION lib/pkgconfig
  COMPONENT zeprim_dev)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zeprimConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/zeprimConfig.cmake
  ${CMAKE_BINARY_DIR}/zeprimConfigVersion.cmake
  DESTINATION lib/cmake/zeprim COMPONENT zeprim_dev)

# The example, built in the tree against the public headers only ...
add_executable(zeprim_example ${PROJECT_SOURCE_DIR}/examples/zeprim_example.cpp)
target_include_directories(zeprim_example PRIVATE ${PROJECT_SOURCE_DIR}/components)
target_link_libraries(zeprim_example PRIVATE zeprim_shared)
target_include_directories(zeprim_shared INTERFACE ${PROJECT_SOURCE_DIR})
# ... run on a converted sample table, and built again from an install
# (pkg-config and find_package) to show the installed surface suffices.
add_test(NAME zeprim_example
  COMMAND ${PROJECT_SOURCE_DIR}/examples/run_example.sh ${CMAKE_BINARY_DIR}
  $<TARGET_FILE:zeprim_example> $<TARGET_FILE:make_sample_db> $<TARGET_FILE:zeprim>)
set_tests_properties(zeprim_example PROPERTIES TIMEOUT 300)
# An application built from the install has none of the sanitizers' flags,
# and a sanitized library cannot be loaded by it: the install is checked by
# the plain build only.
if(NOT ZEPRIM_SANITIZE)
  add_test(NAME zeprim_installed_example
    COMMAND ${PROJECT_SOURCE_DIR}/examples/build_installed_example.sh ${CMAKE_BINARY_DIR}
    ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER})
  set_tests_properties(zeprim_installed_example PROPERTIES TIMEOUT 300)
endif()
