// Normal mode's services for other modules.
#pragma once

#include <vesk/datetime.h>

// Prints one line about device NAME: filesystem, label, time, UUID.
VESK_EXPORT vesk_err_t vesk_normal_print_device_info(const char *name);
