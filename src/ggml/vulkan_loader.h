// The Vulkan loader, opened at run time. ggml's Vulkan backend calls four
// loader functions directly; this module defines them and forwards each to
// libvulkan.so.1, opened on first use. ggml reaches every other function
// through the first two, which hand out a counting stand-in for the one
// that makes compute pipelines. Without a loader, instance creation
// fails cleanly, ggml's registry leaves the Vulkan backend out, and the
// library runs on the CPU.
#pragma once

namespace quorvel::ggml::vulkan_loader {

// True when the Vulkan loader could be opened (opens it on first call).
bool available() noexcept;

// How many times ggml has had a compute pipeline made (each compiles a
// shader in the driver) in this process so far.
unsigned long pipelines_made() noexcept;

// Test seam: the library name to open instead of "libvulkan.so.1". Only has
// an effect before the first use of the loader in this process.
void set_library_name_for_tests(const char* name) noexcept;

}  // namespace quorvel::ggml::vulkan_loader
