#include "ggml/vulkan_loader.h"

#include <dlfcn.h>
#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace quorvel::ggml::vulkan_loader {

namespace {

const char* g_library = "libvulkan.so.1";

struct Loader {
  void* lib = nullptr;
  PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
  PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
  PFN_vkCmdCopyBuffer cmd_copy_buffer = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 get_physical_device_features2 = nullptr;
  // The loader's own entry point, which dispatches on the device.
  PFN_vkCreateComputePipelines create_compute_pipelines = nullptr;
};

// Total compute pipelines requested through the counting wrapper; the counter orders no other
// data, so relaxed atomics are enough.
std::atomic<unsigned long> g_pipelines_made{0};

const Loader& loader() noexcept {
  // A function-local static resolves the loader exactly once, even when threads race, and later
  // calls reuse the result.
  static const Loader l = [] {
    Loader out;
    // RTLD_LOCAL keeps the library's symbols out of global lookup, and each dlsym below searches
    // that handle, so this file's own exported functions of the same names are not found.
    void* lib = dlopen(g_library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return out;
    out.get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    out.get_device_proc_addr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(dlsym(lib, "vkGetDeviceProcAddr"));
    out.cmd_copy_buffer = reinterpret_cast<PFN_vkCmdCopyBuffer>(dlsym(lib, "vkCmdCopyBuffer"));
    out.get_physical_device_features2 =
        reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(dlsym(lib, "vkGetPhysicalDeviceFeatures2"));
    out.create_compute_pipelines =
        reinterpret_cast<PFN_vkCreateComputePipelines>(dlsym(lib, "vkCreateComputePipelines"));
    // The loader is used only if all five symbols are present; otherwise the handle is closed and
    // lib stays null, so available() reports false.
    if (!out.get_instance_proc_addr || !out.get_device_proc_addr || !out.cmd_copy_buffer ||
        !out.get_physical_device_features2 || !out.create_compute_pipelines) {
      dlclose(lib);
      return Loader{};
    }
    out.lib = lib;  // kept open for the life of the process
    return out;
  }();
  return l;
}

// Global-level entry points handed out when there is no loader: each fails
// as a loader without drivers would, so instance creation throws inside
// ggml's Vulkan registration, which then reports no Vulkan backend.
VKAPI_ATTR VkResult VKAPI_CALL no_enumerate_version(uint32_t*) { return VK_ERROR_INITIALIZATION_FAILED; }
VKAPI_ATTR VkResult VKAPI_CALL no_enumerate_extensions(const char*, uint32_t* count, VkExtensionProperties*) {
  if (count) *count = 0;
  return VK_ERROR_INITIALIZATION_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL no_enumerate_layers(uint32_t* count, VkLayerProperties*) {
  if (count) *count = 0;
  return VK_ERROR_INITIALIZATION_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL no_create_instance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*, VkInstance*) {
  return VK_ERROR_INITIALIZATION_FAILED;
}

// Counts the pipelines made, and makes them through the loader.
VKAPI_ATTR VkResult VKAPI_CALL counted_create_compute_pipelines(VkDevice device, VkPipelineCache cache,
                                                                uint32_t count,
                                                                const VkComputePipelineCreateInfo* infos,
                                                                const VkAllocationCallbacks* allocator,
                                                                VkPipeline* pipelines) {
  // The count is added before the call, so a creation that fails is still counted.
  g_pipelines_made.fetch_add(count, std::memory_order_relaxed);
  // This wrapper is handed out only when the loader produced a real address, so the loader is
  // present here.
  return loader().create_compute_pipelines(device, cache, count, infos, allocator, pipelines);
}

// What the loader hands out for `name` (`found`), or our stand-in.
PFN_vkVoidFunction stand_in(const char* name, PFN_vkVoidFunction found) noexcept;

}  // namespace

// The first call to this opens the library if nothing has opened it yet.
bool available() noexcept { return loader().lib != nullptr; }

unsigned long pipelines_made() noexcept { return g_pipelines_made.load(std::memory_order_relaxed); }

// This has an effect only before the first call to loader(), because the result is cached after
// that.
void set_library_name_for_tests(const char* name) noexcept { g_library = name; }

}  // namespace quorvel::ggml::vulkan_loader


extern "C" {

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  namespace vl = quorvel::ggml::vulkan_loader;
  // When the loader is present, every lookup goes to it, and its answer passes through stand_in.
  if (auto f = vl::loader().get_instance_proc_addr) return vl::stand_in(name, f(instance, name));
  if (!name || instance) return nullptr;
  if (!std::strcmp(name, "vkEnumerateInstanceVersion"))
    return reinterpret_cast<PFN_vkVoidFunction>(vl::no_enumerate_version);
  if (!std::strcmp(name, "vkEnumerateInstanceExtensionProperties"))
    return reinterpret_cast<PFN_vkVoidFunction>(vl::no_enumerate_extensions);
  if (!std::strcmp(name, "vkEnumerateInstanceLayerProperties"))
    return reinterpret_cast<PFN_vkVoidFunction>(vl::no_enumerate_layers);
  if (!std::strcmp(name, "vkCreateInstance")) return reinterpret_cast<PFN_vkVoidFunction>(vl::no_create_instance);
  return nullptr;
}

// The three below are only reached through an instance, which cannot exist
// without a loader.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  namespace vl = quorvel::ggml::vulkan_loader;
  auto f = vl::loader().get_device_proc_addr;
  return f ? vl::stand_in(name, f(device, name)) : nullptr;
}

VKAPI_ATTR void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count,
                                           const VkBufferCopy* regions) {
  // Without a loader this does nothing.
  if (auto f = quorvel::ggml::vulkan_loader::loader().cmd_copy_buffer) f(cb, src, dst, count, regions);
}

VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFeatures2(VkPhysicalDevice pd, VkPhysicalDeviceFeatures2* features) {
  if (auto f = quorvel::ggml::vulkan_loader::loader().get_physical_device_features2) f(pd, features);
}

}  // extern "C"

namespace quorvel::ggml::vulkan_loader {
namespace {

PFN_vkVoidFunction stand_in(const char* name, PFN_vkVoidFunction found) noexcept {
  // A name the loader does not know stays null rather than being replaced.
  if (found == nullptr || name == nullptr) return found;
  // Routing device-level lookups back through this file means a per-device
  // vkCreateComputePipelines is also the counting wrapper.
  if (!std::strcmp(name, "vkGetDeviceProcAddr")) return reinterpret_cast<PFN_vkVoidFunction>(&::vkGetDeviceProcAddr);
  if (!std::strcmp(name, "vkCreateComputePipelines"))
    return reinterpret_cast<PFN_vkVoidFunction>(&counted_create_compute_pipelines);
  return found;
}

}  // namespace
}  // namespace quorvel::ggml::vulkan_loader
