/* Preloaded into the peers of bench/workers.py. x265, inside libheif, moves each thread of
   its pool onto every CPU of a NUMA node through libnuma, out of the CPU set the benchmark
   pins a tool to. Found before libnuma's, this definition leaves them on the set, as
   batch-resize's own (platform/platform_posix.cpp) does for it. */
struct bitmask;

int numa_run_on_node_mask(struct bitmask* mask) {
    (void)mask;
    return 0;
}
