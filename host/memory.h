// How a process that handles camera pictures asks the allocator for memory.
#pragma once

namespace host {

// Every pass of a session's loops takes and frees several pictures (a
// 1920x1080 frame is 6 MB). Left to itself, the allocator maps large blocks
// on their own and gives them back at once, or gives the top of its heap back
// whenever a little lies free there; either way every new picture costs a page
// fault for each 4 KB, which at 1920x1080 took more time than the stages'
// own work. This makes pictures come from the heap and be used again: the
// heap gives memory back only once `keep_free` bytes lie free at its top, so
// a pass's worth of pictures stays (16 MB for a session's, and a busy
// moment's backlog goes). Called once, at the start of the application and of
// every worker; a program that makes videos, whose passes free more (a
// 1280x720 frame in floats is 11 MB, and a frame takes several), keeps more.
void use_picture_allocator(int keep_free = 16 << 20);

// What a program that makes synthetic videos keeps free at the heap's top.
inline constexpr int kVideoMakingHeapFree = 256 << 20;

}  // namespace host
