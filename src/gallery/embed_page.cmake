# cmake -P script: writes PAGE (UTF-8 text) to OUTPUT as the C++ string view
# pellix::GalleryPage, its line ends turned into CRLF.
foreach(var PAGE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_page.cmake: ${var} is not set")
  endif()
endforeach()
file(READ "${PAGE}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}.page.tmp" "${text}")
file(READ "${OUTPUT}.page.tmp" hex HEX)
file(REMOVE "${OUTPUT}.page.tmp")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f]{48})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from gallery_page.html by embed_page.cmake; do not edit.\n"
  "#include \"gallery/page.h\"\n\n"
  "namespace pellix {\n\n"
  "namespace {\nconst unsigned char kPage[${size}] = {\n${hex}\n};\n}  // namespace\n\n"
  "const std::string_view GalleryPage(reinterpret_cast<const char*>(kPage), ${size});\n\n"
  "}  // namespace pellix\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
