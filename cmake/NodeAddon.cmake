# vantrel_add_node_addon(<name> SOURCES <files...> [LIBRARIES <libs...>])
# Declares a Node-API addon: a MODULE library named <name>.node in ${VANTREL_ADDON_DIR}, built for
# Node-API version 8, exporting only the Node-API module entries.

set(VANTREL_ADDON_DIR ${CMAKE_BINARY_DIR}/addons)

find_path(NODE_API_INCLUDE_DIR node_api.h
  PATHS /usr/include/node ${CMAKE_SOURCE_DIR}/node_modules/node-api-headers/include
  NO_DEFAULT_PATH)
if(NOT NODE_API_INCLUDE_DIR)
  message(FATAL_ERROR "node_api.h not found: install nodejs headers or the npm package node-api-headers")
endif()
set(NODE_ADDON_API_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/node_modules/node-addon-api)

function(vantrel_add_node_addon name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${VANTREL_ADDON_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/addon.version)
  target_compile_definitions(${name} PRIVATE NAPI_VERSION=8 BUILDING_NODE_EXTENSION)
  target_include_directories(${name} SYSTEM PRIVATE ${NODE_API_INCLUDE_DIR})
  target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/addon.version)
  if(ARG_LIBRARIES)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  endif()
endfunction()

# Adds the header-only C++ wrapper to an addon (exceptions on, as the wrapper expects).
function(vantrel_use_node_addon_api name)
  target_include_directories(${name} SYSTEM PRIVATE ${NODE_ADDON_API_INCLUDE_DIR})
  target_compile_definitions(${name} PRIVATE NAPI_CPP_EXCEPTIONS NODE_ADDON_API_DISABLE_DEPRECATED)
endfunction()
