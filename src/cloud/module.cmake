pellix_module(cloud DEPS base image thumbs library PKG nlohmann_json libcrypto)
