# The panel's files, built into velad: its own (this directory) and the
# plotting library from Debian's libjs-dygraphs, so that the panel works with
# no internet access and no file to find at run time. Sets
# VELAD_PANEL_SOURCE, the generated source.
find_file(VELAD_DYGRAPHS_JS dygraph.min.js PATHS /usr/share/javascript/dygraphs NO_DEFAULT_PATH)
find_file(VELAD_DYGRAPHS_CSS dygraph.css PATHS /usr/share/javascript/dygraphs NO_DEFAULT_PATH)
if(NOT VELAD_DYGRAPHS_JS OR NOT VELAD_DYGRAPHS_CSS)
  message(FATAL_ERROR "velad's panel needs Debian's libjs-dygraphs (scripts/deps.sh build installs it)")
endif()
set(panel_dir ${CMAKE_CURRENT_LIST_DIR})
# URL path|file; embed.cmake gives each its content type by its extension.
set(panel_assets
  "/|${panel_dir}/index.html"
  "/panel.js|${panel_dir}/panel.js"
  "/panel.css|${panel_dir}/panel.css"
  "/dygraph.min.js|${VELAD_DYGRAPHS_JS}"
  "/dygraph.css|${VELAD_DYGRAPHS_CSS}")
set(panel_files "")
foreach(asset IN LISTS panel_assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 1 file)
  list(APPEND panel_files ${file})
endforeach()
# One argument: the list's separators kept through the command line.
string(REPLACE ";" "$<SEMICOLON>" panel_assets_argument "${panel_assets}")
set(VELAD_PANEL_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/http_panel_assets.cpp)
add_custom_command(OUTPUT ${VELAD_PANEL_SOURCE}
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${VELAD_PANEL_SOURCE}" "-DASSETS=${panel_assets_argument}"
          -P ${panel_dir}/embed.cmake
  DEPENDS ${panel_files} ${panel_dir}/embed.cmake
  COMMENT "velad's panel, built in"
  VERBATIM)
