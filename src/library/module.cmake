pellix_module(library DEPS base edit thumbs PKG nlohmann_json fmt)
