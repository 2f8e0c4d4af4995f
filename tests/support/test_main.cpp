// main() of every test binary: a binary started as a worker process runs the
// worker; otherwise it runs its tests.
#include <gtest/gtest.h>

#include "host/console.h"
#include "host/memory.h"
#include "host/process.h"

int main(int argc, char** argv) {
    if (auto status = host::run_worker_if_requested(argc, argv)) return *status;
    host::init_process_streams();
    // Many tests make synthetic videos frame by frame.
    host::use_picture_allocator(host::kVideoMakingHeapFree);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
