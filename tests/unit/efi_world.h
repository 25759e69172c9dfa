// A simulated firmware for the platform-layer tests: sets the simulator up
// and points the kernel's image handle and system table at it for the
// lifetime of the object, then puts the previous values back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "emu.h"
// Last: it declares a variable that hides the system table type name.
#include <vesk/efi/efi.h>

class efi_world {
 public:
  explicit efi_world(const emu::options &o = emu::options()) {
    std::string err;
    m_ok = emu::setup(o, &err);
    EXPECT_TRUE(m_ok) << err;
    m_saved_table = vesk_efi_system_table;
    m_saved_handle = vesk_efi_image_handle;
    vesk_efi_system_table = emu::system_table();
    vesk_efi_image_handle = emu::image_handle();
  }
  ~efi_world() {
    vesk_efi_system_table = m_saved_table;
    vesk_efi_image_handle = m_saved_handle;
    emu::teardown();
  }
  efi_world(const efi_world &) = delete;
  efi_world &operator=(const efi_world &) = delete;

  bool ok() const { return m_ok; }
  vesk_efi_system_table_t *st() const { return emu::system_table(); }
  vesk_efi_boot_services *bs() const { return st()->boot_services; }

 private:
  bool m_ok = false;
  vesk_efi_system_table_t *m_saved_table = nullptr;
  vesk_efi_handle_t m_saved_handle = nullptr;
};
