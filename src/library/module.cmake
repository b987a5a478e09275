pellix_module(library DEPS base PKG nlohmann_json)
