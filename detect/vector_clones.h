#pragma once

// The detector's per-window loops are compiled for AVX-512 and AVX2 too, and
// the variant the processor can run is chosen at start. The files using this
// are compiled without fused multiply-add (-ffp-contract=off), so every
// variant gives the same results to the last bit.
#define QUALLIS_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
