# Assembles the page from UI_DIR/page.html, replacing each "{{file}}" marker
# with that file of UI_DIR, and writes OUT: a C++ file holding the page and
# UI_DIR/icon.png as byte arrays. It fails when the token placeholder stands
# outside its meta or a data:, blob: or remote address appears.
file(READ ${UI_DIR}/page.html page)
string(REGEX MATCHALL "{{[A-Za-z0-9_./-]+}}" markers "${page}")
list(REMOVE_DUPLICATES markers)
foreach(marker ${markers})
  string(REGEX REPLACE "^{{(.*)}}$" "\\1" name "${marker}")
  file(READ ${UI_DIR}/${name} part)
  string(REPLACE "${marker}" "${part}" page "${page}")
endforeach()

# The token placeholder stands only in its meta, and the page loads nothing
# from elsewhere.
set(token_meta "<meta name=\"pellix-token\" content=\"__PELLIX_TOKEN__\">")
string(REPLACE "${token_meta}" "" rest "${page}")
string(LENGTH "${page}" page_length)
string(LENGTH "${rest}" rest_length)
math(EXPR meta_length "${page_length} - ${rest_length}")
string(LENGTH "${token_meta}" one_meta)
if(NOT meta_length EQUAL one_meta)
  message(FATAL_ERROR "page: the token meta must appear exactly once")
endif()
string(FIND "${rest}" "__PELLIX_TOKEN__" stray)
if(NOT stray EQUAL -1)
  message(FATAL_ERROR "page: __PELLIX_TOKEN__ outside the token meta")
endif()
foreach(address "data:" "blob:" "://")
  string(FIND "${page}" "${address}" hit)
  if(NOT hit EQUAL -1)
    message(FATAL_ERROR "page: '${address}' address found; the page loads nothing from outside")
  endif()
endforeach()
get_filename_component(out_dir ${OUT} DIRECTORY)
file(WRITE ${out_dir}/ui_page.html "${page}")

function(byte_array file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()
byte_array(${out_dir}/ui_page.html page_bytes)
byte_array(${UI_DIR}/icon.png icon_bytes)

file(WRITE ${OUT}.tmp "// Generated from src/ui; do not edit.
#include \"serve/page.h\"

namespace pellix {
namespace {
const unsigned char kPageBytes[] = {${page_bytes}};
const unsigned char kIconBytes[] = {${icon_bytes}};
}  // namespace
const std::string_view UiPage(reinterpret_cast<const char*>(kPageBytes), sizeof kPageBytes);
const std::string_view AppIconPng(reinterpret_cast<const char*>(kIconBytes), sizeof kIconBytes);
}  // namespace pellix
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
