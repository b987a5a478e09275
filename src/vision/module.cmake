pellix_module(vision DEPS base image thumbs library PKG nlohmann_json fmt)
