pellix_module(raw PKG libraw_r)
