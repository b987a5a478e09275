pellix_module(studio DEPS base image thumbs edit library PKG fmt)
