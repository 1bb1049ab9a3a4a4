// How jemalloc gives freed memory back, for the programs that carry it. By
// default each of its arenas keeps freed pages for ten seconds before they go
// back to the system, and a search on every worker frees and allocates
// hundreds of megabytes between its rounds: on a road of a thousand scans
// the registration's resident peak passed 2 GB while much less was in use.
// A thread of jemalloc's own now gives them back within a second, which costs
// no measurable time; giving them back at once cost a quarter more CPU time.
// MALLOC_CONF in the environment still overrides this.
extern "C" {
__attribute__((used)) const char *malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
