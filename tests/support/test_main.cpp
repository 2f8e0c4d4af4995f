// main() of every test binary: a binary started as a worker process runs the
// worker; otherwise it runs its tests.
#include <malloc.h>

#include <gtest/gtest.h>

#include "host/console.h"
#include "host/process.h"

int main(int argc, char** argv) {
    if (auto status = host::run_worker_if_requested(argc, argv)) return *status;
    host::init_process_streams();
    // Many tests make synthetic videos frame by frame: pictures of a few
    // megabytes are kept in the heap (and the heap untrimmed) instead of
    // being mapped and faulted in afresh each time, as programs that make
    // videos do (synth::keep_frames_in_heap). Worker processes keep the
    // defaults the application runs with.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
