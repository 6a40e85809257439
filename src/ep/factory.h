// The provider factory handed to ONNX Runtime: its identity, one provider
// device per CPU hardware device, and provider creation and release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <onnxruntime_c_api.h>

#include "version.h"

namespace quorvel::ep::factory {

// Returned by get_vendor_id for every factory.
inline constexpr std::uint32_t VENDOR_ID = 0x6667;

struct Factory : OrtEpFactory {
  // Returned by get_name and passed as the name of each Provider that create_ep makes.
  std::string name;
  // Returned by get_vendor.
  std::string vendor = "quorvel";
  // Returned by get_version.
  std::string version = VERSION;
  // Stored by create; the factory never releases it.
  const OrtLogger* logger = nullptr;  // borrowed

  // A name holding a NUL byte becomes "ggml". Never fails (but may throw
  // std::bad_alloc).
  static Factory* create(std::string name, const OrtLogger* logger);
  // Null is ignored; other pointers must come from create.
  static void release(OrtEpFactory* f) noexcept;

  // Unchecked static_cast: valid only for a table that is part of a Factory, which every slot
  // relies on since ONNX Runtime passes the table back as self.
  static Factory* from(OrtEpFactory* f) noexcept { return static_cast<Factory*>(f); }
  static const Factory* from(const OrtEpFactory* f) noexcept { return static_cast<const Factory*>(f); }

 private:
  // Private, so factories are made only through create, which fills the table.
  Factory() = default;
};

const char* ORT_API_CALL get_name(const OrtEpFactory* self) noexcept;
const char* ORT_API_CALL get_vendor(const OrtEpFactory* self) noexcept;
// Guard around offer_devices: a thrown error becomes the returned status.
OrtStatus* ORT_API_CALL get_supported_devices(OrtEpFactory* self, const OrtHardwareDevice* const* devices,
                                              std::size_t num_devices, OrtEpDevice** ep_devices,
                                              std::size_t max_ep_devices, std::size_t* num_ep_devices) noexcept;
// Uses num_devices, session and logger; the devices and metadata are not read.
OrtStatus* ORT_API_CALL create_ep(OrtEpFactory* self, const OrtHardwareDevice* const* devices,
                                  const OrtKeyValuePairs* const* metadata, std::size_t num_devices,
                                  const OrtSessionOptions* session, const OrtLogger* logger, OrtEp** ep) noexcept;
// Logs, then frees ep through Provider::release.
void ORT_API_CALL release_ep(OrtEpFactory* self, OrtEp* ep) noexcept;
std::uint32_t ORT_API_CALL get_vendor_id(const OrtEpFactory* self) noexcept;
const char* ORT_API_CALL get_version(const OrtEpFactory* self) noexcept;
// Writes OrtCompiledModelCompatibility_EP_UNSUPPORTED to out when out is not null.
OrtStatus* ORT_API_CALL validate_compat(OrtEpFactory* self, const OrtHardwareDevice* const* devices,
                                        std::size_t num_devices, const char* info,
                                        OrtCompiledModelCompatibility* out) noexcept;
// Each of the slots from here on reports success with a null, false or zero result.
OrtStatus* ORT_API_CALL create_allocator(OrtEpFactory* self, const OrtMemoryInfo* info,
                                         const OrtKeyValuePairs* options, OrtAllocator** out) noexcept;
void ORT_API_CALL release_allocator(OrtEpFactory* self, OrtAllocator* allocator) noexcept;
OrtStatus* ORT_API_CALL create_data_transfer(OrtEpFactory* self, OrtDataTransferImpl** out) noexcept;
bool ORT_API_CALL is_stream_aware(const OrtEpFactory* self) noexcept;
OrtStatus* ORT_API_CALL create_sync_stream(OrtEpFactory* self, const OrtMemoryDevice* device,
                                           const OrtKeyValuePairs* options, OrtSyncStreamImpl** out) noexcept;
OrtStatus* ORT_API_CALL incompatibility_details(OrtEpFactory* self, const OrtHardwareDevice* hw,
                                                OrtDeviceEpIncompatibilityDetails* details) noexcept;
OrtStatus* ORT_API_CALL create_importer(OrtEpFactory* self, const OrtEpDevice* device,
                                        OrtExternalResourceImporterImpl** out) noexcept;
OrtStatus* ORT_API_CALL num_custom_op_domains(OrtEpFactory* self, std::size_t* num) noexcept;
OrtStatus* ORT_API_CALL custom_op_domains(OrtEpFactory* self, OrtCustomOpDomain** domains, std::size_t num) noexcept;

// The body of get_supported_devices, without the guard. Throws error::Error.
void offer_devices(Factory& f, const OrtHardwareDevice* const* devices, std::size_t num_devices,
                   OrtEpDevice** ep_devices, std::size_t max_ep_devices, std::size_t* num_ep_devices);

}  // namespace quorvel::ep::factory
