/*
 * Tests the execution provider factory's function table: its identity strings, the slots that
 * report nothing, device enumeration, and creating and releasing providers. The fixture creates a
 * factory named ggml and resets the fake counters. `offer` passes a hardware list to
 * GetSupportedDevices, keeps that list alive in the fixture, and returns the status code while
 * saving the message. Tests then inspect `out`, `count`, the captured log records and the fake
 * counters.
 */
#include "ep/factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging.h"
#include "ort/fake_ort.h"

namespace {

using quorvel::ep::factory::Factory;

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::capture();
    fake::counters = {};
    f = Factory::create("ggml", nullptr);
  }
  void TearDown() override {
    Factory::release(f);
    fake::install();
  }

  // Offers `hw` with room for `capacity` devices; returns the status code.
  int offer(const std::vector<OrtHardwareDevice>& hw, size_t capacity) {
    ptrs.clear();
    hardware = hw;  // kept: the provider devices point at it
    for (const auto& d : hardware) ptrs.push_back(&d);
    // One slot past the capacity stays nullptr, so a test can see that nothing was written beyond
    // the capacity.
    out.assign(capacity + 1, nullptr);
    // count starts at 99, so a test can tell that the call overwrote it, even with zero.
    count = 99;
    OrtStatus* st = f->GetSupportedDevices(f, ptrs.data(), ptrs.size(), out.data(), capacity, &count);
    const int code = st ? st->code : 0;
    message = st ? st->msg : "";
    delete st;
    return code;
  }

  Factory* f = nullptr;
  std::vector<OrtHardwareDevice> hardware;
  std::vector<const OrtHardwareDevice*> ptrs;
  std::vector<OrtEpDevice*> out;
  size_t count = 0;
  std::string message;
};

TEST_F(FactoryTest, IdentityAndFixedSlots) {
  EXPECT_EQ(f->ort_version_supported, 29u);
  EXPECT_STREQ(f->GetName(f), "ggml");
  EXPECT_STREQ(f->GetVendor(f), "quorvel");
  EXPECT_STREQ(f->GetVersion(f), "0.2.0");
  EXPECT_EQ(f->GetVendorId(f), 0x6667u);
  EXPECT_FALSE(f->IsStreamAware(f));
  // compat is preset to another value, which shows that the slot itself writes EP_UNSUPPORTED for
  // the compiled model text x.
  OrtCompiledModelCompatibility compat = OrtCompiledModelCompatibility_EP_SUPPORTED_OPTIMAL;
  EXPECT_EQ(f->ValidateCompiledModelCompatibilityInfo(f, nullptr, 0, "x", &compat), nullptr);
  EXPECT_EQ(compat, OrtCompiledModelCompatibility_EP_UNSUPPORTED);
  // Each out pointer is preset to a non-null sentinel, which shows that each slot both returns
  // success and clears its output to nullptr.
  OrtDataTransferImpl* dt = reinterpret_cast<OrtDataTransferImpl*>(1);
  EXPECT_EQ(f->CreateDataTransfer(f, &dt), nullptr);
  EXPECT_EQ(dt, nullptr);
  OrtSyncStreamImpl* stream = reinterpret_cast<OrtSyncStreamImpl*>(1);
  EXPECT_EQ(f->CreateSyncStreamForDevice(f, nullptr, nullptr, &stream), nullptr);
  EXPECT_EQ(stream, nullptr);
  size_t domains = 7;
  EXPECT_EQ(f->GetNumCustomOpDomains(f, &domains), nullptr);
  EXPECT_EQ(domains, 0u);
  OrtExternalResourceImporterImpl* importer = reinterpret_cast<OrtExternalResourceImporterImpl*>(1);
  EXPECT_EQ(f->CreateExternalResourceImporterForDevice(f, nullptr, &importer), nullptr);
  EXPECT_EQ(importer, nullptr);
}

TEST_F(FactoryTest, ANameWithANulByteBecomesGgml) {
  // The explicit length keeps the embedded NUL in the string, where a C-string constructor would
  // stop at it.
  Factory* g = Factory::create(std::string("a\0b", 3), nullptr);
  EXPECT_STREQ(g->GetName(g), "ggml");
  Factory::release(g);
}

TEST_F(FactoryTest, OneDevicePerCpuUpToTheCapacity) {
  std::vector<quorvel::logging::Record> records;
  quorvel::logging::ScopedCapture capture([&](const quorvel::logging::Record& r) { records.push_back(r); });
  // Only entries whose first field is 0 are taken, so gpu is skipped. Both CPU entries are logged
  // as offered, but capacity 1 returns only cpu0, and the one metadata key-value list is released.
  EXPECT_EQ(offer({{1, "gpu"}, {0, "cpu0"}, {0, "cpu1"}}, 1), 0);
  EXPECT_EQ(count, 1u);
  ASSERT_NE(out[0], nullptr);
  EXPECT_EQ(out[0]->hw->vendor, "cpu0");
  EXPECT_EQ(out[0]->meta, (std::map<std::string, std::string>{{"backend", "ggml"}}));
  EXPECT_EQ(out[1], nullptr);
  size_t offered = 0;
  for (const auto& r : records) offered += r.message == "hardware device offered";
  EXPECT_EQ(offered, 2u);
  EXPECT_EQ(fake::counters.kv_released, 1);

  // No matching device is still success, with count 0.
  EXPECT_EQ(offer({{1, "gpu"}}, 4), 0);
  EXPECT_EQ(count, 0u);
}

TEST_F(FactoryTest, WithoutKeyValueListsTheDeviceHasNoMetadata) {
  // Without CreateKeyValuePairs in the API table the device is still made, only with empty
  // metadata.
  fake::table.CreateKeyValuePairs = nullptr;
  EXPECT_EQ(offer({{0, "cpu"}}, 1), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(out[0]->meta.empty());
}

TEST_F(FactoryTest, DeviceFailures) {
  // The fake refuses the broken device, and the call fails with code 11. Count still includes the
  // device made first, and each attempt released its key-value list, which gives two.
  EXPECT_EQ(offer({{0, "cpu"}, {0, "broken"}}, 4), 11);
  EXPECT_EQ(message, "onnxruntime: CreateEpDevice: device refused (code 1)");
  EXPECT_EQ(count, 1u);  // the device made before the failure stays
  EXPECT_EQ(fake::counters.kv_released, 2);
  // With HardwareDevice_Type missing the call fails even for an empty list, and count is 0.
  fake::table.HardwareDevice_Type = nullptr;
  EXPECT_EQ(offer({}, 4), 11);
  EXPECT_EQ(message, "onnxruntime: HardwareDevice_Type missing");
  EXPECT_EQ(count, 0u);
}

TEST_F(FactoryTest, ProviderCreationAndRelease) {
  OrtLogger logger;
  OrtEp* ep = reinterpret_cast<OrtEp*>(1);
  // CreateEp returns a provider carrying the factory's name, and ReleaseEp also accepts nullptr.
  ASSERT_EQ(f->CreateEp(f, nullptr, nullptr, 0, nullptr, &logger, &ep), nullptr);
  ASSERT_NE(ep, nullptr);
  EXPECT_STREQ(ep->GetName(ep), "ggml");
  f->ReleaseEp(f, ep);
  f->ReleaseEp(f, nullptr);
}

}  // namespace
