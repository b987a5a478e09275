pellix_module(shell DEPS serve PKG gtk+-3.0 webkit2gtk-4.1 nlohmann_json)
