// Every record of the outside driver's control codes, for the code that speaks all of them (the server's
// request wrappers and the driver stand-in).
#pragma once

#include "wire/blk_create_request.h"
#include "wire/dblfw_setup_request.h"
#include "wire/kdriver_codes.h"
#include "wire/kern_dma_pool.h"
#include "wire/map_range_request.h"
#include "wire/miniport_request.h"
#include "wire/nvme_ctrl_info.h"
#include "wire/opal_transfer.h"
#include "wire/pci_internal_io_request.h"
#include "wire/pd_set_dg_request.h"
#include "wire/prealloc_mem_record.h"
#include "wire/slot_reset_request.h"
