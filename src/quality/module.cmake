pellix_module(quality DEPS base image thumbs library PKG nlohmann_json fmt)
# The measurement must give the same figures on every machine: no fused multiply-add.
target_compile_options(pellix_quality PRIVATE -ffp-contract=off)
# The grey conversion and the pixel loops are vectorised (integer arithmetic, same values).
target_compile_options(pellix_quality PRIVATE -ftree-vectorize -fvect-cost-model=dynamic)
