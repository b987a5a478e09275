pellix_module(edit DEPS base image)
# The looks must give the same bytes on every machine: no fused multiply-add.
target_compile_options(pellix_edit PRIVATE -ffp-contract=off)
