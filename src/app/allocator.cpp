// The heap of the program, the page harness and the desktop session
// benchmark is jemalloc's, which reads this setting as it starts: its heaps
// use transparent huge pages. A long agent session keeps every message in
// three forms (the record, the store file's text and the event's), and where
// each freshly touched 4 KiB page costs a fault (virtual machines above all)
// the session's output reader spent most of its time in those faults.
// Two arenas, not one per thread group: every arena's memory comes in huge
// pages, and with dozens of them (the default is four per processor) a busy
// machine spent so long zeroing and faulting half-used huge pages that the
// page harness's replies came seconds late.
// The environment's MALLOC_CONF still applies on top.
extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf = "thp:always,metadata_thp:auto,narenas:2";
}
