pellix_module(base PKG sqlite3 fmt libcrypto libcurl)
target_compile_definitions(pellix_base PUBLIC PELLIX_SITE_BASE_URL="${PELLIX_SITE_BASE_URL}"
  PELLIX_MODEL_HUB_URL="${PELLIX_MODEL_HUB_URL}")
