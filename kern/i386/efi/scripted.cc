// The points where the simulator feeds scripted input: on the firmware the
// user is the only source, and the configuration is the one under `prefix`.
#include <vesk/kernel.h>

void vesk_machine_prompt(void) {}

const char *vesk_machine_config_file(void) { return nullptr; }
