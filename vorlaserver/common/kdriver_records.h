// Every record of the outside driver's control codes, for the code that speaks all of them (the server's
// request wrappers and the driver stand-in).
#pragma once

#include "vorlaserver/common/blk_create_request.h"
#include "vorlaserver/common/dblfw_setup_request.h"
#include "vorlaserver/common/kdriver_codes.h"
#include "vorlaserver/common/kern_dma_pool.h"
#include "vorlaserver/common/map_range_request.h"
#include "vorlaserver/common/miniport_request.h"
#include "vorlaserver/common/nvme_ctrl_info.h"
#include "vorlaserver/common/opal_transfer.h"
#include "vorlaserver/common/pci_internal_io_request.h"
#include "vorlaserver/common/pd_set_dg_request.h"
#include "vorlaserver/common/prealloc_mem_record.h"
#include "vorlaserver/common/slot_reset_request.h"
