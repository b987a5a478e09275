pellix_module(thumbs DEPS base image raw PKG libturbojpeg libpng exiv2)
