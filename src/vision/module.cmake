pellix_module(vision DEPS base image thumbs text library PKG nlohmann_json fmt)
