# Writes a C++ source that holds the panel's files, so that velad serves
# them with no file of its own to find at run time:
#   cmake -DOUTPUT=FILE.cpp "-DASSETS=URL_PATH|SOURCE_FILE;..." -P embed.cmake
# Each file becomes an array of its bytes and a row of panel_assets()
# (velad/http/http_api.h), with the content type of its extension.
cmake_minimum_required(VERSION 3.20)
set(content_types
  ".html" "text/html\\; charset=utf-8"
  ".js" "text/javascript\\; charset=utf-8"
  ".css" "text/css\\; charset=utf-8")
set(arrays "")
set(rows "")
set(index 0)
foreach(asset IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 url_path)
  list(GET parts 1 source)
  get_filename_component(extension "${source}" LAST_EXT)
  list(FIND content_types "${extension}" found)
  if(found LESS 0)
    message(FATAL_ERROR "${source}: no content type for ${extension} files")
  endif()
  math(EXPR found "${found} + 1")
  list(GET content_types ${found} content_type)
  file(READ "${source}" bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  # 0x.., one byte each, 16 to a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "// ${source}\nconst unsigned char kAsset${index}[${size}] = {\n${bytes}};\n\n")
  string(APPEND rows "    {\"${url_path}\", \"${content_type}\", text(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by velad/http/panel/embed.cmake from the files named below: do not edit.
#include \"http/http_api.h\"

namespace velad {
namespace {

std::string_view text(const unsigned char *bytes, size_t size) {
    return std::string_view(reinterpret_cast<const char *>(bytes), size);
}

${arrays}}  // namespace

std::span<const PanelAsset> panel_assets() {
    static const PanelAsset assets[] = {
${rows}    };
    return assets;
}

}  // namespace velad
")
# Rewritten only when it changes, so that an unchanged panel compiles nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
