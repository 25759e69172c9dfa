// Scripted input under the simulator: -c at the first prompt, --script as
// the configuration.
#include <vesk/kernel.h>

#include "../hooks.h"

void vesk_machine_prompt(void) { vesk_emu_prompt(); }

const char *vesk_machine_config_file(void) { return vesk_emu_config_file(); }
