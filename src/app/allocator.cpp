// The heap of the program, the page harness and the desktop session
// benchmark is jemalloc's, which reads this setting as it starts: its heaps
// use transparent huge pages. A long agent session keeps every message in
// three forms (the record, the store file's text and the event's), and where
// each freshly touched 4 KiB page costs a fault (virtual machines above all)
// the session's output reader spent most of its time in those faults.
// The environment's MALLOC_CONF still applies on top.
extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf = "thp:always,metadata_thp:auto";
}
