pellix_module(edit DEPS base image)
# The looks must give the same bytes on every machine: no fused multiply-add.
target_compile_options(pellix_edit PRIVATE -ffp-contract=off)
# Faster code with the same values: loops over whole rows are vectorised
# (without reassociation each value keeps its order of operations) and
# rounding is inlined (only floating-point exception flags may differ).
target_compile_options(pellix_edit PRIVATE -ftree-vectorize -fvect-cost-model=dynamic -fno-trapping-math)
