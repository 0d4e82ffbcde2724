// The heap of the program, the page harness and the benchmarks is
// jemalloc's, which reads this setting as it starts: its heaps may use
// transparent huge pages. Where each freshly touched 4 KiB page costs a
// fault (virtual machines above all), the encoding of a long session's
// reply (MBs each time) and the output reader of a long turn spent a large
// part of their time in those faults; huge pages take a fifth off a
// 30,000-message SendAgentInput (bench/sdk_compare, --sends).
//
// But an idle window holds no such buffers, and its heap in huge pages
// held 11 MiB more (bench/window_rss: 1.23x a bare GTK3 + WebKitGTK window
// against 1.16x). So the process starts with huge pages turned off
// (PR_SET_THP_DISABLE, which jemalloc's requests cannot override) and turns
// them on the first time it handles a large buffer
// (veltrix_allocator_large_buffers, called by the agent sessions). The
// setting is inherited by the processes started before that (WebKit's,
// agents'): their memory is as it would be without it.
//
// Two arenas, not one per thread group: every arena's memory comes in huge
// pages once they are on, and with dozens of arenas (the default is four
// per processor) the half-used huge pages cost both memory and time; the
// idle window holds 1.5 MiB less with two. The environment's MALLOC_CONF
// still applies on top.
#include <sys/prctl.h>

#include <atomic>

extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf = "thp:always,metadata_thp:auto,narenas:2";
}

namespace {

std::atomic<bool> g_large{false};

void startWithoutHugePages(int, char**, char**) { (void)::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); }

}  // namespace

// Before any library's initialisers (jemalloc sets up its first arena in
// its own): the program's pre-initialisers run first.
__attribute__((section(".preinit_array"), used)) static void (*const kStartWithoutHugePages)(int, char**, char**) =
    startWithoutHugePages;

// Declared weak where it is called (services/agentapp): programs without
// this allocator leave huge pages as the system has them.
extern "C" __attribute__((visibility("default"))) void veltrix_allocator_large_buffers() {
  if (g_large.exchange(true, std::memory_order_relaxed)) return;
  (void)::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
}
