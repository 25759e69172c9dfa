// The hand-over to Linux under the simulator: recorded, then the run ends.
#include "../handover.h"

#include <vesk/linux.h>

void vesk_linux_handover(uint32_t entry, void *params, const vesk_descriptor_table *gdt,
                         const vesk_descriptor_table *idt) {
  vesk_emu_linux_handover(entry, params, gdt, idt);
}
