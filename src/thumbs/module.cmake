pellix_module(thumbs DEPS base raw PKG libturbojpeg libpng exiv2)
