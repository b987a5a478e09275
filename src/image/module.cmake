pellix_module(image DEPS base)
# The resampler and the unsharp mask must give the same bytes on every machine: no fused multiply-add.
target_compile_options(pellix_image PRIVATE -ffp-contract=off)
