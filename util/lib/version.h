// The version the host tools report.
#pragma once

#define VESK_VERSION "0.1"
