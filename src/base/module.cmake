pellix_module(base PKG sqlite3 fmt libcrypto)
target_compile_definitions(pellix_base PUBLIC PELLIX_SITE_BASE_URL="${PELLIX_SITE_BASE_URL}")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/base/image_filter.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
