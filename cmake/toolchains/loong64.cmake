# Debian loong64 (LoongArch, lp64d) with the multiarch packages scripts/cross
# installs, from Debian 14 on:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/loong64.cmake ...
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(CARDREADER_TRIPLET loongarch64-linux-gnu)
set(CARDREADER_QEMU loongarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
