pellix_module(raw DEPS image PKG libraw_r)
