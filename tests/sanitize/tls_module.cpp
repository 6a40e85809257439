// A library with one thread_local pointer, loaded with dlopen by
// tests/sanitize/leak_check_test.cpp: its TLS is a block of dynamic TLS,
// allocated with malloc (8 bytes) as a thread first touches it.
thread_local void* t_slot = nullptr;

extern "C" __attribute__((visibility("default"))) void** tls_module_slot() { return &t_slot; }
