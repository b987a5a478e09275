pellix_module(text DEPS base PKG freetype2)
# Masks must give the same bytes on every machine: no fused multiply-add.
target_compile_options(pellix_text PRIVATE -ffp-contract=off)

# The font is compiled in as a byte array; the mask sizes depend on this exact file.
set(PELLIX_FONT_FILE "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Bold.ttf"
    CACHE FILEPATH "TrueType font embedded for text masks (Debian fonts-roboto-unhinted)")
set(font_source ${CMAKE_BINARY_DIR}/generated/text/embedded_font_data.cpp)
add_custom_command(
  OUTPUT ${font_source}
  COMMAND ${CMAKE_COMMAND}
          -DFONT_FILE=${PELLIX_FONT_FILE}
          -DOUTPUT=${font_source}
          -DEXPECTED_SHA256=7f109b2b6d72e7563522d3c3d2c6c8b79ec5a711bfdf483b93e345eab5b5ef94
          -DEXPECTED_SIZE=303944
          -P ${CMAKE_SOURCE_DIR}/src/text/embed_font.cmake
  DEPENDS ${PELLIX_FONT_FILE} ${CMAKE_SOURCE_DIR}/src/text/embed_font.cmake
  COMMENT "Embedding the text-mask font"
  VERBATIM)
target_sources(pellix_text PRIVATE ${font_source})
