# vesk build. `make` builds everything; `make test` runs every test;
# `make demo` boots the demo image in QEMU. See README.md.

BUILD ?= build
EFI := $(BUILD)/i386-efi
HOST := $(BUILD)/host
BIN := $(BUILD)/bin
PYTHON ?= python3

CXX ?= g++
HOSTCXX ?= g++
LD := ld -m elf_i386
OBJCOPY := objcopy

# Flags for everything that runs inside the loader: kernel and modules.
# General-purpose registers only, no PIC, no runtime support of any kind.
TARGET_FLAGS := -m32 -march=i686 -std=c++20 -ffreestanding -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables \
  -fno-use-cxa-atexit -nostdlib -fno-pic -fno-pie -fno-stack-protector \
  -fcf-protection=none -mgeneral-regs-only -fvisibility=hidden -fno-common \
  -fno-strict-aliasing -fno-tree-loop-distribute-patterns -fno-jump-tables \
  -O2 -Wall -Wextra -Wvla -Wno-unused-parameter -Werror=return-type \
  -Iinclude -MMD -MP
TARGET_ASFLAGS := -m32 -Iinclude -MMD -MP

# Hosted code: the simulator and the tests (32-bit), the host tools (native).
HOST32_FLAGS := -m32 -std=c++20 -O1 -g -Wall -Wextra -Wno-unused-parameter -Iinclude -Iemu -MMD -MP

# SANITIZE=undefined instruments the host build (kernel sources, simulator,
# tests) with UBSan, SANITIZE=address,undefined with ASan as well (BUILD=
# another directory keeps it apart); the modules and the firmware image
# stay as they are.
SANITIZE ?=
SAN_FLAGS := $(if $(SANITIZE),-fsanitize=$(SANITIZE) -fno-sanitize-recover=all)
HOST32_FLAGS += $(SAN_FLAGS)
# The kernel's own compiler-runtime helpers (__umoddi3, ...) stay out of the
# dynamic symbol table: a sanitizer runtime would bind to them and run
# instrumented kernel code before it has set itself up. Modules find them
# through the kernel's symbol list, not the dynamic linker.
HOST_LDFLAGS := $(SAN_FLAGS) -Wl,--exclude-libs,libvesk-kern.a
TOOL_FLAGS := -std=c++20 -O2 -g -Wall -Wextra -Iinclude -Iutil -I$(BUILD) -MMD -MP

# One version for every host tool and the package, kept in VERSION.
VERSION := $(shell cat VERSION)
$(BUILD)/version.h: VERSION
	@mkdir -p $(@D)
	echo '#define VESK_VERSION "$(VERSION)"' > $@

