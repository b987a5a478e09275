pellix_module(thumbs DEPS base image raw PKG libturbojpeg libjpeg libpng exiv2)
