pellix_module(gallery DEPS base image thumbs text library studio PKG fmt nlohmann_json libqrencode)
# The watermark's pixels must come out the same on every machine: no fused multiply-add.
target_compile_options(pellix_gallery PRIVATE -ffp-contract=off)

# The gallery page, embedded as text with CRLF line ends.
set(gallery_page_source ${CMAKE_BINARY_DIR}/generated/gallery/gallery_page.cpp)
add_custom_command(
  OUTPUT ${gallery_page_source}
  COMMAND ${CMAKE_COMMAND} -DPAGE=${CMAKE_SOURCE_DIR}/src/gallery/gallery_page.html -DOUTPUT=${gallery_page_source}
          -P ${CMAKE_SOURCE_DIR}/src/gallery/embed_page.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/src/gallery/gallery_page.html ${CMAKE_SOURCE_DIR}/src/gallery/embed_page.cmake
  COMMENT "Embedding the gallery page"
  VERBATIM)
target_sources(pellix_gallery PRIVATE ${gallery_page_source})
