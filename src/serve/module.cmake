pellix_module(serve DEPS library edit studio quality vision recognize faces gallery PKG cpp-httplib nlohmann_json fmt libcrypto glib-2.0 gio-2.0)

# The page and the icon, assembled from src/ui and embedded as byte arrays.
file(GLOB_RECURSE pellix_ui_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/ui/*)
set(pellix_ui_out ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(
  OUTPUT ${pellix_ui_out}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/src/ui -DOUT=${pellix_ui_out}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake
  DEPENDS ${pellix_ui_sources} ${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake
  COMMENT "Assembling the page")
target_sources(pellix_serve PRIVATE ${pellix_ui_out})