# Kernel sources shared by both builds; the platform glue differs.
KERN_SRCS := $(sort $(wildcard kern/*.cc kern/efi/*.cc)) $(wildcard disk/efi/efidisk.cc)
KERN_EFI_GLUE := $(sort $(wildcard kern/i386/efi/*.S kern/i386/efi/*.cc))
KERN_HOST_GLUE := $(sort $(wildcard emu/kern/*.cc))
EMU_SRCS := $(sort $(wildcard emu/*.cc))
UTIL_SRCS := $(sort $(wildcard util/lib/*.cc))

all: tools image emu tests doc deb

include mk/modules.mk

## ---- i386-efi kernel ------------------------------------------------------

EFI_KERN_OBJS := $(patsubst %,$(EFI)/obj/%.o,$(KERN_SRCS) $(KERN_EFI_GLUE))

$(EFI)/obj/%.cc.o: %.cc
	@mkdir -p $(@D)
	$(CXX) $(TARGET_FLAGS) -c $< -o $@
$(EFI)/obj/%.S.o: %.S
	@mkdir -p $(@D)
	$(CXX) $(TARGET_ASFLAGS) -c $< -o $@

$(EFI)/kernel.r.o: $(EFI_KERN_OBJS)
	$(LD) -r -o $@ $^
$(EFI)/symlist.S: $(EFI)/kernel.r.o mk/gensymlist.py
	$(PYTHON) mk/gensymlist.py $< > $@
$(EFI)/symlist.o: $(EFI)/symlist.S
	$(CXX) $(TARGET_ASFLAGS) -c $< -o $@
$(EFI)/kernel.img: $(EFI)/kernel.r.o $(EFI)/symlist.o kern/i386/efi/kernel.ld mk/checkobj.py
	$(LD) -T kern/i386/efi/kernel.ld --emit-relocs -nostdlib -o $@ $(EFI)/kernel.r.o $(EFI)/symlist.o
	$(PYTHON) mk/checkobj.py kernel $@

## ---- modules ---------------------------------------------------------------

# Test-only modules live apart from the real ones (see TEST_MODULES).
TESTMODS := $(BUILD)/test-modules
modfile = $(if $(filter $(1),$(TEST_MODULES)),$(TESTMODS),$(EFI))/$(1).mod

# mod_template NAME: NAME.mod from $(NAME_SRCS) with .modname/.moddeps.
define mod_template
$(1)_OBJS := $$(patsubst %,$(EFI)/obj/%.o,$$($(1)_SRCS))
$(EFI)/obj/mod/$(1).info.S: mk/modules.mk mk/modinfo.py
	@mkdir -p $$(@D)
	$(PYTHON) mk/modinfo.py $(1) $$($(1)_DEPS) > $$@
$(call modfile,$(1)): $$($(1)_OBJS) $(EFI)/obj/mod/$(1).info.S.o $(EFI)/kernel.img $$(foreach d,$$($(1)_DEPS),$$(call modfile,$$(d))) mk/checkobj.py
	@mkdir -p $$(@D)
	$(LD) -r -o $$@.tmp $$($(1)_OBJS) $(EFI)/obj/mod/$(1).info.S.o
	$(OBJCOPY) --localize-hidden --strip-debug -R .comment -R .note.GNU-stack -R .note.gnu.property $$@.tmp $$@
	@rm -f $$@.tmp
	$(PYTHON) mk/checkobj.py module $$@ --kernel $(EFI)/kernel.img $$(foreach d,$$($(1)_ALLDEPS),--dep $$(call modfile,$$(d)))
endef

$(EFI)/obj/mod/%.info.S.o: $(EFI)/obj/mod/%.info.S
	$(CXX) $(TARGET_ASFLAGS) -c $< -o $@

# Transitive dependencies, for the link check.
alldeps = $(sort $(foreach d,$($(1)_DEPS),$(d) $(call alldeps,$(d))))
$(foreach m,$(MODULES),$(eval $(m)_ALLDEPS := $(call alldeps,$(m))))
$(foreach m,$(MODULES),$(eval $(call mod_template,$(m))))

REAL_MODULES := $(filter-out $(TEST_MODULES),$(MODULES))
MOD_FILES := $(patsubst %,$(EFI)/%.mod,$(REAL_MODULES))
TEST_MOD_FILES := $(patsubst %,$(TESTMODS)/%.mod,$(TEST_MODULES))
modules: $(MOD_FILES) $(TEST_MOD_FILES)

## ---- host tools ------------------------------------------------------------

TOOL_UTIL_OBJS := $(patsubst %,$(BUILD)/tools/%.o,$(UTIL_SRCS))
$(BUILD)/tools/%.cc.o: %.cc
	@mkdir -p $(@D)
	$(HOSTCXX) $(TOOL_FLAGS) -c $< -o $@
# Every host tool reports the one version.
$(BUILD)/tools/util/mkimage.cc.o $(BUILD)/tools/util/mkfont.cc.o: $(BUILD)/version.h
$(BIN)/vesk-mkimage: $(BUILD)/tools/util/mkimage.cc.o $(TOOL_UTIL_OBJS)
	@mkdir -p $(@D)
	$(HOSTCXX) -o $@ $^
$(BIN)/vesk-mkfont: $(BUILD)/tools/util/mkfont.cc.o $(TOOL_UTIL_OBJS)
	@mkdir -p $(@D)
	$(HOSTCXX) -o $@ $^
$(BIN)/vesk-install: util/vesk-install.py VERSION
	@mkdir -p $(@D)
	sed 's/@VERSION@/$(VERSION)/' $< > $@.tmp && chmod +x $@.tmp && mv $@.tmp $@
tools: $(BIN)/vesk-mkimage $(BIN)/vesk-mkfont $(BIN)/vesk-install

# The image holds every module of IMAGE_MODULES (and what they need): by
# default the modules of the full image that exist (FULL_IMAGE_STRICT=1 wants
# them all). The list is kept in a file that changes only with it, so another
# list (or the default again) rebuilds the image.
IMAGE_MODULES ?= $(filter $(MODULES),$(FULL_IMAGE_MODULES))
IMAGE_MISSING := $(filter-out $(MODULES),$(FULL_IMAGE_MODULES))
$(EFI)/image-modules: FORCE
	@mkdir -p $(@D)
	@echo '$(strip $(IMAGE_MODULES))' | cmp -s - $@ || echo '$(strip $(IMAGE_MODULES))' > $@
	@rm -f $(patsubst %,$(EFI)/%.mod,$(TEST_MODULES))  # left by older trees
$(EFI)/vesk.efi: $(BIN)/vesk-mkimage $(EFI)/kernel.img $(MOD_FILES) $(EFI)/image-modules
ifneq ($(IMAGE_MISSING),)
ifeq ($(FULL_IMAGE_STRICT),1)
	@echo "error: the full image lacks $(words $(IMAGE_MISSING)) modules: $(IMAGE_MISSING)" >&2; exit 1
else
	@echo "note: the full image lacks $(words $(IMAGE_MISSING)) modules: $(IMAGE_MISSING)"
endif
endif
	$(BIN)/vesk-mkimage -o $@ -d $(EFI) $(IMAGE_MODULES)
# The image of the modules marked DEFAULT_IMAGE_MODULES, on demand.
$(EFI)/vesk-default.efi: $(BIN)/vesk-mkimage $(EFI)/kernel.img $(MOD_FILES)
	$(BIN)/vesk-mkimage -o $@ -d $(EFI) $(DEFAULT_IMAGE_MODULES)
image-default: $(EFI)/vesk-default.efi

# The autoload lists normal mode reads beside the modules.
LIST_MODULES := $(filter-out $(TEST_MODULES),$(MODULES))
LIST_FILES := $(EFI)/command.lst $(EFI)/fs.lst $(EFI)/handler.lst
$(LIST_FILES) &: $(HOST)/vesk-modlists $(patsubst %,$(EFI)/%.mod,$(LIST_MODULES))
	$(HOST)/vesk-modlists -d $(EFI) -o $(EFI) $(LIST_MODULES)
image: $(EFI)/vesk.efi $(MOD_FILES) $(LIST_FILES)

## ---- host build: simulator and unit tests ----------------------------------

HOST_KERN_OBJS := $(patsubst %,$(HOST)/kobj/%.o,$(KERN_SRCS) $(KERN_HOST_GLUE))
$(HOST)/kobj/%.cc.o: %.cc
	@mkdir -p $(@D)
	$(CXX) $(TARGET_FLAGS) $(SAN_FLAGS) -c $< -o $@
$(HOST)/kernel.r.o: $(HOST_KERN_OBJS)
	$(LD) -r -o $@ $^
$(HOST)/symlist.S: $(HOST)/kernel.r.o mk/gensymlist.py
	$(PYTHON) mk/gensymlist.py $< > $@
$(HOST)/libvesk-kern.a: $(HOST)/kernel.r.o $(HOST)/symlist.S
	$(CXX) $(TARGET_ASFLAGS) -c $(HOST)/symlist.S -o $(HOST)/symlist.o
	rm -f $@ && ar rcs $@ $(HOST)/kernel.r.o $(HOST)/symlist.o

HOST_UTIL_OBJS := $(patsubst %,$(HOST)/obj/%.o,$(UTIL_SRCS))
EMU_OBJS := $(patsubst %,$(HOST)/obj/%.o,$(filter-out emu/main.cc,$(EMU_SRCS)))
$(HOST)/obj/%.cc.o: %.cc
	@mkdir -p $(@D)
	$(HOSTCXX) $(HOST32_FLAGS) -Iutil -c $< -o $@
$(HOST)/libvesk-emu.a: $(EMU_OBJS) $(HOST_UTIL_OBJS)
	rm -f $@ && ar rcs $@ $^
$(HOST)/obj/emu/main.cc.o $(HOST)/obj/util/modlists.cc.o $(HOST)/obj/util/script_check.cc.o: HOST32_FLAGS += -I$(BUILD)
$(HOST)/obj/util/modlists.cc.o $(HOST)/obj/util/script_check.cc.o: $(BUILD)/version.h
$(HOST)/obj/emu/main.cc.o: $(BUILD)/version.h
$(BIN)/vesk-emu: $(HOST)/obj/emu/main.cc.o $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a
	@mkdir -p $(@D)
	$(HOSTCXX) -m32 -no-pie $(HOST_LDFLAGS) -o $@ $(HOST)/obj/emu/main.cc.o -Wl,--start-group $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a -Wl,--end-group
emu: $(BIN)/vesk-emu
$(HOST)/vesk-modlists: $(HOST)/obj/util/modlists.cc.o $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a
	$(HOSTCXX) -m32 -no-pie $(HOST_LDFLAGS) -o $@ $< -Wl,--start-group $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a -Wl,--end-group

# vesk-script-check: module sh's lexer and parser built for the host, over
# the host kernel library, with the logical-line reader of configurations.
SCRIPT_CHECK_SRCS := script/sh/lexer.cc script/sh/parser.cc script/sh/script.cc \
  script/sh/function.cc script/sh/execute.cc lib/getline.cc
SCRIPT_CHECK_OBJS := $(patsubst %,$(HOST)/kobj/%.o,$(SCRIPT_CHECK_SRCS))
$(BIN)/vesk-script-check: $(HOST)/obj/util/script_check.cc.o $(SCRIPT_CHECK_OBJS) $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a
	@mkdir -p $(@D)
	$(HOSTCXX) -m32 -no-pie $(HOST_LDFLAGS) -o $@ $(HOST)/obj/util/script_check.cc.o $(SCRIPT_CHECK_OBJS) -Wl,--start-group $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a -Wl,--end-group
tools: $(BIN)/vesk-script-check

# GoogleTest, built 32-bit from the distribution's sources.
GTEST_SRC ?= /usr/src/googletest/googletest
$(HOST)/gtest/libgtest.a:
	@mkdir -p $(@D)
	$(HOSTCXX) -m32 -std=c++17 -O1 -I$(GTEST_SRC)/include -I$(GTEST_SRC) -c $(GTEST_SRC)/src/gtest-all.cc -o $(HOST)/gtest/gtest-all.o
	$(HOSTCXX) -m32 -std=c++17 -O1 -I$(GTEST_SRC)/include -I$(GTEST_SRC) -c $(GTEST_SRC)/src/gtest_main.cc -o $(HOST)/gtest/gtest_main.o
	ar rcs $@ $(HOST)/gtest/gtest-all.o $(HOST)/gtest/gtest_main.o

UNIT_SRCS := $(sort $(wildcard tests/unit/*.cc))
UNIT_OBJS := $(patsubst %,$(HOST)/obj/%.o,$(UNIT_SRCS))
$(UNIT_OBJS): HOST32_FLAGS += -I$(GTEST_SRC)/include -Itests/unit
$(UNIT_OBJS): $(HOST)/gtest/libgtest.a
$(BIN)/vesk-unit-tests: $(UNIT_OBJS) $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a $(HOST)/gtest/libgtest.a
	@mkdir -p $(@D)
	$(HOSTCXX) -m32 -no-pie $(HOST_LDFLAGS) -o $@ $(UNIT_OBJS) -Wl,--start-group $(HOST)/libvesk-emu.a $(HOST)/libvesk-kern.a -Wl,--end-group $(HOST)/gtest/libgtest.a -lpthread
tests: $(BIN)/vesk-unit-tests modules

## ---- documentation -----------------------------------------------------------

# The command reference comes from the commands the real modules register
# (mk/cmdref.py runs them in vesk-emu); the manual pages from the tools' --help.
DOC := $(BUILD)/doc
$(DOC)/commands.md: mk/cmdref.py $(BIN)/vesk-emu $(BIN)/vesk-mkimage $(EFI)/kernel.img $(MOD_FILES) $(TESTMODS)/cmddump.mod
	@mkdir -p $(@D)
	$(PYTHON) mk/cmdref.py --emu $(BIN)/vesk-emu --mkimage $(BIN)/vesk-mkimage --moddir $(EFI) \
	  --probe $(TESTMODS)/cmddump.mod -o $@

MAN_PAGES := $(DOC)/man/vesk-mkimage.1 $(DOC)/man/vesk-emu.1 $(DOC)/man/vesk-install.8 \
  $(DOC)/man/vesk-script-check.1
HELP2MAN = help2man --no-info --no-discard-stderr -N --version-string='$(VERSION)'
$(DOC)/man/%.1: $(BIN)/% man/%.h2m
	@mkdir -p $(@D)
	$(HELP2MAN) -s 1 -i man/$*.h2m -o $@ $(BIN)/$*
$(DOC)/man/%.8: $(BIN)/% man/%.h2m
	@mkdir -p $(@D)
	$(HELP2MAN) -s 8 -i man/$*.h2m -o $@ $(BIN)/$*
$(DOC)/man/vesk-script-check.1: man/vesk-script-check.1 VERSION
	@mkdir -p $(@D)
	sed '1s/""  *"vesk"/"" "vesk $(VERSION)"/' $< > $@
doc: $(DOC)/commands.md $(MAN_PAGES)

## ---- installing and packaging --------------------------------------------------

# `make install PREFIX=/usr DESTDIR=/tmp/root`: host tools, the image with
# kernel.img and every module (PREFIX/lib/vesk/i386-efi, where vesk-install
# and vesk-emu look), docs and manual pages.
PREFIX ?= /usr/local
INSTALL_PROGRAMS := vesk-mkimage vesk-emu vesk-install
INSTALL_DOCS := README.md docs/USER-GUIDE.md $(DOC)/commands.md
INSTALL_DEPS := $(addprefix $(BIN)/,$(INSTALL_PROGRAMS)) $(EFI)/vesk.efi $(EFI)/kernel.img $(MOD_FILES) \
  $(INSTALL_DOCS) $(MAN_PAGES)

# install_to ROOT: the recipe of `install` under ROOT (DESTDIR + PREFIX).
define install_to
	install -d $(1)/bin $(1)/lib/vesk/i386-efi $(1)/share/doc/vesk $(1)/share/man/man1 $(1)/share/man/man8
	install -m 755 $(addprefix $(BIN)/,$(INSTALL_PROGRAMS)) $(1)/bin/
	install -m 644 $(EFI)/vesk.efi $(EFI)/kernel.img $(MOD_FILES) $(1)/lib/vesk/i386-efi/
	for f in $(EFI)/*.lst; do [ ! -f "$$f" ] || install -m 644 "$$f" $(1)/lib/vesk/i386-efi/; done
	install -m 644 $(INSTALL_DOCS) $(1)/share/doc/vesk/
	for m in $(MAN_PAGES); do s=$${m##*.}; gzip -9n < $$m > $(1)/share/man/man$$s/$$(basename $$m).gz; done
endef

install: $(INSTALL_DEPS)
	$(call install_to,$(DESTDIR)$(PREFIX))

# The Debian package of the same files under /usr.
DEB := $(BUILD)/vesk_$(VERSION)_amd64.deb
DEB_ROOT := $(BUILD)/deb/root
$(DEB): $(INSTALL_DEPS) mk/deb-control
	rm -rf $(DEB_ROOT)
	$(call install_to,$(DEB_ROOT)/usr)
	install -d $(DEB_ROOT)/DEBIAN
	sed -e 's/@VERSION@/$(VERSION)/' -e "s/@SIZE@/$$(du -sk $(DEB_ROOT)/usr | cut -f1)/" mk/deb-control > $(DEB_ROOT)/DEBIAN/control
	dpkg-deb --root-owner-group -Zxz --build $(DEB_ROOT) $@.tmp >/dev/null && mv $@.tmp $@
deb: $(DEB)

## ---- running ---------------------------------------------------------------

# The run targets build in parallel unless -j was given already.
SUBMAKE = $(MAKE) $(if $(filter -j% --jobserver%,$(MAKEFLAGS)),,-j$(shell nproc))

deps:
	@mk/deps.sh

# The unit tests also run in a UBSan build of the host side.
UBSAN_BUILD := $(BUILD)/ubsan
ubsan-tests:
	+$(SUBMAKE) BUILD=$(UBSAN_BUILD) SANITIZE=undefined $(UBSAN_BUILD)/bin/vesk-unit-tests

test: deps
	+$(SUBMAKE) all
	+$(SUBMAKE) ubsan-tests
	BUILD=$(BUILD) tests/run-all.sh

demo: deps
	+$(SUBMAKE) image
	$(PYTHON) tests/e2e/demo.py

bench: deps
	+$(SUBMAKE) all
	BUILD=$(BUILD) bench/run-all.sh

# Fuzz targets (clang, sanitizers); see tests/fuzz/README.md. Not part of `test`.
fuzz: all
	BUILD=$(BUILD) tests/fuzz/build.sh

clean:
	rm -rf $(BUILD)

.PHONY: all tools image image-default emu tests modules deps test demo bench clean fuzz ubsan-tests FORCE doc install deb
FORCE:
.DELETE_ON_ERROR:

-include $(shell find $(BUILD) -name '*.d' 2>/dev/null)
