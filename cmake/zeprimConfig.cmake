# find_package(zeprim): the imported target zeprim::zeprim (the shared
# library and the directory of zeprimtb.h).
get_filename_component(_zeprim_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET zeprim::zeprim)
  add_library(zeprim::zeprim SHARED IMPORTED)
  find_library(_zeprim_library NAMES zeprim PATHS "${_zeprim_prefix}/lib" "${CMAKE_CURRENT_LIST_DIR}/../.."
    NO_DEFAULT_PATH REQUIRED)
  set_target_properties(zeprim::zeprim PROPERTIES
    IMPORTED_LOCATION "${_zeprim_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_zeprim_prefix}/include/zeprim"
    INTERFACE_COMPILE_FEATURES cxx_std_20)
  unset(_zeprim_library CACHE)
endif()
unset(_zeprim_prefix)
