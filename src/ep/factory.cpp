/*
 * Builds the OrtEpFactory table through which ONNX Runtime finds the provider and serves each of
 * its slots. Factory::create fills every slot with a function from this file and records the name
 * and borrowed logger. ONNX Runtime then asks get_supported_devices, where offer_devices makes one
 * provider device per CPU hardware device, and later calls create_ep and release_ep to make and
 * free Provider instances. The allocator, data-transfer, stream, importer and custom-domain slots
 * report success with null or zero results, and compiled models are always reported as
 * unsupported.
 */
#include "ep/factory.h"

#include <memory>
#include <utility>

#include "ep/provider.h"
#include "error.h"
#include "logging.h"
#include "ort/api.h"

namespace quorvel::ep::factory {

namespace {

constexpr const char* kTarget = "quorvel::ep::factory";
// Hardware devices whose type differs from this value are skipped by offer_devices.
constexpr std::uint32_t kCpuType = 0;

}  // namespace

// The factory sits in a unique_ptr while the table is filled, so a throw frees it. The table is
// zeroed first, so every slot not assigned below is null. The NUL test runs before the move
// because get_name returns c_str, which would end at the first NUL.
Factory* Factory::create(std::string name, const OrtLogger* logger) {
  auto f = std::unique_ptr<Factory>(new Factory());
  OrtEpFactory& t = *f;
  t = OrtEpFactory{};
  t.ort_version_supported = ort::api::VERSION;
  t.GetName = get_name;
  t.GetVendor = get_vendor;
  t.GetSupportedDevices = get_supported_devices;
  t.CreateEp = create_ep;
  t.ReleaseEp = release_ep;
  t.GetVendorId = get_vendor_id;
  t.GetVersion = get_version;
  t.ValidateCompiledModelCompatibilityInfo = validate_compat;
  t.CreateAllocator = create_allocator;
  t.ReleaseAllocator = release_allocator;
  t.CreateDataTransfer = create_data_transfer;
  t.IsStreamAware = is_stream_aware;
  t.CreateSyncStreamForDevice = create_sync_stream;
  t.GetHardwareDeviceIncompatibilityDetails = incompatibility_details;
  t.CreateExternalResourceImporterForDevice = create_importer;
  t.GetNumCustomOpDomains = num_custom_op_domains;
  t.GetCustomOpDomains = custom_op_domains;
  f->name = name.find('\0') != std::string::npos ? std::string("ggml") : std::move(name);
  f->logger = logger;
  return f.release();
}

// Null is ignored; any other pointer must come from create, since from casts without a check.
void Factory::release(OrtEpFactory* f) noexcept {
  if (f != nullptr) delete from(f);
}

// These return pointers into the factory's own strings, valid while the factory lives.
const char* ORT_API_CALL get_name(const OrtEpFactory* self) noexcept { return Factory::from(self)->name.c_str(); }
const char* ORT_API_CALL get_vendor(const OrtEpFactory* self) noexcept { return Factory::from(self)->vendor.c_str(); }
std::uint32_t ORT_API_CALL get_vendor_id(const OrtEpFactory*) noexcept { return VENDOR_ID; }
const char* ORT_API_CALL get_version(const OrtEpFactory* self) noexcept { return Factory::from(self)->version.c_str(); }

// Walks the hardware list until it ends or max_ep_devices results are stored. *num_ep_devices is
// set to 0 first and updated after each stored device, so if a later CreateEpDevice fails the
// count still matches the entries written. For example, devices of types kCpuType, other, kCpuType
// with a maximum of 4 give two provider devices and a count of 2.
void offer_devices(Factory& f, const OrtHardwareDevice* const* devices, std::size_t num_devices,
                   OrtEpDevice** ep_devices, std::size_t max_ep_devices, std::size_t* num_ep_devices) {
  std::size_t count = 0;
  if (num_ep_devices != nullptr) *num_ep_devices = 0;
  const OrtApi& a = ort::api::api();
  // The type accessor is required; the vendor accessor below is optional and feeds only the log.
  if (a.HardwareDevice_Type == nullptr) throw ort::api::ort_error("HardwareDevice_Type missing");
  for (std::size_t i = 0; i < num_devices && count < max_ep_devices; ++i) {
    const OrtHardwareDevice* hw = devices[i];
    const auto type = static_cast<std::uint32_t>(ort::api::api().HardwareDevice_Type(hw));
    std::string vendor;
    if (auto v = ort::api::api().HardwareDevice_Vendor) vendor = ort::api::cstr(v(hw));
    QV_DEBUG(kTarget, "hardware device offered", {"index", i}, {"type_", type}, {"vendor", vendor});
    if (type != kCpuType) continue;

    // Tags the device with backend=ggml; without the key/value functions meta stays null and the
    // device is created with no metadata.
    OrtKeyValuePairs* meta = nullptr;
    const OrtApi& b = ort::api::api();
    if (b.CreateKeyValuePairs != nullptr && b.AddKeyValuePair != nullptr) {
      b.CreateKeyValuePairs(&meta);
      if (meta != nullptr) b.AddKeyValuePair(meta, "backend", "ggml");
    }
    // Frees meta when the iteration ends, also when CreateEpDevice throws; the try keeps the
    // destructor from throwing.
    struct Release {
      OrtKeyValuePairs* kv;
      ~Release() {
        try {
          if (kv != nullptr)
            if (auto rel = ort::api::api().ReleaseKeyValuePairs) rel(kv);
        } catch (...) {
        }
      }
    } release{meta};
    OrtEpDevice* device = nullptr;
    QV_ORT_EP_CALL(CreateEpDevice, &f, hw, meta, nullptr, &device);
    ep_devices[count] = device;
    ++count;
    if (num_ep_devices != nullptr) *num_ep_devices = count;
    QV_INFO(kTarget, "registered on the CPU device", {"name", f.name});
  }
}

OrtStatus* ORT_API_CALL get_supported_devices(OrtEpFactory* self, const OrtHardwareDevice* const* devices,
                                              std::size_t num_devices, OrtEpDevice** ep_devices,
                                              std::size_t max_ep_devices, std::size_t* num_ep_devices) noexcept {
  // The guard turns offer_devices' exceptions into a failed OrtStatus.
  return ort::api::guard("GetSupportedDevices", [&] {
    offer_devices(*Factory::from(self), devices, num_devices, ep_devices, max_ep_devices, num_ep_devices);
  });
}

OrtStatus* ORT_API_CALL create_ep(OrtEpFactory* self, const OrtHardwareDevice* const*, const OrtKeyValuePairs* const*,
                                  std::size_t num_devices, const OrtSessionOptions* session, const OrtLogger* logger,
                                  OrtEp** ep) noexcept {
  // Cleared before the guard, so a failed call leaves no stale provider pointer behind.
  if (ep != nullptr) *ep = nullptr;
  return ort::api::guard("CreateEp", [&] {
    // The provider takes the factory's name; the hardware and metadata arguments are unused and
    // only their count is logged.
    const std::string name = Factory::from(self)->name;
    QV_INFO(kTarget, "CreateEp", {"ep", name}, {"num_devices", num_devices});
    if (ep == nullptr) throw error::Error::internal("CreateEp without a result pointer");
    *ep = provider::Provider::create(name, session, logger);
  });
}

// The log is wrapped because the slot is noexcept; the provider is released whether or not logging
// succeeds.
void ORT_API_CALL release_ep(OrtEpFactory*, OrtEp* ep) noexcept {
  try {
    QV_INFO(kTarget, "ReleaseEp");
  } catch (...) {
  }
  provider::Provider::release(ep);
}

OrtStatus* ORT_API_CALL validate_compat(OrtEpFactory*, const OrtHardwareDevice* const*, std::size_t, const char*,
                                        OrtCompiledModelCompatibility* out) noexcept {
  // Every compiled model is reported unsupported, whatever the devices and compatibility text.
  if (out != nullptr) *out = OrtCompiledModelCompatibility_EP_UNSUPPORTED;
  return nullptr;
}

OrtStatus* ORT_API_CALL create_allocator(OrtEpFactory*, const OrtMemoryInfo*, const OrtKeyValuePairs*,
                                         OrtAllocator** out) noexcept {
  // No allocator of its own: a null allocator with success.
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

void ORT_API_CALL release_allocator(OrtEpFactory*, OrtAllocator*) noexcept {}

// No data transfer: a null result with success.
OrtStatus* ORT_API_CALL create_data_transfer(OrtEpFactory*, OrtDataTransferImpl** out) noexcept {
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

// Returns false for every factory.
bool ORT_API_CALL is_stream_aware(const OrtEpFactory*) noexcept { return false; }

OrtStatus* ORT_API_CALL create_sync_stream(OrtEpFactory*, const OrtMemoryDevice*, const OrtKeyValuePairs*,
                                           OrtSyncStreamImpl** out) noexcept {
  // No synchronisation stream: a null result with success.
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

// Writes no details and reports success.
OrtStatus* ORT_API_CALL incompatibility_details(OrtEpFactory*, const OrtHardwareDevice*,
                                                OrtDeviceEpIncompatibilityDetails*) noexcept {
  return nullptr;
}

OrtStatus* ORT_API_CALL create_importer(OrtEpFactory*, const OrtEpDevice*,
                                        OrtExternalResourceImporterImpl** out) noexcept {
  // No external resource importer: a null result with success.
  if (out != nullptr) *out = nullptr;
  return nullptr;
}

OrtStatus* ORT_API_CALL num_custom_op_domains(OrtEpFactory*, std::size_t* num) noexcept {
  // No custom op domains, so custom_op_domains has nothing to fill.
  if (num != nullptr) *num = 0;
  return nullptr;
}

OrtStatus* ORT_API_CALL custom_op_domains(OrtEpFactory*, OrtCustomOpDomain**, std::size_t) noexcept { return nullptr; }

}  // namespace quorvel::ep::factory
