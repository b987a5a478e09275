# cmake -P script: writes FONT_FILE as a C++ byte array to OUTPUT after checking
# its size and SHA-256.
foreach(var FONT_FILE OUTPUT EXPECTED_SHA256 EXPECTED_SIZE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_font.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${FONT_FILE}")
  message(FATAL_ERROR "Font ${FONT_FILE} not found (install fonts-roboto-unhinted: scripts/install-deps)")
endif()
file(SIZE "${FONT_FILE}" size)
file(SHA256 "${FONT_FILE}" digest)
if(NOT size EQUAL EXPECTED_SIZE OR NOT digest STREQUAL EXPECTED_SHA256)
  message(FATAL_ERROR "Font ${FONT_FILE} is not the expected file: ${size} bytes, SHA-256 ${digest}; "
                      "expected ${EXPECTED_SIZE} bytes, SHA-256 ${EXPECTED_SHA256}")
endif()
file(READ "${FONT_FILE}" hex HEX)
# 24 bytes a line, then each byte as 0xNN.
string(REGEX REPLACE "([0-9a-f]{48})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
get_filename_component(name "${FONT_FILE}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} by embed_font.cmake; do not edit.\n"
  "#include \"text/embedded_font.h\"\n\n"
  "namespace pellix::text_detail {\n\n"
  "alignas(16) const unsigned char kEmbeddedFont[${size}] = {\n${hex}\n};\n"
  "const std::size_t kEmbeddedFontSize = ${size};\n\n"
  "}  // namespace pellix::text_detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
