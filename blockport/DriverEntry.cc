// The driver's entry point: registers the miniport's callbacks and request sizes with the port.
#include "blockport/blockport.h"
#include "blockport/blockport_internal.h"

namespace vorla::blockport {

// Fills one initialization structure with the miniport's callbacks and memory sizes and hands it
// to StorPort, which reaches the driver through those pointers from then on. The signatures
// declared here must match the structure's function pointers. No I/O is done here; the port's
// status is the result of the load.
uint32_t BlockportFindAdapter(void* dev_ext, PORT_CONFIGURATION_INFORMATION* config);
bool BlockportInitialize(void* dev_ext);
bool BlockportStartIo(void* dev_ext, StorageRequestBlock* srb);
bool BlockportResetBus(void* dev_ext, uint32_t path_id);
uint32_t BlockportAdapterControl(void* dev_ext, SCSI_ADAPTER_CONTROL_TYPE type, void* params);
uint32_t BlockportUnitControl(void* dev_ext, SCSI_UNIT_CONTROL_TYPE type, void* params);
void BlockportFreeAdapterResources(void* dev_ext);
void BlockportCompleteServiceIrp(void* dev_ext);

namespace {
constexpr const char* kSource = "DriverEntry";
}  // namespace

NTSTATUS DriverEntry(void* driver_object, void* registry_path) {
  VIRTUAL_HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(init);
  init.AdapterInterfaceType = 0;  // Internal
  init.HwInitialize = BlockportInitialize;
  init.HwStartIo = BlockportStartIo;
  init.HwFindAdapter = BlockportFindAdapter;
  init.HwResetBus = BlockportResetBus;
  init.HwAdapterControl = BlockportAdapterControl;
  init.HwFreeAdapterResources = BlockportFreeAdapterResources;
  init.HwProcessServiceRequest = BlockportProcessServiceRequest;
  init.HwCompleteServiceIrp = BlockportCompleteServiceIrp;
  init.HwUnitControl = BlockportUnitControl;
  // StorPort allocates the adapter's and each request's private memory from these two sizes, so
  // they must cover the whole structures the driver uses there; a smaller value would let it write
  // past the allocation.
  init.DeviceExtensionSize = sizeof(DeviceExtension);
  init.SrbExtensionSize = sizeof(SrbExtension);
  init.MapBuffers = 3;
  init.NeedPhysicalAddresses = 1;
  init.TaggedQueuing = 1;
  init.AutoRequestSense = 1;
  init.MultipleRequestPerLu = 1;
  init.FeatureSupport = 1;
  init.SrbTypeFlags = 2;
  NTSTATUS status = StorPortInitialize(driver_object, registry_path, &init);
  // A failure is only logged here; the same status goes back to the loader.
  if (status != STATUS_SUCCESS) BP_ERROR("Blockport initialization failed: 0x%X\n", static_cast<uint32_t>(status));
  return status;
}

}  // namespace vorla::blockport
