# Assembles the page from UI_DIR/page.html, replacing each "{{file}}" marker
# with that file of UI_DIR, and writes OUT: a C++ file holding the page and
# UI_DIR/icon.png as byte arrays.
file(READ ${UI_DIR}/page.html page)
string(REGEX MATCHALL "{{[A-Za-z0-9_.-]+}}" markers "${page}")
list(REMOVE_DUPLICATES markers)
foreach(marker ${markers})
  string(REGEX REPLACE "^{{(.*)}}$" "\\1" name "${marker}")
  file(READ ${UI_DIR}/${name} part)
  string(REPLACE "${marker}" "${part}" page "${page}")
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
